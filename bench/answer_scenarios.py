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

Memory floods (each reports the RSS bound: RSS before + 1.5 budgets + two
16 MiB messages, and the slowest new client on each front end throughout):

  proofs          a spine of 60,000 entries; 20 binary-RPC Unix-socket clients
                  each send 100 GenerateInclusionProof near the genesis (about
                  7 MB each) and read nothing, then read what comes; --deep:
                  300,000 entries and 4 clients (answers past the frame limit)
  held-parsed     with --silent-signer (the signing provider never answers):
                  200 TCP clients each send one 16 MiB entry.append while 12
                  keep appends queued (probed as well with requests that take
                  no lock, as every one that does waits one provider
                  deadline); without: 8 TCP clients send 16 MiB
                  spine.status lines of empty objects and 200 send 16 MiB
                  spine.get lines with a junk string
  prompt-readers  70 TCP clients each send a newline batch of 1,000
                  spine.status (about 15.9 MiB) and 50 HTTP clients a batch
                  answered with about 15.4 MB; all read promptly
  evicted-http    HTTP connections each leave a 5.2 MiB answer unread up to
                  just under half the budget; one more posts 7 (spine.get,
                  entry.append) pairs and 900 entry.append and reads nothing
  many-unread     1,000 TCP clients each leave an 8.2 MB spine.get unread;
                  --binrpc: 500 binary-RPC clients each a 7.7 MB GetSpine
  binrpc-held     with --silent-signer: 200 binary-RPC Unix-socket clients
                  (--clients) each send three AppendEntry frames of a 7.5 MiB
                  value, deadline 300 s, all at once (probed as held-parsed)
  gate-held       with --silent-signer: 75 Unix-socket clients each send a
                  spine.get of about 8 MB and read nothing; once the server's
                  RSS has grown by 0.46 of the budget (--gate-share; or after
                  --settle s), near where the gate closes, 45 TCP clients
                  (--appends) each send a small entry.append that waits on the
                  provider; requests that take no lock probe every front end
                  every 0.5 s, each probe timed (up to --probe-timeout)
