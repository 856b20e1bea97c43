"""Independent MessagePack encoder for the canonical-form tests.

Reads a JSON file holding a list of value descriptions and prints, one line
per description, the hex of msgpack.packb(value, use_bin_type=True).

A description is plain JSON (null, booleans, integers, strings, arrays) or an
object with a single tag key:
  {"bin": "<hex>"}               bytes
  {"bin_rep": [byte, count]}     bytes: `byte` repeated `count` times
  {"str_rep": ["text", count]}   the text repeated `count` times
  {"uuid": "<hex, hyphens allowed>"}  the 16 bytes, as bytes
  {"hash": "<64 hex digits>"}    a list of 32 integers
  {"f64": number}                a float
  {"map": [[key, value], ...]}   a map, pairs in the given order
  {"sorted_map": [[key, value], ...]}  a map, pairs by UTF-8 byte order of the keys
  {"json": value}                a JSON value: objects by UTF-8 byte order of
                                 their keys, numbers keep their JSON kind
Run with Debian's /usr/bin/python3 (package python3-msgpack).
"""
import json
import sys

import msgpack


def by_key_bytes(pairs):
    return dict(sorted(pairs, key=lambda kv: kv[0].encode("utf-8")))


def json_value(v):
    if isinstance(v, dict):
        return by_key_bytes((k, json_value(x)) for k, x in v.items())
    if isinstance(v, list):
        return [json_value(x) for x in v]
    return v


def build(d):
    if isinstance(d, list):
        return [build(x) for x in d]
    if not isinstance(d, dict):
        return d
    if len(d) != 1:
        raise ValueError("a tagged description has exactly one key: %r" % (d,))
    tag, v = next(iter(d.items()))
    if tag == "bin":
        return bytes.fromhex(v)
    if tag == "bin_rep":
        return bytes([v[0]]) * v[1]
    if tag == "str_rep":
        return v[0] * v[1]
    if tag == "uuid":
        b = bytes.fromhex(v.replace("-", ""))
        assert len(b) == 16
        return b
    if tag == "hash":
        b = bytes.fromhex(v)
        assert len(b) == 32
        return list(b)
    if tag == "f64":
        return float(v)
    if tag == "map":
        return {k: build(x) for k, x in v}
    if tag == "sorted_map":
        return by_key_bytes((k, build(x)) for k, x in v)
    if tag == "json":
        return json_value(v)
    raise ValueError("unknown tag %r" % tag)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        # "-0" is a float in JSON values, as the ledger reads it.
        descriptions = json.load(f, parse_int=lambda s: -0.0 if s == "-0" else int(s))
    for d in descriptions:
        print(msgpack.packb(build(d), use_bin_type=True).hex())


if __name__ == "__main__":
    main()
