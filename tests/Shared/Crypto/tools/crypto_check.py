#!/usr/bin/python3
"""Independent check of the tunnel key exchange, the encrypted payload and the
credential scrambler.

Written from the formats alone, not from our C++: Diffie-Hellman with Python
integers on the RFC 3526 2048-bit group, key cutting from the secret, AES and
RSA from python3-cryptography, HMAC-SHA1 from the standard library, LZO from
python3-lzo. It drives CryptoVectorTool (argv[1]) line by line: the tool holds
one CCryptoSession, and this side plays the peer.
"""
import hashlib
import hmac
import os
import secrets
import struct
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TOOL = None

# RFC 3526, section 3: the 2048-bit MODP group, generator 2.
P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)
G = 2


def dh_text(y):
    """Upper-case hex of the big-endian value, no leading zero bytes."""
    text = "%X" % y
    return text if len(text) % 2 == 0 else "0" + text


def keys_from_secret(s):
    secret = s.to_bytes((s.bit_length() + 7) // 8, "big")
    session_key = (secret + bytes(256))[:32]
    return secret, session_key, secret[-20:]


def seal(session_key, hmac_key, frame, iv=None):
    iv = iv or os.urandom(16)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(frame) + padder.finalize()
    enc = Cipher(algorithms.AES(session_key), modes.CBC(iv)).encryptor()
    ct = enc.update(plain) + enc.finalize()
    body = struct.pack("<I", len(ct)) + ct + struct.pack("<I", 16) + iv + struct.pack("<II", 0, 20)
    return body + hmac.new(hmac_key, body[:-4], hashlib.sha1).digest()


def open_payload(session_key, hmac_key, payload):
    (c,) = struct.unpack_from("<I", payload, 0)
    ct = payload[4:4 + c]
    (v,) = struct.unpack_from("<I", payload, 4 + c)
    iv = payload[8 + c:8 + c + v]
    zero, m = struct.unpack_from("<II", payload, 8 + c + v)
    mac = payload[16 + c + v:16 + c + v + m]
    assert (v, zero, m) == (16, 0, 20), (v, zero, m)
    assert len(payload) == 16 + c + v + m
    want = hmac.new(hmac_key, payload[:12 + c + v], hashlib.sha1).digest()
    assert hmac.compare_digest(want, mac), "HMAC mismatch"
    dec = Cipher(algorithms.AES(session_key), modes.CBC(iv)).decryptor()
    plain = dec.update(ct) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return iv, unpadder.update(plain) + unpadder.finalize()


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.rsa_pub = bytes.fromhex(self._line("RSAPUB"))
        self.dh_pub = self._line("DHPUB")

    def _line(self, tag):
        line = self.proc.stdout.readline().split()
        assert line and line[0] == tag, line
        return line[1]

    def ask(self, *words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if not answer:
            raise RuntimeError("tool ended")
        if answer[0] == "OK":
            return bytes.fromhex(answer[1]) if len(answer) > 1 else b""
        return None

    def close(self):
        self.proc.stdin.write("QUIT\n")
        self.proc.stdin.flush()
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class KeyExchangeAndPayloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = Tool(TOOL)
        cls.x = secrets.randbits(2040) | 1
        cls.y = pow(G, cls.x, P)
        assert cls.tool.ask("PEERDH", dh_text(cls.y)) == b""
        s = pow(int(cls.tool.dh_pub, 16), cls.x, P)
        cls.secret, cls.key, cls.mac_key = keys_from_secret(s)

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()

    def test_public_value_form(self):
        text = self.tool.dh_pub
        self.assertEqual(text, text.upper())
        self.assertEqual(len(text) % 2, 0)
        self.assertFalse(text.startswith("00"))
        y = int(text, 16)
        self.assertTrue(2 <= y <= P - 2)
        # In the prime-order subgroup, as 2^x always is on this group.
        self.assertEqual(pow(y, (P - 1) // 2, P), 1)

    def test_our_payloads_verify_and_decrypt(self):
        ivs = set()
        for n in (0, 1, 15, 16, 17, 100, 1314, 1357):
            frame = os.urandom(n)
            payload = self.tool.ask("ENC", frame.hex())
            self.assertEqual(len(payload), (n // 16 + 1) * 16 + 52, n)
            iv, plain = open_payload(self.key, self.mac_key, payload)
            self.assertEqual(plain, frame, n)
            ivs.add(iv)
        self.assertEqual(len(ivs), 8, "each payload has its own IV")

    def test_their_payloads_are_accepted(self):
        for n in (0, 1, 16, 1314):
            frame = os.urandom(n)
            self.assertEqual(self.tool.ask("DEC", seal(self.key, self.mac_key, frame).hex()), frame)
        # A peer that keeps one IV for the whole tunnel is understood too.
        iv = os.urandom(16)
        for frame in (b"first", b"second"):
            self.assertEqual(self.tool.ask("DEC", seal(self.key, self.mac_key, frame, iv).hex()), frame)

    def test_tampered_payloads_are_rejected(self):
        good = bytearray(seal(self.key, self.mac_key, b"A" * 40))  # c = 48
        for at, what in ((4, "ciphertext"), (51, "ciphertext end"), (56, "IV"), (60, "IV"),
                         (80, "MAC"), (99, "MAC end"), (0, "c"), (52, "v"), (72, "zero word"),
                         (76, "m")):
            bad = bytearray(good)
            bad[at] ^= 0x01
            self.assertIsNone(self.tool.ask("DEC", bad.hex()), what)
        self.assertIsNone(self.tool.ask("DEC", good[:-1].hex()), "short")
        self.assertIsNone(self.tool.ask("DEC", (good + b"\0").hex()), "long")
        self.assertEqual(self.tool.ask("DEC", good.hex()), b"A" * 40)

    def test_bad_layouts_with_a_valid_mac_are_rejected(self):
        def layout(ct, v_field, iv, m_field):
            body = struct.pack("<I", len(ct)) + ct + struct.pack("<I", v_field) + iv
            body += struct.pack("<II", 0, m_field)
            return body + hmac.new(self.mac_key, body[:-4], hashlib.sha1).digest()
        iv = os.urandom(16)
        cases = {
            "ciphertext not a multiple of 16": layout(os.urandom(20), 16, iv, 20),
            "empty ciphertext": layout(b"", 16, iv, 20),
            "IV length 8": layout(os.urandom(16), 8, iv[:8], 20),
            "MAC length 16": layout(os.urandom(16), 16, iv, 16)[:-4],
        }
        for what, payload in cases.items():
            self.assertIsNone(self.tool.ask("DEC", payload.hex()), what)

    def test_compressed_payloads(self):
        try:
            import lzo
        except ImportError:
            self.skipTest("python3-lzo missing")
        frame = (b"0123456789abcdef" * 80)[:1300]
        packed = lzo.compress(frame, 1, False)  # bare LZO1X-1, no header
        self.assertLess(len(packed), len(frame))
        self.assertEqual(self.tool.ask("DECZ", seal(self.key, self.mac_key, packed).hex()), frame)
        # Decompressing to more than the room (1500 bytes) is refused.
        big = lzo.compress(b"z" * 4000, 1, False)
        self.assertIsNone(self.tool.ask("DECZ", seal(self.key, self.mac_key, big).hex()))


class LeadingZeroSecret(unittest.TestCase):
    def test_a_secret_starting_with_zero_bytes_is_cut_without_them(self):
        tool = Tool(TOOL)
        try:
            theirs = int(tool.dh_pub, 16)
            for _ in range(20000):
                x = secrets.randbits(256) | 1
                s = pow(theirs, x, P)
                if s < 1 << 2040:
                    break
            else:
                self.fail("no short secret found")
            secret, key, mac_key = keys_from_secret(s)
            self.assertLess(len(secret), 256)
            self.assertEqual(tool.ask("PEERDH", dh_text(pow(G, x, P))), b"")
            frame = b"leading zero"
            self.assertEqual(open_payload(key, mac_key, tool.ask("ENC", frame.hex()))[1], frame)
            self.assertEqual(tool.ask("DEC", seal(key, mac_key, frame).hex()), frame)
        finally:
            tool.close()


class Signatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = Tool(TOOL)
        cls.ours = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        cls.our_der = cls.ours.public_key().public_bytes(serialization.Encoding.DER,
                                                          serialization.PublicFormat.PKCS1)
        assert cls.tool.ask("PEERRSA", cls.our_der.hex()) == b""
        cls.theirs = serialization.load_der_public_key(cls.tool.rsa_pub)

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()

    def test_public_key_is_pkcs1_rsa_1024(self):
        again = self.theirs.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
        self.assertEqual(again, self.tool.rsa_pub)
        self.assertEqual(self.theirs.key_size, 1024)
        self.assertEqual(self.theirs.public_numbers().e, 65537)

    def test_private_key_signatures(self):
        data = os.urandom(300)
        sig = self.tool.ask("SIGNPRI", data.hex())
        self.assertEqual(len(sig), 128)
        self.theirs.verify(sig, data, rsa_padding.PKCS1v15(), hashes.SHA1())

    def test_our_private_key_signatures_are_checked(self):
        data = os.urandom(64)
        sig = self.ours.sign(data, rsa_padding.PKCS1v15(), hashes.SHA1())
        self.assertEqual(self.tool.ask("VERPUB", data.hex(), sig.hex()), b"")
        self.assertIsNone(self.tool.ask("VERPUB", (data + b"x").hex(), sig.hex()))

    def test_digest_encrypted_to_our_public_key(self):
        data = os.urandom(200)
        sig = self.tool.ask("SIGNPUB", data.hex())
        self.assertEqual(len(sig), 128)
        plain = self.ours.decrypt(sig, rsa_padding.PKCS1v15())
        self.assertEqual(plain, hashlib.sha1(data).digest())

    def test_digest_encrypted_to_their_public_key_is_checked(self):
        data = os.urandom(90)
        sig = self.theirs.encrypt(hashlib.sha1(data).digest(), rsa_padding.PKCS1v15())
        self.assertEqual(self.tool.ask("VERPRI", data.hex(), sig.hex()), b"")
        self.assertIsNone(self.tool.ask("VERPRI", os.urandom(90).hex(), sig.hex()))
        # A DigestInfo-wrapped digest is not the bare digest.
        sig = self.theirs.encrypt(b"\x30\x21" + hashlib.sha1(data).digest(), rsa_padding.PKCS1v15())
        self.assertIsNone(self.tool.ask("VERPRI", data.hex(), sig.hex()))


# ---- credential scrambler -------------------------------------------------------
M, MOD = 16807, 2147483647


def scramble_states(key):
    key = key[:217]
    states, h = [], 0
    for i in range(0, len(key) - 1, 2):
        c0 = key[i] - 256 if key[i] > 127 else key[i]
        c1 = key[i + 1] - 256 if key[i + 1] > 127 else key[i + 1]
        h = (h + (c0 + 1) + 256 * (c1 + 1)) % 2**32
        states.append(h)
    if len(key) % 2:
        c = key[-1] - 256 if key[-1] > 127 else key[-1]
        h = (h + c + 1) % 2**32
        states.append(h)
    return states


def scramble(key, text):
    states, feedback, out = scramble_states(key), 0, bytearray()

    def step(i):
        states[i] = (states[i] * M) % 2**32 % MOD
        return states[i] & 0xFF
    for p in text:
        a = step(0)
        x = (a + (a ^ p ^ feedback)) & 0xFF
        for j in range(1, len(states)):
            c = step(j)
            x = (c + (x ^ c)) & 0xFF
        out.append(x)
        feedback = p
    return bytes(out)


class Scrambler(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = Tool(TOOL)

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()

    def test_same_bytes_as_the_description(self):
        keys = [b"{5B2E9C71-3A84-4F0D-B6E2-91C7A4D83F05}", b"abc", b"k", bytes(range(1, 256)) * 2,
                "ключ".encode()]
        texts = [b"user", b"p@ssw0rd with spaces", b"\xff\x00\x80" * 7, os.urandom(50)]
        for key in keys:
            for text in texts:
                ours = scramble(key, text)
                self.assertEqual(self.tool.ask("SCRAMBLE", key.hex(), text.hex()), ours)
                self.assertEqual(self.tool.ask("UNSCRAMBLE", key.hex(), ours.hex()), text)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