"""
import argparse
import json
import math
import resource
import socket
import struct
import sys
import threading
import time

from hostile_clients import rss_kib

ENTRY_VALUE = 400 * 1024  # 20 entries of this make each spine.get about 8 MB
MESSAGE = 16 << 20  # the longest line, HTTP body or KLAR frame


def budget_bytes():
    """The service's memory budget as this machine gives it (1 GiB, or a quarter of memory)."""
    with open("/proc/meminfo") as f:
        total = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:")) * 1024
    return min(1 << 30, total // 4)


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
        bound = self.before / 1024 + (1.5 * budget_bytes() + 2 * MESSAGE) / (1 << 20)
        return (f"server RSS {self.before / 1024:.0f} MiB before, peak {self.peak / 1024:.0f} MiB "
                f"(bound {bound:.0f} MiB{', EXCEEDED' if self.peak / 1024 > bound else ''})")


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


def binrpc_frame(id_, operation, record, deadline=None):
    """A request frame; `deadline` in seconds (absent: the service's default)."""
    context = {"trace_context": {"trace_id": [0] * 15 + [1], "span_id": 1,
                                 "sampling_decision": "Sampled"}}
    if deadline is not None:
        context["deadline"] = {"secs": deadline, "nanos": 0}
    payload = json.dumps({"Request": {"context": context, "id": id_,
                                      "message": {operation: {"request": record}}}}).encode()
    return struct.pack(">I", len(payload)) + payload


class Service:
    def __init__(self, a):
        self.unix, self.binrpc_unix = a.unix, a.binrpc_unix
        self.host, port = a.tcp.rsplit(":", 1)
        self.port = int(port)

    def tcp(self, timeout=120):
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def uds(self, path=None, timeout=120):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(path or self.unix)
        return s

    def call(self, method, params):
        s = self.uds()
        s.sendall(json.dumps(request(method, params)).encode() + b"\n")
        answer = json.loads(read_line(s))
        s.close()
        return answer["result"]

    def spine(self, owner):
        return self.call("spine.create", {"owner": owner, "name": "s"})["spine_id"]

    def large_spine(self, owner="did:key:bench-large", entries=20, unsigned=False):
        """A spine of `entries` entries of ENTRY_VALUE bytes; `unsigned`: appended in
        one entry.append_batch, which does not wait on the signing provider."""
        spine = self.call("spine.create", {"owner": owner, "name": "large"})["spine_id"]
        values = [{"MetadataUpdate": {"field": f"f{k}", "value": "v" * ENTRY_VALUE}}
                  for k in range(entries)]
        if unsigned:
            self.call("entry.append_batch", {"spine_id": spine, "entries": values})
            return spine
        for value in values:
            self.call("entry.append", {"spine_id": spine, "entry_type": value})
        return spine

    def probe(self, payload=b'{"jsonrpc":"2.0","method":"spine.list","id":1}\n', kind="unix",
              timeout=120, errors=None):
        """Seconds until a new client is answered; None for no answer (its cause added to
        `errors`)."""
        start = time.monotonic()
        try:
            s = self.tcp(timeout) if kind == "tcp" else self.uds(
                self.binrpc_unix if kind == "binrpc" else None, timeout)
            if kind == "binrpc":
                s.sendall(payload)
                header = s.recv(4)
                if len(header) < 4:
                    return None
            else:
                s.sendall(payload)
                line = read_line(s)
                if b'"result"' not in line:
                    if errors is not None:
                        errors.append(line[:100].decode(errors="replace") or "closed")
                    return None
            s.close()
            return time.monotonic() - start
        except OSError as e:
            if errors is not None:
                errors.append(f"{type(e).__name__} after {time.monotonic() - start:.1f} s")
            return None


def fmt_probe(t):
    return "no answer" if t is None else f"{t * 1000:.0f} ms"


PROBES = {"tcp": ("newline TCP", None), "unix": ("JSON-RPC Unix socket", None),
          "binrpc": ("binary-RPC Unix socket", binrpc_frame(1, "ListSpines", {}))}


def lock_free_probes(service, spine):
    """Probes the service answers without its lock: "health" on the JSON-RPC front
    ends, and on the binary RPC the check of an inclusion proof of the spine's tip,
    made now."""
    tip = service.call("entry.get_tip", {"spine_id": spine})["tip_hash"]
    s = service.uds(service.binrpc_unix)
    s.sendall(binrpc_frame(1, "GenerateInclusionProof", {"spine_id": spine, "entry_hash": tip}))
    size = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))[0]
    answer = json.loads(s.recv(size, socket.MSG_WAITALL))
    s.close()
    proof = answer["message"]["Ok"]["GenerateInclusionProof"]["Ok"]["proof"]
    health = b'{"jsonrpc":"2.0","method":"health","id":1}\n'
    return {"tcp": ("newline TCP health", health), "unix": ("JSON-RPC Unix socket health", health),
            "binrpc": ("binary-RPC Unix socket VerifyInclusionProof",
                       binrpc_frame(1, "VerifyInclusionProof", {"proof": proof}))}


def probe_while(service, stop, label, every=0.5, timeout=30, probes=PROBES, series=False):
    """Until `stop` is set, opens a new connection to each front end every `every`
    seconds and times a small request on it; the report gives the slowest of each.
    With `series`, a probe starts every `every` seconds whether the last one was
    answered or not, and the report lists each probe's time by when it began."""
    began = time.monotonic()
    samples = {kind: [] for kind in probes}  # (seconds since `began`, time or None)
    errors = {kind: [] for kind in probes}
    threads = []

    def once(kind):
        at = time.monotonic() - began
        payload = probes[kind][1]
        t = (service.probe(payload, kind, timeout, errors[kind]) if payload else
             service.probe(kind=kind, timeout=timeout, errors=errors[kind]))
        samples[kind].append((at, t))

    def run(kind):
        while not stop.is_set():
            if series:
                threads.append(threading.Thread(target=once, args=(kind,), daemon=True))
                threads[-1].start()
            else:
                once(kind)
            stop.wait(every)

    runners = [threading.Thread(target=run, args=(kind,), daemon=True) for kind in probes]
    for t in runners:
        t.start()

    def report():
        for t in runners:
            t.join()
        for t in threads:
            t.join()
        worst = {k: max((math.inf if t is None else t for _, t in samples[k]), default=0.0)
                 for k in probes}
        print(f"{label}: the slowest new client, " + ", ".join(
            f"{probes[k][0]} {fmt_probe(None if math.isinf(worst[k]) else worst[k])} "
            f"(of {len(samples[k])})" for k in probes)
            + (" — over 2 s" if any(w > 2 for w in worst.values()) else ""))
        for k in probes if series else ():
            print(f"{label}: {probes[k][0]}, ms by the second it began (-: none in "
                  f"{timeout:.0f} s): " + " ".join(
                      f"{at:.1f}:{'-' if t is None else round(t * 1000)}"
                      for at, t in sorted(samples[k], key=lambda x: x[0])))
        for k in probes:
            if errors[k]:
                print(f"{label}: {probes[k][0]}: {len(errors[k])} without an answer, "
                      f"the first: {errors[k][0]}")
    return report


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


