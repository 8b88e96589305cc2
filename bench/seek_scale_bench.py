#!/usr/bin/env python3
"""200,000 seeks at growing table sizes, against Harbour, whole runs side by side:
`keyscope seek INDEX -` against ../shared/peers/bin/hb-seekmany on the same CDX
tag and NTX file, built by keyscope over a random NAME C(20) field.

Usage: seek_scale_bench.py BUILD_DIR [RECORDS...]   (default 1000000 10000000).
Tables and indexes are written once under BUILD_DIR/bench-data (a 30M-record
table takes 1.2 GB, its NTX about 1 GB). Each run is timed three times; the
best counts. The answers of both programs must agree line for line.
"""
import os
import pathlib
import random
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from records_bench import write_table  # noqa: E402

SEEKS = 200000
PEERS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "peers" / "bin"


def best(argv, stdin_path, times=3):
    results = []
    output = b""
    for _ in range(times):
        with open(stdin_path, "rb") as stdin:
            start = time.perf_counter()
            output = subprocess.run(argv, stdin=stdin, stdout=subprocess.PIPE, check=True).stdout
            results.append(time.perf_counter() - start)
    return min(results), output


def sought(table, records, path):
    """Names of random records, one a line."""
    if path.exists():
        return
    rng = random.Random(99)
    with open(table, "rb") as f:
        header_length = int.from_bytes(f.read(12)[8:10], "little")
        names = []
        for _ in range(SEEKS):
            f.seek(header_length + rng.randrange(records) * 41 + 1)
            names.append(f.read(20).rstrip())
    path.write_bytes(b"\n".join(names) + b"\n")


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    sizes = [int(n) for n in sys.argv[2:]] or [1000000, 10000000]
    keyscope = build / "app" / "keyscope"
    peer = PEERS / "hb-seekmany"
    if not peer.exists():
        print("seek_scale_bench: no hb-seekmany in", PEERS, "- skipped")
        return
    data = build / "bench-data"
    data.mkdir(exist_ok=True)
    print(f"{'records':>10} {'format':>6} {'keyscope s':>11} {'harbour s':>10} {'ratio':>6}")
    for records in sizes:
        table = data / f"seek{records}.dbf"
        if not table.exists():
            write_table(table, records)
        values = data / f"seek{records}.txt"
        sought(table, records, values)
        for fmt, index, tag in (("CDX", data / f"seek{records}.cdx", ["--tag", "NAME"]),
                                ("NTX", data / f"seek{records}.ntx", [])):
            if not index.exists():
                subprocess.run([keyscope, "index", table, index, "--key", "NAME"] +
                               (["--tag", "NAME"] if tag else []), check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ours, ours_out = best([keyscope, "seek", index] + tag + ["-"], values)
            theirs, theirs_out = best([peer, table, index, fmt, values] + (["NAME"] if tag else []),
                                      os.devnull)
            if ours_out.split() != theirs_out.split():
                sys.exit(f"seek_scale_bench: answers differ on {index}")
            print(f"{records:>10} {fmt:>6} {ours:>11.3f} {theirs:>10.3f} {ours / theirs:>6.2f}")


if __name__ == "__main__":
    main()
