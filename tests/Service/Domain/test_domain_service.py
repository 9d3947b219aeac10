"""End-to-end: our domain web-service client and resolver (driven by domain_probe)
against the stand-ins of domain_service_standin.py, over real TLS with a test CA
made here, and through tinyproxy for the HTTP proxy."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "standin"))

from domain_service_standin import (EXTERNAL_ADDRESS, DomainServiceStandin,  # noqa: E402
                                    ExternalAddressPage)
from make_test_ca import make_server_cert, make_test_pki  # noqa: E402

PROBE = os.environ.get("DOMAIN_PROBE", "")
NAMESPACE = "urn:test:domain/"
SERVICE_ID = "C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62"

pytestmark = pytest.mark.skipif(not os.path.exists(PROBE), reason="DOMAIN_PROBE not built")


def hr(value: int) -> str:
    return "0x%08X" % value


def soap_status(status: int) -> str:
    return hr(0x8081DC00 | (status & 0xFF))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    good = make_test_pki(folder, hosts=["localhost"], ips=["127.0.0.1"])
    wrong_cert, wrong_key = make_server_cert(good.ca, folder, "wrong", hosts=["wrong.test"])
    return {"good": good, "wrong": (wrong_cert, wrong_key)}


@pytest.fixture
def service(pki):
    with DomainServiceStandin(pki["good"].server_cert, pki["good"].server_key, NAMESPACE) as s:
        yield s


@pytest.fixture
def ip_page():
    with ExternalAddressPage() as p:
        yield p


def run_probe(folder, *args, settings=None, proxy=None, timeout=None, limit=60):
    lines = ["[Default]", "DomainServiceNamespace=%s" % NAMESPACE]
    lines += ["%s=%s" % kv for kv in (settings or {}).items()]
    (folder / "Feature.ini").write_text("\n".join(lines) + "\n")
    cmd = [PROBE, str(folder)]
    if timeout:
        cmd += ["--timeout", str(timeout)]
    if proxy:
        cmd += ["--proxy", proxy]
    out = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=limit)
    assert out.returncode == 0, out.stderr
    result = {}
    for line in out.stdout.splitlines():
        key, _, value = line.partition(" ")
        result[key] = value
    return result


def tls_settings(service, pki, host="localhost"):
    return {"DomainServiceHost": "%s:%d" % (host, service.port), "SSLCAFile": pki["good"].ca_cert}


def test_get_domain_info_request_and_answer(tmp_path, service, pki):
    r = run_probe(tmp_path, "getinfo", "office", settings=tls_settings(service, pki))
    assert r["init"] == hr(0)
    assert r["hr"] == hr(0)
    assert (r["host"], r["port"]) == ("10.1.2.3", "40000")
    (req,) = service.requests
    assert req.path == "/Webservice/DomainService/DomainService.asmx"
    assert req.headers["soapaction"] == '"%sGetDomainInfo"' % NAMESPACE
    assert req.headers["content-type"].startswith("text/xml; charset=utf-8")
    assert req.operation == "GetDomainInfo"
    assert req.fields == [("serviceId", SERVICE_ID), ("domainName", "office"), ("hostIp", ""), ("port", "0")]
    assert b"xsi:type" not in req.body and b"encodingStyle" not in req.body


@pytest.mark.parametrize("name,status", [("fault", 12), ("gone", 404), ("other", None), ("taken", None)])
def test_failures_map_to_their_results(tmp_path, service, pki, name, status):
    r = run_probe(tmp_path, "getinfo", name, settings=tls_settings(service, pki))
    if status is not None:
        assert r["hr"] == soap_status(status)
    else:
        assert r["hr"] == hr(0x8081DD00 | (2 if name == "taken" else 1))
    if name == "fault":
        assert "SOAP-ENV:Server" in r["fault"] and '"Domain unknown"' in r["fault"]


def test_certificate_must_chain_to_a_trusted_ca_and_name_the_host(tmp_path, service, pki):
    # Without the test CA the system store does not know the stand-in's certificate.
    settings = tls_settings(service, pki)
    del settings["SSLCAFile"]
    r = run_probe(tmp_path, "getinfo", "office", settings=settings)
    assert r["hr"].startswith("0x8081DC") and r["hr"] != hr(0)
    assert service.requests == []
    # Trusted CA, but the certificate names another host.
    with DomainServiceStandin(*pki["wrong"], NAMESPACE) as wrong:
        r = run_probe(tmp_path, "getinfo", "office", settings=tls_settings(wrong, pki))
        assert r["hr"].startswith("0x8081DC") and r["hr"] != hr(0)
        assert wrong.requests == []
    # An unreadable CA file stops the client from starting.
    settings = tls_settings(service, pki)
    settings["SSLCAFile"] = str(tmp_path / "missing.pem")
    r = run_probe(tmp_path, "getinfo", "office", settings=settings)
    assert r["init"] == hr(0x80000008)


def test_silent_service_times_out(tmp_path, service, pki):
    # The stand-in would answer "10.1.2.5" after SLOW_SECONDS; with one-second
    # time-outs the call fails first and the resolver falls back to the domain text.
    # (Closing the TLS link then waits at most 5 s more for the peer's close_notify.)
    r = run_probe(tmp_path, "resolve", "slow", settings=tls_settings(service, pki), timeout=1)
    assert r["callback"] == "slow 32976 0"


def test_resolution_feeds_host_port_and_agent_mode(tmp_path, service, pki):
    settings = tls_settings(service, pki)
    assert run_probe(tmp_path, "resolve", "office", settings=settings)["callback"] == "10.1.2.3 40000 0"
    cache = ET.parse(tmp_path / "DNSCache.xml").getroot()
    assert cache.tag == "DNSCache" and cache.get("Version") == "1.0"
    (entry,) = cache.findall("Domain")
    assert [c.tag for c in entry] == ["Id", "Name", "ServerIP", "ServerPort", "UpdateDate"]
    assert entry.find("ServerIP").get("VALUE") == "10.1.2.3"

    assert run_probe(tmp_path, "resolve", "agent", settings=settings)["callback"] == "10.1.2.4 40001 1"
    # The web service fails: the cache answers, whatever the DNSCache switch.
    settings_down = dict(settings, DomainServiceHost="localhost:%d" % free_port())
    assert run_probe(tmp_path, "resolve", "office", settings=settings_down)["callback"] == "10.1.2.3 40000 0"
    assert run_probe(tmp_path, "resolve", "agent", settings=settings_down)["callback"] == "agent 32976 0"
    # DNSCache on: answered at once from the cache.
    assert run_probe(tmp_path, "resolve", "office",
                     settings=dict(settings_down, DNSCache="1"))["immediate"] == "10.1.2.3 40000"
    assert run_probe(tmp_path, "resolve", "10.0.0.9:4000", settings=settings)["immediate"] == "10.0.0.9 4000"


def test_alternate_server_replaces_own_external_address(tmp_path, service, pki, ip_page):
    settings = dict(tls_settings(service, pki), ExternalAddressHost="127.0.0.1:%d" % ip_page.port,
                    AltServer="mine, 192.168.1.10:40000")
    assert run_probe(tmp_path, "resolve", "mine", settings=settings)["callback"] == "192.168.1.10 40000 0"
    assert ip_page.hits == 1
    # Another domain keeps the answer.
    settings["AltServer"] = "office, 192.168.1.10:40000"
    assert run_probe(tmp_path, "resolve", "mine", settings=settings)["callback"] == "%s 5000 0" % EXTERNAL_ADDRESS


@pytest.fixture
def tinyproxy(tmp_path):
    port = free_port()
    conf = tmp_path / "tinyproxy.conf"
    log = tmp_path / "tinyproxy.log"
    conf.write_text("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nBasicAuth user s3cret\n"
                    "LogLevel Connect\nLogFile \"%s\"\nMaxClients 10\n" % (port, log))
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        yield port, log
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_http_proxy_carries_the_call_with_credentials(tmp_path, service, pki, tinyproxy):
    port, log = tinyproxy
    settings = tls_settings(service, pki)
    r = run_probe(tmp_path, "getinfo", "office", settings=settings, proxy="4:127.0.0.1:%d:user:s3cret" % port)
    assert r["hr"] == hr(0), r
    assert "CONNECT" in log.read_text()
    # Wrong password: the proxy refuses (407, which the runtime reports as 401), so
    # the call went through it.
    r = run_probe(tmp_path, "getinfo", "office", settings=settings, proxy="4:127.0.0.1:%d:user:wrong" % port)
    assert r["hr"] in (soap_status(401), soap_status(407))
    # A SOCKS proxy is not used by the web-service client: the service is reached directly.
    r = run_probe(tmp_path, "getinfo", "office", settings=settings,
                  proxy="3:127.0.0.1:%d:user:s3cret" % free_port())
    assert r["hr"] == hr(0)


def test_domain_operations_send_their_fields(tmp_path, service, pki):
    settings = tls_settings(service, pki)
    assert run_probe(tmp_path, "create", "new", "pw<&>", "32976", "me & you <x>", settings=settings)["hr"] == hr(0)
    assert run_probe(tmp_path, "updateserver", "new", "pw", "40000", settings=settings)["hr"] == hr(0)
    assert run_probe(tmp_path, "update", "taken", "pw", "newer", "npw", "1", "c",
                     settings=settings)["hr"] == hr(0x8081DD02)
    ops = [(r.operation, r.fields) for r in service.requests]
    assert ops[0] == ("CreateDomain", [("serviceId", SERVICE_ID), ("domainName", "new"),
                                       ("domainPassword", "pw<&>"), ("port", "32976"),
                                       ("contactInfo", "me & you <x>")])
    assert ops[1] == ("UpdateServerInformation", [("serviceId", SERVICE_ID), ("domainName", "new"),
                                                  ("domainPassword", "pw"), ("port", "40000")])
    assert ops[2] == ("UpdateDomain", [("serviceId", SERVICE_ID), ("domainName", "taken"),
                                       ("domainPassword", "pw"), ("newDomainName", "newer"),
                                       ("newDomainPassword", "npw"), ("port", "1"), ("contactInfo", "c")])