def count_closed(held):
    """How many of these sockets the service has closed (what is waiting is read and dropped)."""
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
    return closed


class Flood:
    """Samples the server's RSS and probes every front end from now until end(),
    with each set of probes given (see probe_while for `series`)."""

    def __init__(self, service, a, label, probe_sets=(PROBES,), series=False, timeout=30):
        self.label, self.peak, self.stop = label, Peak(a.server_pid), threading.Event()
        self.reports = [probe_while(service, self.stop, label, timeout=timeout, probes=probes,
                                    series=series) for probes in probe_sets]

    def end(self):
        self.stop.set()
        for report in self.reports:
            report()
        print(f"{self.label}: {self.peak.stop()}")


def hold_unread(service, a, clients, make_client, payload, label):
    flood = Flood(service, a, label)
    held = []
    for _ in range(clients):
        try:
            s = make_client()
            s.sendall(payload)
            held.append(s)
        except OSError:
            pass
    time.sleep(a.hold)
    closed = count_closed(held)
    flood.end()
    print(f"{label}: {len(held)} clients, {closed} closed by the service")
    for s in held:
        s.close()
    probe_after(service, label)


def probe_after(service, label, wait=2):
    """Times one new client on each front end once the flood's clients have gone."""
    time.sleep(wait)
    print(f"{label}: {wait} s after the clients closed, a new client waited " + ", ".join(
        f"{PROBES[k][0]} " + fmt_probe(service.probe(PROBES[k][1], k, 30) if PROBES[k][1]
                                       else service.probe(kind=k, timeout=30))
        for k in PROBES))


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

def small_entry(k):
    return {"MetadataUpdate": {"field": f"f{k}", "value": "v"}}


