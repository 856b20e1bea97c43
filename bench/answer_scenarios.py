#!/usr/bin/env python3
"""Clients that ask for large answers, or leave them unread, against a running kelvarn.

Each scenario prints what the clients got, how long a new client waited for an
answer meanwhile, and the server's peak resident memory. Figures are printed,
never asserted.

  http-batch   N HTTP POSTs at once, each a batch of 100 spine.get on a spine
               whose every answer is large; then the same batch on a newline
               TCP connection, read whole
  binrpc       40 binary-RPC Unix-socket clients each pipeline 100 ListEntries
               on that spine and read nothing
  jsonrpc      200 Unix-socket clients each send one batch of spine.status of
               about 7.5 MiB and read nothing
  tricklers    1,000 TCP clients each send a request, then 1 MiB of a line that
               never ends, then a byte every 15 s; a new 200 KB request on each
               front end is timed
"""
import argparse
import json
import resource
import socket
import struct
import sys
import threading
import time

from hostile_clients import rss_kib

ENTRY_VALUE = 400 * 1024  # 20 entries of this make each spine.get about 8 MB


class Peak:
    """Samples the server's resident memory in the background."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, rss_kib(pid), True
        self.before = self.peak
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return f"server RSS {self.before / 1024:.0f} MiB before, peak {self.peak / 1024:.0f} MiB"


def request(method, params, id_=1):
    return {"jsonrpc": "2.0", "method": method, "params": params, "id": id_}


def read_line(s):
    got = b""
    while not got.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    return got


def binrpc_frame(id_, operation, record):
    payload = json.dumps({"Request": {"context": {"trace_context": {
        "trace_id": [0] * 15 + [1], "span_id": 1, "sampling_decision": "Sampled"}},
        "id": id_, "message": {operation: {"request": record}}}}).encode()
    return struct.pack(">I", len(payload)) + payload


class Service:
    def __init__(self, a):
        self.unix, self.binrpc_unix = a.unix, a.binrpc_unix
        self.host, port = a.tcp.rsplit(":", 1)
        self.port = int(port)

    def tcp(self):
        return socket.create_connection((self.host, self.port), timeout=120)

    def uds(self, path=None):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(120)
        s.connect(path or self.unix)
        return s

    def call(self, method, params):
        s = self.uds()
        s.sendall(json.dumps(request(method, params)).encode() + b"\n")
        answer = json.loads(read_line(s))
        s.close()
        return answer["result"]

    def large_spine(self, owner="did:key:bench-large"):
        spine = self.call("spine.create", {"owner": owner, "name": "large"})["spine_id"]
        for k in range(20):
            self.call("entry.append", {"spine_id": spine, "entry_type": {"MetadataUpdate": {
                "field": f"f{k}", "value": "v" * ENTRY_VALUE}}})
        return spine

    def probe(self, payload=b'{"jsonrpc":"2.0","method":"spine.list","id":1}\n', kind="unix"):
        """Seconds until a new client is answered; None for no answer."""
        start = time.monotonic()
        try:
            s = self.tcp() if kind == "tcp" else self.uds(
                self.binrpc_unix if kind == "binrpc" else None)
            if kind == "binrpc":
                s.sendall(payload)
                header = s.recv(4)
                if len(header) < 4:
                    return None
            else:
                s.sendall(payload)
                if b'"result"' not in read_line(s):
                    return None
            s.close()
            return time.monotonic() - start
        except OSError:
            return None


def fmt_probe(t):
    return "no answer" if t is None else f"{t * 1000:.0f} ms"


def probe_while(service, stop, label):
    """Probes a new Unix-socket client every second until `stop` is set."""
    worst = [0.0]

    def run():
        while not stop.is_set():
            t = service.probe()
            worst[0] = max(worst[0], 1e9 if t is None else t)
            time.sleep(1)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return lambda: (thread.join(), print(f"{label}: the slowest new client waited "
                                          f"{fmt_probe(None if worst[0] >= 1e9 else worst[0])}"))


def http_batch(service, a):
    spine = service.large_spine()
    batch = json.dumps([request("spine.get", {"spine_id": spine}, k) for k in range(1, 101)])
    post = (f"POST / HTTP/1.1\r\nContent-Length: {len(batch)}\r\nConnection: close\r\n\r\n"
            + batch).encode()
    results = [None] * a.parallel

    def one(i):
        began = time.monotonic()
        s = service.tcp()
        s.sendall(post)
        got = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        head, _, body = bytes(got).partition(b"\r\n\r\n")
        status = head.split(b"\r\n")[0].decode()
        if len(body) > 100 << 20:  # an uncapped answer: too large to parse here
            results[i] = (status, body.count(b'"jsonrpc"'), None, 0, len(got),
                          time.monotonic() - began)
            return
        answers = json.loads(body) if body else []
        ids = [x.get("id") for x in answers]
        not_run = sum(1 for x in answers if x.get("error", {}).get("code") == -32000)
        results[i] = (status, len(answers), ids == list(range(1, 101)), not_run, len(got),
                      time.monotonic() - began)

    peak = Peak(a.server_pid)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(a.parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for status, n, in_order, not_run, size, took in results:
        print(f"HTTP: {status}, {n} answers, in id order: {in_order}, {not_run} not run, "
              f"{size} bytes in {took:.1f} s")
    print(peak.stop())
    # Streamed, the whole answer (some 800 MB) is counted as it comes, not kept.
    began = time.monotonic()
    s = service.tcp()
    s.sendall(batch.encode() + b"\n")
    size, results, tail = 0, 0, b""
    while not tail.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        joined = tail + chunk
        results += joined.count(b'"result"') - tail.count(b'"result"')
        size += len(chunk)
        tail = joined[-16:]
    print(f"newline TCP: {results} answered, {size} bytes in {time.monotonic() - began:.1f} s")


def hold_unread(service, a, clients, make_client, payload, label):
    peak = Peak(a.server_pid)
    stop = threading.Event()
    report = probe_while(service, stop, label)
    held = []
    for _ in range(clients):
        try:
            s = make_client()
            s.sendall(payload)
            held.append(s)
        except OSError:
            pass
    time.sleep(a.hold)
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            while s.recv(1 << 20):
                pass
            closed += 1  # the end of the stream
        except BlockingIOError:
            pass  # still open
        except OSError:
            closed += 1
    stop.set()
    report()
    print(f"{label}: {len(held)} clients, {closed} closed by the service; {peak.stop()}")
    for s in held:
        s.close()


def binrpc(service, a):
    spine = service.large_spine("did:key:bench-binrpc")
    frames = b"".join(binrpc_frame(k, "ListEntries", {"spine_id": spine, "start": 0, "limit": 100})
                      for k in range(1, 101))
    hold_unread(service, a, 40, lambda: service.uds(service.binrpc_unix), frames,
                "binary RPC, unread ListEntries")


def jsonrpc(service, a):
    spine = service.call("spine.create", {"owner": "did:key:bench-status", "name": "s"})["spine_id"]
    pad = "p" * 7500
    batch = json.dumps([request("spine.status", {"spine_id": spine, "pad": pad}, k)
                        for k in range(1, 1001)]).encode() + b"\n"
    first = b'{"jsonrpc":"2.0","method":"spine.list","id":0}\n'
    hold_unread(service, a, 200, service.uds, first + batch, "JSON-RPC, unread status batches")


def tricklers(service, a):
    peak = Peak(a.server_pid)
    held = []
    for _ in range(a.tricklers):
        try:
            s = service.tcp()
            s.sendall(b'{"jsonrpc":"2.0","method":"spine.list","id":1}\n')
            read_line(s)
            s.setblocking(False)
            try:
                s.send(b'{"jsonrpc":"2.0","method":"spine.list","params":{"pad":"' + b"p" * (1 << 20))
            except BlockingIOError:
                pass
            held.append(s)
        except OSError:
            pass
    print(f"{len(held)} tricklers holding 1 MiB of a line each")
    stop = threading.Event()

    def trickle():
        while not stop.wait(15):
            for s in held:
                try:
                    s.send(b"p")
                except OSError:
                    pass

    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(1)
    big = json.dumps(request("spine.list", {"pad": "p" * 200_000})).encode() + b"\n"
    for kind in ("tcp", "unix"):
        print(f"new 200 KB request over {kind}: answered in {fmt_probe(service.probe(big, kind))}")
    big_frame = binrpc_frame(1, "ListSpines", {"pad": "p" * 200_000})
    print(f"new 200 KB binary-RPC frame: answered in {fmt_probe(service.probe(big_frame, 'binrpc'))}")
    stop.set()
    print(peak.stop())
    for s in held:
        s.close()


def main():
    sys.stdout.reconfigure(line_buffering=True)  # a long run shows its progress

    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["http-batch", "binrpc", "jsonrpc", "tricklers"])
    p.add_argument("--unix", required=True)
    p.add_argument("--binrpc-unix", required=True)
    p.add_argument("--tcp", required=True, help="HOST:PORT of the JSON-RPC listener")
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--parallel", type=int, default=4, help="http-batch: POSTs at once")
    p.add_argument("--hold", type=float, default=20, help="binrpc, jsonrpc: seconds unread")
    p.add_argument("--tricklers", type=int, default=1000)
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    service = Service(a)
    {"http-batch": http_batch, "binrpc": binrpc, "jsonrpc": jsonrpc,
     "tricklers": tricklers}[a.scenario](service, a)


if __name__ == "__main__":
    main()
