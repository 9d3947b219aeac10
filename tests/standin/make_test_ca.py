"""Makes a throw-away test CA and server certificates with the openssl CLI.

Everything is made at test time in a folder the caller owns (a temp
folder); nothing is fetched and nothing is kept.  Keys are written 0600.

Library::

    pki = make_test_pki(tmp_path, hosts=["localhost"], ips=["127.0.0.1"])
    pki.ca_cert, pki.server_cert, pki.server_key      # paths
    other = make_server_cert(pki.ca, tmp_path, "wrong", hosts=["wrong.test"])

Program (prints the paths as JSON)::

    /usr/bin/python3 make_test_ca.py OUTDIR [--host NAME]... [--ip ADDR]... \\
        [--key-type rsa|ec]

The CA is a self-signed root (CA:TRUE, keyCertSign); a server certificate
carries the host names and addresses as subjectAltName, serverAuth usage,
and is signed by the CA.  A client that trusts the CA file and checks the
host name therefore accepts the stand-in only under one of those names.
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import subprocess
import sys
from dataclasses import dataclass
from typing import Iterable, List, Optional

OPENSSL = "/usr/bin/openssl"


@dataclass
class CA:
    cert: str
    key: str
    key_type: str = "rsa"


@dataclass
class PkiFiles:
    ca: CA
    server_cert: str
    server_key: str

    @property
    def ca_cert(self) -> str:
        return self.ca.cert

    def to_json(self) -> dict:
        return {"ca_cert": self.ca.cert, "ca_key": self.ca.key,
                "server_cert": self.server_cert, "server_key": self.server_key}


def _run(args: List[str]) -> None:
    # Argument lists only: no shell, so no name or path is ever parsed twice.
    done = subprocess.run([OPENSSL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def _make_key(path: str, key_type: str) -> None:
    if key_type == "rsa":
        algo = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]
    elif key_type == "ec":
        algo = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    else:
        raise ValueError(f"unknown key type {key_type!r}")
    old = os.umask(0o077)
    try:
        _run(["genpkey"] + algo + ["-out", path])
    finally:
        os.umask(old)
    os.chmod(path, 0o600)


def _write(path: str, text: str) -> str:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def _check_name(value: str) -> str:
    # The names go into an openssl config file: keep them to what a host
    # name or address can hold, so none can add a line of its own.
    if not value or any(c in value for c in "\n\r=[]\\\"'#,"):
        raise ValueError(f"unusable name {value!r}")
    return value


def make_ca(folder, name: str = "Corvantis Test CA", key_type: str = "rsa",
            days: int = 30) -> CA:
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, "ca.key")
    cert = os.path.join(folder, "ca.crt")
    cnf = _write(os.path.join(folder, "ca.cnf"), f"""\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {_check_name(name)}
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
""")
    _make_key(key, key_type)
    _run(["req", "-x509", "-new", "-config", cnf, "-extensions", "v3_ca", "-key", key,
          "-sha256", "-days", str(days), "-set_serial", str(secrets.randbits(63)),
          "-out", cert])
    return CA(cert, key, key_type)


def make_server_cert(ca: CA, folder, name: str = "server",
                     hosts: Iterable[str] = ("localhost",),
                     ips: Iterable[str] = ("127.0.0.1",),
                     key_type: Optional[str] = None, days: int = 30) -> "tuple[str, str]":
    """A server certificate for the given names, signed by ``ca``;
    returns (cert path, key path)."""
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    key_type = key_type or ca.key_type
    hosts, ips = [_check_name(h) for h in hosts], [_check_name(i) for i in ips]
    if not hosts and not ips:
        raise ValueError("a server certificate needs a host name or an address")
    key = os.path.join(folder, f"{name}.key")
    cert = os.path.join(folder, f"{name}.crt")
    csr = os.path.join(folder, f"{name}.csr")
    alt = [f"DNS.{i + 1} = {h}" for i, h in enumerate(hosts)]
    alt += [f"IP.{i + 1} = {a}" for i, a in enumerate(ips)]
    usage = "digitalSignature,keyEncipherment" if key_type == "rsa" else "digitalSignature"
    cnf = _write(os.path.join(folder, f"{name}.cnf"), f"""\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {(hosts or ips)[0]}
[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,{usage}
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = @alt
[alt]
""" + "\n".join(alt) + "\n")
    _make_key(key, key_type)
    _run(["req", "-new", "-config", cnf, "-key", key, "-out", csr])
    _run(["x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
          "-set_serial", str(secrets.randbits(63)), "-sha256", "-days", str(days),
          "-extfile", cnf, "-extensions", "v3_server", "-out", cert])
    os.unlink(csr)
    return cert, key


def make_test_pki(folder, hosts: Iterable[str] = ("localhost",),
                  ips: Iterable[str] = ("127.0.0.1",), key_type: str = "rsa") -> PkiFiles:
    """A CA and one server certificate for ``hosts`` and ``ips``."""
    ca = make_ca(folder, key_type=key_type)
    cert, key = make_server_cert(ca, folder, "server", hosts, ips)
    return PkiFiles(ca, cert, key)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Make a test CA and a server certificate.")
    p.add_argument("outdir")
    p.add_argument("--host", action="append", default=None)
    p.add_argument("--ip", action="append", default=None)
    p.add_argument("--key-type", choices=["rsa", "ec"], default="rsa")
    args = p.parse_args(argv)
    hosts = args.host if args.host is not None else ["localhost"]
    ips = args.ip if args.ip is not None else ["127.0.0.1"]
    pki = make_test_pki(args.outdir, hosts, ips, args.key_type)
    print(json.dumps(pki.to_json()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
