"""Stand-ins for the outside hosts of domain resolution, for the end-to-end tests.

DomainServiceStandin: the domain web service, SOAP 1.1 over HTTPS on 127.0.0.1
(a free port).  It reads each request with ElementTree (not with our codec),
records it, and answers by the domain name asked for:

    office  -> GetDomainInfoResult 0, hostIp 10.1.2.3, port 40000
    agent   -> hostIp "10.1.2.4|1", port 40001 (an agent host)
    mine    -> hostIp 203.0.113.7 (the external address the page returns), port 5000
    fault   -> HTTP 500 with a SOAP Fault ("soap:Server", "Domain unknown")
    gone    -> HTTP 404
    slow    -> waits SLOW_SECONDS before answering
    taken   -> result element 2 for every operation
    other   -> GetDomainInfoResult 1, no hostIp

ExternalAddressPage: plain HTTP, "/ip.php" answers the external address.
"""

from __future__ import annotations

import http.server
import socketserver
import ssl
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Dict, List

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SLOW_SECONDS = 10
EXTERNAL_ADDRESS = "203.0.113.7"


@dataclass
class Request:
    path: str
    headers: Dict[str, str]
    body: bytes
    operation: str = ""
    fields: List[tuple] = field(default_factory=list)  # (local name, text) in order


def parse_request(body: bytes, namespace: str) -> tuple:
    """The operation element of the Body and its children, in order."""
    root = ET.fromstring(body)
    assert root.tag == "{%s}Envelope" % SOAP_ENV, root.tag
    children = list(root)
    assert [c.tag for c in children] == ["{%s}Body" % SOAP_ENV], children
    (op,) = list(children[0])
    assert op.tag.startswith("{%s}" % namespace), op.tag
    fields = []
    for child in op:
        assert child.tag.startswith("{%s}" % namespace), child.tag
        assert not child.attrib, child.attrib
        fields.append((child.tag[len(namespace) + 2:], child.text or ""))
    return op.tag[len(namespace) + 2:], fields


def _envelope(inner: str) -> bytes:
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap:Envelope xmlns:soap="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
            '<soap:Body>%s</soap:Body></soap:Envelope>' % (SOAP_ENV, inner)).encode()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status: int, content_type: str, body: bytes):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Standin:
    """Serves on 127.0.0.1 (a free port) on its own thread while in a with block."""

    def _serve(self, handler, wrap=None):
        self._server = _Server(("127.0.0.1", 0), handler)
        if wrap:
            self._server.socket = wrap(self._server.socket)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


class DomainServiceStandin(_Standin):
    def __init__(self, certfile: str, keyfile: str, namespace: str):
        self.namespace = namespace
        self.requests: List[Request] = []
        self._lock = threading.Lock()
        standin = self

        class Handler(_QuietHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                req = Request(self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                try:
                    req.operation, req.fields = parse_request(body, standin.namespace)
                except Exception as e:  # an unreadable request is the test's failure
                    req.operation = "unreadable: %r" % e
                with standin._lock:
                    standin.requests.append(req)
                status, answer = standin.answer(req)
                self.reply(status, "text/xml; charset=utf-8", answer)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)
        self._serve(Handler, lambda sock: context.wrap_socket(sock, server_side=True))

    def answer(self, req: Request):
        fields = dict(req.fields)
        domain = fields.get("domainName", "")
        op = req.operation
        if domain == "gone":
            return 404, b"not here"
        if domain == "fault":
            return 500, _envelope("<soap:Fault><faultcode>soap:Server</faultcode>"
                                  "<faultstring>Domain unknown</faultstring></soap:Fault>")
        if domain == "slow":
            time.sleep(SLOW_SECONDS)
        ns = self.namespace
        if op == "GetDomainInfo":
            hosts = {"office": ("10.1.2.3", 40000), "agent": ("10.1.2.4|1", 40001),
                     "mine": (EXTERNAL_ADDRESS, 5000), "slow": ("10.1.2.5", 40002)}
            if domain in hosts:
                host, port = hosts[domain]
                # Children in another order than declared, with an extra one.
                inner = ('<port>%d</port><Note>x</Note><hostIp>%s</hostIp>'
                         '<GetDomainInfoResult>0</GetDomainInfoResult>' % (port, host))
            else:
                inner = "<GetDomainInfoResult>%d</GetDomainInfoResult><port>0</port>" % (
                    2 if domain == "taken" else 1)
        else:
            inner = "<%sResult>%d</%sResult>" % (op, 2 if domain == "taken" else 0, op)
        return 200, _envelope('<%sResponse xmlns="%s">%s</%sResponse>' % (op, ns, inner, op))


class ExternalAddressPage(_Standin):
    def __init__(self, address: str = EXTERNAL_ADDRESS):
        self.hits = 0
        page = self

        class Handler(_QuietHandler):
            def do_GET(self):
                page.hits += 1
                if self.path != "/ip.php":
                    self.send_error(404)
                    return
                self.reply(200, "text/plain", (address + "\n").encode())

        self._serve(Handler)