def fill_spine(service, a, owner, entries):
    """A spine of `entries` entries appended with entry.append_batch over a.setup_connections
    connections; returns it, the hashes of its first batch and the seconds taken."""
    began = time.monotonic()
    spine = service.spine(owner)
    sizes = [min(a.batch, entries - k) for k in range(0, entries, a.batch)]

    def append(s, n):
        s.sendall(json.dumps(request("entry.append_batch", {
            "spine_id": spine, "entries": [small_entry(k) for k in range(n)]})).encode() + b"\n")
        return json.loads(read_line(s))["result"]["results"]

    first = append(service.uds(), sizes[0])  # entries nearest the genesis, in order

    def run(share):
        s = service.uds()
        for n in share:
            append(s, n)
        s.close()

    threads = [threading.Thread(target=run, args=(sizes[1 + i::a.setup_connections],))
               for i in range(a.setup_connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return spine, [r["entry_hash"] for r in first], time.monotonic() - began


def read_frames(s, limit, deadline):
    """Binary-RPC answers read from s until `limit` of them or the deadline:
    (ok, err, whether the stream ended)."""
    ok = err = 0
    buf = bytearray()
    while ok + err < limit and time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        except OSError:
            return ok, err, True
        if not chunk:
            return ok, err, True
        buf += chunk
        while len(buf) >= 4:
            n = struct.unpack(">I", buf[:4])[0]
            if len(buf) < 4 + n:
                break
            if b'"Err"' in buf[4:4 + min(n, 512)]:
                err += 1
            else:
                ok += 1
            del buf[:4 + n]
    return ok, err, False


def proofs(service, a):
    entries = a.entries or (300_000 if a.deep else 60_000)
    clients = a.clients or (4 if a.deep else 20)
    spine, near, took = fill_spine(service, a, "did:key:bench-proofs", entries)
    print(f"proofs: spine of {entries} entries built in {took:.1f} s")
    frames = b"".join(binrpc_frame(k, "GenerateInclusionProof", {
        "spine_id": spine, "entry_hash": near[k % len(near)]}) for k in range(1, a.requests + 1))
    probe = service.uds(service.binrpc_unix)  # one proof, read, for its size
    probe.sendall(binrpc_frame(1, "GenerateInclusionProof", {"spine_id": spine, "entry_hash": near[0]}))
    header = probe.recv(4, socket.MSG_WAITALL)
    print(f"proofs: one answer is {struct.unpack('>I', header)[0]} bytes")
    probe.close()
    flood = Flood(service, a, "proofs")
    held = []
    for _ in range(clients):
        s = service.uds(service.binrpc_unix)
        s.sendall(frames)
        held.append(s)
    time.sleep(a.hold)
    flood.end()
    results = [None] * len(held)
    deadline = time.monotonic() + a.read_after

    def read(i):
        results[i] = read_frames(held[i], a.requests, deadline)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(held))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok, err = sum(r[0] for r in results), sum(r[1] for r in results)
    print(f"proofs: {len(held)} clients of {a.requests} requests; read within {a.read_after:.0f} s "
          f"after the flood: {ok} proofs and {err} errors ({ok + err} of {len(held) * a.requests} "
          f"answers), {sum(r[2] for r in results)} connections closed by the service")
    for s in held:
        s.close()


def send_and_hold(make_client, payloads, held, sent):
    """Each payload on a new connection from its own thread (a send may wait for the budget)."""
    def one(payload):
        try:
            s = make_client()
            held.append(s)
            s.sendall(payload)
            sent.append(1)
        except OSError:
            pass
    threads = [threading.Thread(target=one, args=(p,), daemon=True) for p in payloads]
    for t in threads:
        t.start()
    return threads


def answered(held):
    """How many of these sockets have an answer waiting or were closed: (answered, closed)."""
    got = closed = 0
    for s in held:
        s.setblocking(False)
        try:
            chunk = s.recv(1 << 16)
            if chunk:
                got += 1
            else:
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return got, closed


def padded_line(method, params, key, size):
    """A request line of `size` bytes whose params[key] is a string of 'j'."""
    line = json.dumps(request(method, dict(params, **{key: ""}))).encode()
    params = dict(params, **{key: "j" * (size - len(line) - 1)})
    return json.dumps(request(method, params)).encode() + b"\n"


def held_parsed(service, a):
    spine = service.spine("did:key:bench-held")
    size = MESSAGE - 64
    if a.silent_signer:
        line = json.dumps(request("entry.append", {"spine_id": spine, "entry_type": {
            "MetadataUpdate": {"field": "f", "value": ""}}})).encode()
        big = line.replace(b'"value": ""', b'"value": "' + b"v" * (size - len(line)) + b'"') + b"\n"
        groups = [("16 MiB entry.append", a.clients or 200, big)]
        queued = b"".join(json.dumps(request("entry.append", {"spine_id": spine, "entry_type":
                                                            small_entry(k)}, k)).encode() + b"\n"
                          for k in range(a.requests))
        groups.append((f"{a.requests} queued small entry.append", 12, queued))
    else:
        head = b'{"jsonrpc":"2.0","method":"spine.status","id":1,"params":['
        status = head + b"{}," * ((size - len(head) - 4) // 3) + b"{}]}\n"
        groups = [("16 MiB spine.status of empty objects", 8, status),
                  ("16 MiB spine.get with a junk string", a.clients or 200,
                   padded_line("spine.get", {"spine_id": spine}, "junk", size))]
    # Behind the silent signing provider every request that takes the service
    # lock waits one provider deadline; probes that take none show the flood.
    flood = Flood(service, a, "held-parsed",
                  (PROBES, lock_free_probes(service, spine)) if a.silent_signer else (PROBES,))
    held, sent = {}, {}
    for label, n, payload in groups:
        held[label], sent[label] = [], []
        send_and_hold(service.tcp, [payload] * n, held[label], sent[label])
    time.sleep(a.hold)
    flood.end()
    for label, n, _ in groups:
        got, closed = answered(held[label])
        print(f"held-parsed: {label}: {n} clients, {len(sent[label])} sent whole, {got} with an "
              f"answer, {closed} closed by the service after {a.hold:.0f} s")
    for group in held.values():
        for s in group:
            s.close()


def binrpc_held(service, a):
    spine = service.spine("did:key:bench-binrpc-held")
    value = "v" * (15 << 19)  # 7.5 MiB
    frames = b"".join(binrpc_frame(k, "AppendEntry", {"spine_id": spine, "entry_type": {
        "MetadataUpdate": {"field": f"f{k}", "value": value}}}, deadline=300) for k in (1, 2, 3))
    n = a.clients or 200
    print(f"binrpc-held: {n} binary-RPC clients each send 3 AppendEntry frames, "
          f"{len(frames)} bytes")
    flood = Flood(service, a, "binrpc-held", (PROBES, lock_free_probes(service, spine)))
    held, sent = [], []
    send_and_hold(lambda: service.uds(service.binrpc_unix), [frames] * n, held, sent)
    time.sleep(a.hold)
    flood.end()
    got, closed = answered(held)
    grown = (flood.peak.peak - flood.peak.before) / 1024
    print(f"binrpc-held: {n} clients, {len(sent)} sent whole, {got} with an answer, {closed} "
          f"closed by the service after {a.hold:.0f} s; RSS grew {grown:.0f} MiB, "
          f"{grown / n:.1f} MiB a client")
    for s in held:
        s.close()


def gate_held(service, a):
    large = service.large_spine("did:key:bench-gate-held", unsigned=True)
    line = json.dumps(request("spine.get", {"spine_id": large})).encode() + b"\n"
    owner = "did:key:bench-gate-target"
    target = service.spine(owner)
    appends = [json.dumps(request("entry.append", {"spine_id": target, "committer": owner,
                                                   "entry_type": small_entry(k)}, k)).encode()
               + b"\n" for k in range(a.appends)]
    n = a.clients or 75
    flood = Flood(service, a, "gate-held", (lock_free_probes(service, target),), series=True,
                  timeout=a.probe_timeout)
    readers = []
    for _ in range(n):
        s = service.uds()
        s.sendall(line)
        readers.append(s)
    # The appends come as the answers near half the budget, where the gate
    # closes, unless --settle gives the seconds.
    began = time.monotonic()
    if a.settle is not None:
        time.sleep(a.settle)
    else:
        while time.monotonic() - began < 10 and (rss_kib(a.server_pid) - flood.peak.before
                                                 ) * 1024 < budget_bytes() * a.gate_share:
            time.sleep(0.01)
    grown = (rss_kib(a.server_pid) - flood.peak.before) / 1024
    writers, sent = [], []
    send_and_hold(service.tcp, appends, writers, sent)
    print(f"gate-held: {n} Unix-socket clients sent spine.get and read nothing; "
          f"{time.monotonic() - began:.1f} s later, the server's RSS {grown:.0f} MiB above "
          f"what it was, {len(appends)} TCP clients sent entry.append")
    time.sleep(a.hold)
    flood.end()
    evicted = count_closed(readers)
    got, closed = answered(writers)
    print(f"gate-held: {evicted} of {n} non-readers closed by the service; entry.append: "
          f"{len(sent)} sent, {got} with an answer, {closed} closed after {a.hold:.0f} s")
    for s in readers + writers:
        s.close()


def stream_answer(s):
    """Reads a newline answer as it comes: (results, bytes, whether it ended with its newline)."""
    size = results = 0
    tail = b""
    while not tail.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            return results, size, False
        joined = tail + chunk
        results += joined.count(b'"result"') - tail.count(b'"result"')
        size += len(chunk)
        tail = joined[-16:]
    return results, size, True


def http_answer(s):
    """Reads one HTTP answer: (status line, body bytes, whether the body came whole)."""
    got = bytearray()
    while b"\r\n\r\n" not in got:
        chunk = s.recv(1 << 20)
        if not chunk:
            return "", 0, False
        got += chunk
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    length = int(next((line.split(b":")[1] for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), b"0"))
    size = len(body)
    while size < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        size += len(chunk)
    return head.split(b"\r\n")[0].decode(), size, size >= length


def post(batch):
    return (f"POST / HTTP/1.1\r\nContent-Length: {len(batch)}\r\n\r\n").encode() + batch


def prompt_readers(service, a):
    spine = service.spine("did:key:bench-prompt")
    pad = (int(15.9 * (1 << 20)) // 1000) - len(json.dumps(request(
        "spine.status", {"spine_id": spine, "pad": ""}, 1000))) - 2
    batch = json.dumps([request("spine.status", {"spine_id": spine, "pad": "p" * pad}, k)
                        for k in range(1, 1001)]).encode() + b"\n"
    large = service.large_spine("did:key:bench-prompt-large", a.http_entries)
    gets = post(json.dumps([request("spine.get", {"spine_id": large}, k) for k in (1, 2)]).encode())
    print(f"prompt-readers: newline batch of {len(batch)} bytes, HTTP batch of 2 spine.get")
    results = {"newline": [], "http": []}

    def newline():
        s = service.tcp()
        s.sendall(batch)
        results["newline"].append(stream_answer(s))
        s.close()

    def http():
        s = service.tcp()
        s.sendall(gets)
        results["http"].append(http_answer(s))
        s.close()

    flood = Flood(service, a, "prompt-readers")
    threads = ([threading.Thread(target=newline) for _ in range(a.clients or 70)]
               + [threading.Thread(target=http) for _ in range(a.http_clients)])
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    flood.end()
    nl, ht = results["newline"], results["http"]
    print(f"prompt-readers: newline: {sum(r[2] and r[0] == 1000 for r in nl)} of {len(nl)} got "
          f"all 1,000 answers, {sum(not r[2] for r in nl)} closed; HTTP: "
          f"{sum(r[2] and r[0].endswith('200 OK') for r in ht)} of {len(ht)} got the whole answer "
          f"({max((r[1] for r in ht), default=0)} bytes), {sum(not r[2] for r in ht)} closed; "
          f"{took:.1f} s")


