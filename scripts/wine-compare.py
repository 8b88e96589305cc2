#!/usr/bin/env python3
"""Runs the Linux keyscope and the Windows keyscope.exe (under wine) on the
samples and on fixtures of the four formats, and compares what they print
(line endings aside, and absolute names: wine's Z:\\work\\x is /work/x) and
the bytes of the files they write. Then names only Windows takes: a drive
letter with backslashes, a file named in another case, and a name outside
ASCII.

    scripts/wine-compare.py build/app/keyscope build-win/app/keyscope.exe

Exit status 0 when everything agrees, 1 with the differences listed."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "..", "shared", "fixtures")

# (index, table) pairs, relative to the repository; missing fixtures are skipped.
CASES = [
    ("samples/sample.cdx", "samples/sample.dbf"),
    ("samples/sample.ntx", "samples/sample.dbf"),
    ("samples/sample.ndx", "samples/sample.dbf"),
    ("samples/sample.mdx", "samples/sample.dbf"),
    ("../shared/fixtures/expr/xa_cust.cdx", "../shared/fixtures/expr/xa_cust.dbf"),
    ("../shared/fixtures/expr/xa_cu_name.ntx", "../shared/fixtures/expr/xa_cust.dbf"),
    ("../shared/fixtures/peer/a_medium.cdx", "../shared/fixtures/peer/a_medium.dbf"),
    ("../shared/fixtures/peer/mdx_t2k.mdx", "../shared/fixtures/peer/mdx_t2k.dbf"),
    ("../shared/fixtures/peer/ndx_t2k_name.ndx", "../shared/fixtures/peer/ndx_t2k.dbf"),
    ("../shared/fixtures/peer/ndx_t2k_amount.ndx", "../shared/fixtures/peer/ndx_t2k.dbf"),
]


# Wine's drive Z: is the root of the Unix file system: an absolute Windows
# name there, plain or escaped in JSON, is the same Unix name.
WINE_NAME = re.compile(rb'Z:((?:\\\\|\\)[^\s"\'():,;]*)')


def unix_names(text):
    return WINE_NAME.sub(lambda m: m.group(1).replace(b"\\\\", b"/").replace(b"\\", b"/"), text)


def wine_name(path):
    """The absolute Windows name wine gives the Unix path."""
    return "Z:" + os.path.abspath(os.path.join(ROOT, path)).replace("/", "\\")


def run(cmd, stdin=b""):
    # UTF-8 arguments: wine reads them in the locale's character set.
    env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=120, cwd=ROOT, env=env)
    out, err = (unix_names(t.replace(b"\r\n", b"\n")) for t in (p.stdout, p.stderr))
    return p.returncode, out, err


def main():
    linux = [os.path.abspath(sys.argv[1])]
    windows = ["wine", os.path.abspath(sys.argv[2])]
    scratch = tempfile.mkdtemp(prefix="ks-wine-", dir=ROOT)
    rel = os.path.relpath(scratch, ROOT)
    problems, compared = [], 0

    os.makedirs(os.path.join(scratch, "linux"))
    os.makedirs(os.path.join(scratch, "win"))

    def same(args, stdin=b"", files=(), fresh=True, output_only=False):
        nonlocal compared
        results = []
        for prog, tag in ((linux, "linux"), (windows, "win")):
            for f in files if fresh else ():
                if os.path.exists(os.path.join(ROOT, f(tag))):
                    os.remove(os.path.join(ROOT, f(tag)))
            code, out, err = run(prog + [a(tag) if callable(a) else a for a in args], stdin)
            # Each program writes in its own directory.
            results.append((code, out.replace(f"/{tag}/".encode(), b"/*/"),
                            err.replace(f"/{tag}/".encode(), b"/*/")))
        compared += 1
        shown = " ".join(a("win") if callable(a) else a for a in args)
        if output_only:
            results = [r[:2] for r in results]
        if results[0] != results[1]:
            problems.append(f"differs: {shown}\n  linux: {results[0]}\n  win:   {results[1]}")
        for f in files:
            a, b = (os.path.join(ROOT, f(t)) for t in ("linux", "win"))
            if not (os.path.exists(a) and os.path.exists(b)):
                problems.append(f"not written: {shown}")
                continue
            with open(a, "rb") as fa, open(b, "rb") as fb:
                if fa.read() != fb.read():
                    problems.append(f"bytes differ: {shown}")
        return results[0]

    for index, table in CASES:
        if not os.path.exists(os.path.join(ROOT, index)):
            continue
        _, out, _ = same(["tags", index, "--json"])
        tags = json.loads(out)["tags"]
        same(["tags", index])
        same(["check", index, "--table", table])
        ext = os.path.splitext(index)[1]
        for t in tags[:2]:
            _, keys, _ = same(["keys", index, "--tag", t["name"], "--table", table, "--json"])
            entries = json.loads(keys).get("entries", []) if keys.strip() else []
            values = [e.get("key", "") for e in entries[:5]]
            values = [v for v in values if isinstance(v, str) and v.strip() and "\n" not in v]
            same(["seek", index, "--tag", t["name"], "--table", table, "-"],
                 stdin=("\n".join(values) + "\nZZZZ\n").encode())
            same(["eval", table, t["key"], "--record", "1", "--json"])
        # A new index and a rebuilt copy, written by both, byte for byte.
        key = tags[0]["key"]
        made = lambda tag, ext=ext: f"{rel}/{tag}/new{ext}"
        same(["index", table, made, "--key", key, "--tag", "NEWTAG"], files=[made])
        for tag in ("linux", "win"):
            shutil.copy(os.path.join(ROOT, index), os.path.join(scratch, tag, f"re{ext}"))
        copy = lambda tag, ext=ext: f"{rel}/{tag}/re{ext}"
        same(["reindex", copy, "--table", table], files=[copy], fresh=False)

    # Names as Windows users give them: a drive letter and backslashes (the
    # output then names the files as given, the same names to Unix).
    cdx, dbf = "samples/sample.cdx", "samples/sample.dbf"
    spelt = lambda path: lambda tag: wine_name(path) if tag == "win" else os.path.join(ROOT, path)
    same(["tags", spelt(cdx)])
    same(["check", spelt(cdx), "--table", spelt(dbf)])
    same(["keys", spelt(cdx), "--tag", "NAME", "--json", "--table", spelt(dbf)])
    # Another case (names compare without case there); the listing is the same.
    upper = lambda path: lambda tag: path.upper().replace("/", "\\") if tag == "win" else path
    same(["keys", upper(cdx), "--tag", "NAME", "--table", upper(dbf)], output_only=True)
    same(["seek", upper(cdx), "--tag", "NAME", "--table", upper(dbf), "Novak"], output_only=True)
    # A name outside ASCII, given and printed in UTF-8.
    for tag in ("linux", "win"):
        for ext in (".cdx", ".dbf"):
            shutil.copy(os.path.join(ROOT, "samples", "sample" + ext),
                        os.path.join(scratch, tag, "\u03a9mega" + ext))
    omega = lambda ext: lambda tag: f"{rel}/{tag}/\u03a9mega{ext}"
    same(["tags", omega(".cdx")])
    same(["check", omega(".cdx"), "--table", omega(".dbf")])

    shutil.rmtree(scratch)
    print(f"{compared} commands compared, {len(problems)} differences")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
