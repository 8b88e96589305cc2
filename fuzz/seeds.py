#!/usr/bin/env python3
"""Seeds for the fuzz targets that take no fixture file as it is.

seeds.py write FIXTURES CORPUS  -- each small index with its table, in the
    write target's form: a byte naming the format, the table's length in 4
    bytes (little-endian), the table, the index.
seeds.py expr FIXTURES CORPUS   -- every key and FOR expression of the
    fixture manifests, each behind a zero byte (the default dialect).
"""
import hashlib
import json
import os
import sys

FORMATS = {"cdx": 0, "ndx": 1, "mdx": 2, "ntx": 3}
MAX_TABLE = 32768
MAX_INPUT = 256 * 1024


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def pairs(fixtures):
    """(index, table, key expressions, FOR expressions) of every manifest."""
    real = os.path.join(fixtures, "real")
    for f in load(os.path.join(real, "manifest.json")).get("files", []):
        tables = [c["path"] for c in f.get("companions", []) if c["path"].lower().endswith(".dbf")]
        tags = f.get("tags", [])
        yield (os.path.join(real, f["path"]), os.path.join(real, tables[0]) if tables else None,
               [t.get("key_expr", "") for t in tags], [t.get("for_expr", "") for t in tags])
    peer = os.path.join(fixtures, "peer")
    for name in ("manifest.json", "manifest-ndx-mdx.json"):
        m = load(os.path.join(peer, name))
        for f in m.get("indexes", []) + m.get("files", []):
            tags = f.get("tags", [])
            yield (os.path.join(peer, f["file"]), os.path.join(peer, f["table"]) if f.get("table") else None,
                   [t.get("key", t.get("key_expr", "")) for t in tags],
                   [t.get("for", t.get("for_expr", "")) for t in tags])


def put(corpus, data):
    with open(os.path.join(corpus, hashlib.sha1(data).hexdigest()), "wb") as out:
        out.write(data)


def main():
    target, fixtures, corpus = sys.argv[1:4]
    os.makedirs(corpus, exist_ok=True)
    for index, table, keys, fors in pairs(fixtures):
        if target == "expr":
            for text in keys + fors:
                if text:
                    put(corpus, b"\0" + text.encode("latin-1", "replace"))
            continue
        ext = os.path.splitext(index)[1][1:].lower()
        if ext not in FORMATS or not table or not os.path.exists(index) or not os.path.exists(table):
            continue
        t = open(table, "rb").read()
        i = open(index, "rb").read()
        if len(t) > MAX_TABLE or 5 + len(t) + len(i) > MAX_INPUT:
            continue
        put(corpus, bytes([FORMATS[ext]]) + len(t).to_bytes(4, "little") + t + i)


if __name__ == "__main__":
    main()
