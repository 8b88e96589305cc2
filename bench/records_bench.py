#!/usr/bin/env python3
"""Records in index order against their peers, whole runs side by side:

  - the Python package: every record of a table in the order of a CDX tag, as dicts,
    against dbfread reading the same table in file order;
  - keyscope export --format csv in that order, against GDAL's ogr2ogr -f CSV
    converting the table in file order.

Usage: records_bench.py BUILD_DIR [RECORDS]   (default 1,000,000 records, or
KEYSCOPE_BENCH_RECORDS). The table (NAME C20, AMOUNT N12.2, BORN D8, random)
and its index are written once under BUILD_DIR/bench-data. Each run is timed
three times; the best counts.
"""
import datetime
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def write_table(path, records):
    rng = random.Random(4321)
    fields = [(b"NAME", b"C", 20, 0), (b"AMOUNT", b"N", 12, 2), (b"BORN", b"D", 8, 0)]
    length = 1 + sum(f[2] for f in fields)
    header = struct.pack("<BBBBIHH20x", 0x03, 126, 1, 1, records, 32 + 32 * len(fields) + 1, length)
    desc = b"".join(struct.pack("<11sc4xBB14x", n, t, l, d) for n, t, l, d in fields)
    day0 = datetime.date(1940, 1, 1).toordinal()
    letters = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    with open(path, "wb") as f:
        f.write(header + desc + b"\r")
        chunk = []
        for i in range(records):
            name = bytes(rng.choice(letters) for _ in range(4 + rng.randrange(14)))
            amount = b"%12.2f" % ((rng.randrange(20000000) - 10000000) / 100)
            born = datetime.date.fromordinal(day0 + rng.randrange(25000)).strftime("%Y%m%d")
            chunk.append(b" " + name.ljust(20) + amount + born.encode())
            if len(chunk) == 65536:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk) + b"\x1a")


def best(run, times=3):
    results = []
    for _ in range(times):
        start = time.perf_counter()
        count = run()
        results.append(time.perf_counter() - start)
    return min(results), count


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    records = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("KEYSCOPE_BENCH_RECORDS",
                                                                        1000000))
    sys.path.insert(0, str(build / "python"))
    import keyscope
    cli = build / "app" / "keyscope"
    data = build / "bench-data"
    data.mkdir(exist_ok=True)
    table = data / ("RECORDS%d.DBF" % records)
    index = table.with_suffix(".CDX")
    if not table.exists():
        write_table(table, records)
    if not index.exists():
        subprocess.run([cli, "index", table, index, "--tag", "NAME", "--key", "NAME", "--quiet"],
                       check=True)

    rows = []

    def ours():
        n = 0
        with keyscope.Table(table) as t:
            for _ in t.order("NAME", index=index):
                n += 1
        return n
    rows.append(("keyscope.Table.order(NAME), dicts", best(ours)))

    try:
        import dbfread

        def theirs():
            n = 0
            for _ in dbfread.DBF(str(table), load=False):
                n += 1
            return n
        rows.append(("dbfread.DBF, file order, dicts", best(theirs)))
    except ImportError:
        print("dbfread is not installed (python3-dbfread)")

    out = pathlib.Path(tempfile.mkdtemp())
    try:
        def export():
            subprocess.run([cli, "export", table, "--index", index, "--order", "NAME", "--format",
                            "csv", "--out", out / "keyscope.csv", "--force", "--quiet"], check=True)
            return records
        rows.append(("keyscope export --order NAME csv", best(export)))
        if shutil.which("ogr2ogr"):
            def ogr():
                target = out / "ogr.csv"
                if target.exists():
                    target.unlink()
                subprocess.run(["ogr2ogr", "-f", "CSV", target, table], check=True)
                return records
            rows.append(("ogr2ogr -f CSV, file order", best(ogr)))
        else:
            print("ogr2ogr is not installed (gdal-bin)")
    finally:
        shutil.rmtree(out)

    print("%d records (%s)" % (records, table))
    for name, (seconds, count) in rows:
        print("  %-40s %8.3f s  %9d records" % (name, seconds, count))
    times = dict((name, seconds) for name, (seconds, _) in rows)
    if "dbfread.DBF, file order, dicts" in times:
        print("  dbfread / keyscope (Python):  %.1fx" % (times["dbfread.DBF, file order, dicts"] /
                                                      times["keyscope.Table.order(NAME), dicts"]))
    if "ogr2ogr -f CSV, file order" in times:
        print("  ogr2ogr / keyscope export:    %.1fx" % (times["ogr2ogr -f CSV, file order"] /
                                                      times["keyscope export --order NAME csv"]))


if __name__ == "__main__":
    main()
