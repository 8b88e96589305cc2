#!/usr/bin/env python3
"""Whole-table rebuilds against Harbour, whole processes side by side:

  - an 8-tag CDX (NAME, AMOUNT, DT, UPPER(NAME), DTOS(DT)+NAME,
    STR(AMOUNT,12,2), LEFT(NAME,5), -AMOUNT): `keyscope reindex FILE.CDX`
    against ../shared/peers/bin/hb-reindex (ordListRebuild);
  - the same 8 keys as 8 NTX files of the table: one `keyscope reindex` naming
    them all against hb-reindex over the 8 files;
  - a single-tag build (`keyscope index`, CDX tag NAME) against a program
    that only reads the table, sorts the NAME field with the record numbers
    and writes the pairs (read_sort_write, built with -DKEYSCOPE_BENCH=ON);
  - the files of `--jobs 1` and of the parallel run compared byte for byte.

Usage: reindex_bench.py BUILD_DIR [RECORDS] [DATA_DIR]   (default 1,000,000
records, or KEYSCOPE_BENCH_RECORDS; DATA_DIR default BUILD_DIR/bench-data).
The table (NAME C20, AMOUNT N12.2, DT D8, random) and its indexes are
written there and removed at the end. Each run is timed three times on a
fresh copy of the same files; the best counts. Peak memory (the child's
maximum resident set) is printed beside each keyscope time.
"""
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from records_bench import write_table  # noqa: E402

PEERS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "peers" / "bin"
KEYS = ["NAME", "AMOUNT", "BORN", "UPPER(NAME)", "DTOS(BORN)+NAME", "STR(AMOUNT,12,2)",
        "LEFT(NAME,5)", "-AMOUNT"]


def timed(argv, cwd, prepare, times=3):
    """Best wall time of argv over times runs, and the largest peak memory (KB)."""
    best, peak = None, 0
    for _ in range(times):
        prepare()
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: %s" % " ".join(map(str, argv)))
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, usage.ru_maxrss)
    return best, peak


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    records = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("KEYSCOPE_BENCH_RECORDS",
                                                                        1000000))
    data = pathlib.Path(sys.argv[3] if len(sys.argv) > 3 else build / "bench-data") / "reindex"
    cli = build / "app" / "keyscope"
    baseline = build / "bench" / "read_sort_write"
    hb = PEERS / "hb-reindex"
    shutil.rmtree(data, ignore_errors=True)
    work = data / "work"
    work.mkdir(parents=True)
    try:
        table = data / "T.DBF"
        write_table(table, records)
        cdx = data / "T.CDX"
        ntx = [data / ("N%d.NTX" % (i + 1)) for i in range(len(KEYS))]
        for i, key in enumerate(KEYS):
            subprocess.run([cli, "index", table, cdx, "--tag", "T%d" % (i + 1), "--key", key,
                            "--quiet"], check=True)
            subprocess.run([cli, "index", table, ntx[i], "--key", key, "--quiet"], check=True)

        def fresh(*files):
            def copy():
                for f in (table,) + files:
                    shutil.copyfile(f, work / f.name)
            return copy

        names = [f.name for f in ntx]
        rows = []
        print("%d records, %d processors" % (records, os.cpu_count()))
        for what, ours, peer, files in [
                ("8-tag CDX reindex", [cli, "reindex", "T.CDX", "--table", "T.DBF", "--quiet"],
                 [hb, "T.DBF", "CDX", "T.CDX"], (cdx,)),
                ("8 NTX files, one reindex", [cli, "reindex"] + names +
                 ["--table", "T.DBF", "--quiet"], [hb, "T.DBF", "NTX"] + names, tuple(ntx))]:
            k, kmem = timed(ours, work, fresh(*files))
            h, _ = timed(peer, work, fresh(*files)) if hb.exists() else (None, 0)
            rows.append((what, k, kmem, h))
        single = [cli, "index", "T.DBF", "X.CDX", "--tag", "NAME", "--key", "NAME", "--quiet"]
        k, kmem = timed(single, work, lambda: (work / "X.CDX").unlink(missing_ok=True))
        b, _ = (timed([baseline, "T.DBF", "NAME", "X.OUT"], work, fresh())
                if baseline.exists() else (None, 0))
        rows.append(("single tag (NAME) build", k, kmem, b))

        for what, k, kmem, other in rows:
            line = "%-28s keyscope %7.3f s %8d KB" % (what, k, kmem)
            if other:
                line += "   peer/baseline %7.3f s   ratio %.2f" % (other, k / other)
            print(line)

        # The same files whatever the number of jobs.
        same = True
        for files, argv in [((cdx,), ["reindex", "T.CDX", "--table", "T.DBF", "--quiet"]),
                            (tuple(ntx), ["reindex"] + names + ["--table", "T.DBF", "--quiet"])]:
            out = {}
            for jobs in ("1", "0"):
                fresh(*files)()
                subprocess.run([cli] + argv + ["--jobs", jobs], cwd=work, check=True)
                out[jobs] = [(work / f.name).read_bytes() for f in files]
            same = same and out["1"] == out["0"]
        print("files of --jobs 1 and of the parallel run %s" % ("identical" if same else "DIFFER"))
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
