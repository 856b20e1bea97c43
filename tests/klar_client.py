#!/usr/bin/python3
"""An independent KLAR client for the end-to-end tests.

Written from the wire description alone, with its own key derivation and
AEAD (Debian's python3-cryptography), so that a fault shared by the service's
crypto wrappers and the tests written against them cannot pass unnoticed.

It opens the service's JSON-RPC Unix socket, runs the KLAR handshake (a
newline-delimited hello, or with --framed length-prefixed frames), derives
the session key the way the security-provider stand-in hands it out, asks
"klar.negotiate" for encrypted framing and then sends each request read from
standard input (one JSON text per line) in an encrypted frame. Every step is
reported on standard output as one JSON object per line.

Run with Debian's /usr/bin/python3 (package python3-cryptography).
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

STAND_IN_KEY_INFO = b"kelvarn stand-in session key"


def report(**event):
    print(json.dumps(event, sort_keys=True), flush=True)


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.buffer = b""

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line

    def read_frame(self):
        (length,) = struct.unpack(">I", self.read_exact(4))
        return self.read_exact(length)

    def send_frame(self, body):
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def send_line(self, value):
        self.sock.sendall(json.dumps(value).encode() + b"\n")


def handshake(conn, seed, framed):
    client_pub = base64.b64encode(os.urandom(32)).decode()
    hello = {"version": 1, "client_ephemeral_pub": client_pub}
    if framed:
        conn.send_frame(json.dumps(hello).encode())
        server_hello = json.loads(conn.read_frame())
    else:
        hello["protocol"] = "klar"
        conn.send_line(hello)
        server_hello = json.loads(conn.read_line())
    if "error" in server_hello:
        report(event="refused", message=server_hello)
        return None

    challenge = base64.b64decode(server_hello["challenge"], validate=True)
    key = seed.strip().encode()
    response = base64.b64encode(hmac.new(key, challenge, hashlib.sha256).digest()).decode()
    answer = {"response": response, "preferred_cipher": "chacha20-poly1305"}
    if framed:
        conn.send_frame(json.dumps(answer).encode())
        complete = json.loads(conn.read_frame())
    else:
        conn.send_line(answer)
        complete = json.loads(conn.read_line())
    report(event="handshake", message=complete)
    if complete.get("status") != "ok":
        return None

    # Derive the session key as the stand-in security provider hands it out:
    # HKDF with the family seed as key material, salted with both ephemeral
    # values' texts.
    salt = client_pub.encode() + server_hello["server_ephemeral_pub"].encode()
    session_key = hkdf(salt, key, STAND_IN_KEY_INFO)
    return complete["session_id"], session_key


def negotiate(conn, session_id, session_key):
    client_nonce = os.urandom(16)
    conn.send_line({
        "jsonrpc": "2.0",
        "id": 0,
        "method": "klar.negotiate",
        "params": {"session_id": session_id,
                   "client_nonce": base64.b64encode(client_nonce).decode()},
    })
    answer = json.loads(conn.read_line())
    report(event="negotiate", message=answer)
    result = answer.get("result") or {}
    if result.get("cipher") != "chacha20-poly1305":
        return None
    server_nonce = base64.b64decode(result["server_nonce"], validate=True)
    salt = client_nonce + server_nonce
    c2s = hkdf(salt, session_key, b"klar-session-v1-c2s")
    s2c = hkdf(salt, session_key, b"klar-session-v1-s2c")
    return ChaCha20Poly1305(c2s), ChaCha20Poly1305(s2c)


def exchange(conn, sender, receiver, line, tamper):
    nonce = os.urandom(12)
    body = nonce + sender.encrypt(nonce, line.encode(), None)
    if tamper:
        body = body[:-1] + bytes([body[-1] ^ 1])
    conn.send_frame(body)
    try:
        request = json.loads(line)
    except ValueError:
        request = None  # answered with a parse error
    if isinstance(request, dict) and "id" not in request:
        report(event="sent_notification")
        return
    try:
        frame = conn.read_frame()
    except EOFError:
        report(event="closed")
        return
    plain = receiver.decrypt(frame[:12], frame[12:], None)
    report(event="response", message=json.loads(plain))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--framed", action="store_true")
    parser.add_argument("--tamper-last", action="store_true",
                        help="flip one bit of the last request's frame")
    args = parser.parse_args()

    conn = Connection(args.socket)
    try:
        outcome = handshake(conn, args.seed, args.framed)
    except EOFError:
        report(event="closed")
        return 0
    if outcome is None:
        return 0
    keys = negotiate(conn, *outcome)
    if keys is None:
        return 0
    sender, receiver = keys
    lines = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    for i, line in enumerate(lines):
        exchange(conn, sender, receiver, line, args.tamper_last and i == len(lines) - 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