def evicted_http(service, a):
    large = service.large_spine("did:key:bench-evicted", a.evict_entries)
    one = post(json.dumps(request("spine.get", {"spine_id": large})).encode())
    s = service.tcp()
    s.sendall(one)
    size = http_answer(s)[1]
    s.close()
    n = a.clients or budget_bytes() // 2 // size
    target = service.spine("did:key:bench-evicted-target")
    before = service.call("spine.status", {"spine_id": target})["entry_count"]
    members = []
    for k in range(7):
        members += [request("spine.get", {"spine_id": large}, 2 * k),
                    request("entry.append", {"spine_id": target, "entry_type": small_entry(k)},
                            2 * k + 1)]
    members += [request("entry.append", {"spine_id": target, "entry_type": small_entry(k)}, 100 + k)
                for k in range(900)]
    flood = Flood(service, a, "evicted-http")
    held = []
    for _ in range(n):
        s = service.tcp()
        s.sendall(one)
        held.append(s)
    time.sleep(a.settle)
    last = service.tcp()
    last.sendall(post(json.dumps(members).encode()))
    time.sleep(a.hold)
    flood.end()
    closed_last = count_closed([last])
    closed = count_closed(held)
    stored = service.call("spine.status", {"spine_id": target})["entry_count"] - before
    print(f"evicted-http: {n} connections left a {size}-byte answer unread, {closed} of them "
          f"closed by the service; the batch of 7 spine.get and 907 entry.append: "
          f"{'closed' if closed_last else 'still open'}, {stored} of its appends stored")
    for s in held + [last]:
        s.close()


