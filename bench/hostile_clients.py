#!/usr/bin/env python3
"""Hostile clients against a running kelvarn, then a probe.

Opens TCP clients that trickle HTTP header lines, TCP clients that send half a
JSON-RPC line and stop, and Unix-socket clients that connect and send nothing;
keeps them --wait seconds after the last one opened (past the service's 30 s
limits), then measures
how long a new TCP and a new Unix-socket client wait for an answer. The
server's resident memory is sampled throughout. Figures are printed, never
asserted.
"""
import argparse
import resource
import socket
import time

REQUEST = b'{"jsonrpc":"2.0","method":"spine.list","id":1}\n'


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_clients(count, make, first_bytes):
    clients = []
    for _ in range(count):
        try:
            s = make()
            if first_bytes:
                s.sendall(first_bytes)
            s.setblocking(False)
            clients.append(s)
        except OSError:
            pass
    return clients


def still_open(clients):
    n = 0
    for s in clients:
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue
            n += 1
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def probe(make):
    start = time.monotonic()
    try:
        s = make()
        s.settimeout(120)
        s.sendall(REQUEST)
        got = b""
        while not got.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                return None
            got += chunk
        s.close()
        return time.monotonic() - start if b'"result"' in got else None
    except OSError:
        return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--unix", required=True)
    p.add_argument("--tcp", required=True, help="HOST:PORT of the JSON-RPC listener")
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--trickle", type=int, default=1000)
    p.add_argument("--half", type=int, default=1000)
    p.add_argument("--silent", type=int, default=2000)
    p.add_argument("--wait", type=float, default=31)
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    host, port = a.tcp.rsplit(":", 1)

    def tcp():
        return socket.create_connection((host, int(port)), timeout=5)

    def uds():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(a.unix)
        return s

    rss_before = rss_kib(a.server_pid)
    began = time.monotonic()
    trickle = open_clients(a.trickle, tcp, b"POST / HTTP/1.1\r\n")
    half = open_clients(a.half, tcp, b'{"jsonrpc":"2.0",')
    silent = open_clients(a.silent, uds, b"")
    print(f"opened: {len(trickle)} trickling, {len(half)} half-line TCP, "
          f"{len(silent)} silent Unix-socket clients in {time.monotonic() - began:.1f} s")
    peak = rss_kib(a.server_pid)
    opened = time.monotonic()
    while time.monotonic() - opened < a.wait:
        for s in trickle:
            try:
                s.send(b"X-Slow: 1\r\n")
            except OSError:
                pass
        peak = max(peak, rss_kib(a.server_pid))
        time.sleep(2)
    print(f"{a.wait:.0f} s after the last opened, still open (as the clients see it): {still_open(trickle)} "
          f"trickling, {still_open(half)} half-line, {still_open(silent)} silent")
    for name, make in (("TCP", tcp), ("Unix socket", uds)):
        t = probe(make)
        print(f"new {name} client answered in "
              + ("(no answer)" if t is None else f"{t * 1000:.0f} ms"))
    peak = max(peak, rss_kib(a.server_pid))
    print(f"server RSS: {rss_before / 1024:.0f} MiB before, peak {peak / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