def many_unread(service, a):
    if a.binrpc:
        spine = service.large_spine("did:key:bench-unread", a.binrpc_entries)
        frame = binrpc_frame(1, "GetSpine", {"spine_id": spine})
        s = service.uds(service.binrpc_unix)
        s.sendall(frame)
        print(f"many-unread: one GetSpine answer is "
              f"{struct.unpack('>I', s.recv(4, socket.MSG_WAITALL))[0]} bytes")
        s.close()
        hold_unread(service, a, a.clients or 500, lambda: service.uds(service.binrpc_unix),
                    frame, "many-unread, binary RPC")
        return
    spine = service.large_spine("did:key:bench-unread")
    line = json.dumps(request("spine.get", {"spine_id": spine})).encode() + b"\n"
    s = service.tcp()
    s.sendall(line)
    print(f"many-unread: one spine.get answer is {len(read_line(s))} bytes")
    s.close()
    hold_unread(service, a, a.clients or 1000, service.tcp, line, "many-unread, newline TCP")


SCENARIOS = {"http-batch": http_batch, "binrpc": binrpc, "jsonrpc": jsonrpc, "tricklers": tricklers,
             "proofs": proofs, "held-parsed": held_parsed, "prompt-readers": prompt_readers,
             "evicted-http": evicted_http, "many-unread": many_unread, "binrpc-held": binrpc_held,
             "gate-held": gate_held}


def main():
    sys.stdout.reconfigure(line_buffering=True)  # a long run shows its progress

    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=list(SCENARIOS))
    p.add_argument("--unix", required=True)
    p.add_argument("--binrpc-unix", required=True)
    p.add_argument("--tcp", required=True, help="HOST:PORT of the JSON-RPC listener")
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--parallel", type=int, default=4, help="http-batch: POSTs at once")
    p.add_argument("--hold", type=float,
                   help="seconds the flood is held (20; held-parsed and binrpc-held: 60, as "
                        "appends wait 10 s on the signing provider; gate-held: 30 after the "
                        "appends)")
    p.add_argument("--tricklers", type=int, default=1000)
    p.add_argument("--clients", type=int,
                   help="the flood's main clients (default: the scenario's, see above)")
    p.add_argument("--entries", type=int, help="proofs: the spine's entries (60,000; 300,000 deep)")
    p.add_argument("--deep", action="store_true", help="proofs: answers past the frame limit")
    p.add_argument("--requests", type=int, default=100,
                   help="proofs: requests per client; held-parsed: queued appends per client")
    p.add_argument("--batch", type=int, default=10_000, help="proofs: entries per append_batch")
    p.add_argument("--setup-connections", type=int, default=4, help="proofs: connections filling")
    p.add_argument("--read-after", type=float, default=60,
                   help="proofs: seconds the clients read after the flood")
    p.add_argument("--silent-signer", action="store_true",
                   help="held-parsed: the service's signing provider never answers (binrpc-held "
                        "and gate-held need it)")
    p.add_argument("--appends", type=int, default=45,
                   help="gate-held: TCP clients each sending a small entry.append")
    p.add_argument("--probe-timeout", type=float, default=10,
                   help="gate-held: seconds a probe waits for its answer")
    p.add_argument("--http-clients", type=int, default=50, help="prompt-readers: HTTP clients")
    p.add_argument("--http-entries", type=int, default=19,
                   help="prompt-readers: 400 KiB entries of the spine read twice by each HTTP batch")
    p.add_argument("--evict-entries", type=int, default=13,
                   help="evicted-http: 400 KiB entries of the spine each connection leaves unread")
    p.add_argument("--settle", type=float,
                   help="evicted-http: seconds before the last connection posts (5); "
                        "gate-held: before the appends are sent (default: see --gate-share)")
    p.add_argument("--gate-share", type=float, default=0.46,
                   help="gate-held: the share of the budget the server's RSS grows by before "
                        "the appends are sent (at most 10 s)")
    p.add_argument("--binrpc", action="store_true", help="many-unread: binary-RPC GetSpine")
    p.add_argument("--binrpc-entries", type=int, default=19,
                   help="many-unread --binrpc: 400 KiB entries of the spine")
    a = p.parse_args()
    if a.scenario in ("binrpc-held", "gate-held") and not a.silent_signer:
        p.error(f"{a.scenario} needs --silent-signer (appends must wait on the signing provider)")
    if a.settle is None and a.scenario == "evicted-http":
        a.settle = 5
    if a.hold is None:
        a.hold = {"held-parsed": 60, "binrpc-held": 60, "gate-held": 30}.get(a.scenario, 20)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    service = Service(a)
    print(f"memory budget {budget_bytes() >> 20} MiB (1 GiB, or a quarter of memory)")
    SCENARIOS[a.scenario](service, a)


if __name__ == "__main__":
    main()
