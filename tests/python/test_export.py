# keyscope export, run as a program: SQLite databases whose indexes give the
# export's order, CSV and JSON lines, and the refusals.
import csv
import hashlib
import io
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess

import pytest

from conftest import FIXTURES, SAMPLES

CLI = os.environ.get("KEYSCOPE_CLI")
pytestmark = pytest.mark.skipif(not CLI, reason="KEYSCOPE_CLI names no program")


def export(*args, check=True):
    r = subprocess.run([CLI, "export", *map(str, args)], capture_output=True, timeout=120)
    if check:
        assert r.returncode == 0, r.stderr.decode()
    return r


def digest(*paths):
    return [hashlib.sha1(pathlib.Path(p).read_bytes()).hexdigest() for p in paths]


def vfp_memo_tables():
    real = FIXTURES / "real" / "cdx"
    if not real.is_dir():
        return []
    found = []
    for fpt in sorted(real.glob("*.fpt")):
        dbf, cdx = fpt.with_suffix(".dbf"), fpt.with_suffix(".cdx")
        if dbf.is_file() and cdx.is_file() and dbf.read_bytes()[0] in (0x30, 0x31, 0x32):
            found.append(dbf)
    return found


TABLES = vfp_memo_tables()


@pytest.mark.skipif(not TABLES, reason="no shared fixtures")
@pytest.mark.parametrize("table", TABLES, ids=[t.name for t in TABLES])
def test_sqlite_indexes_give_the_export_order(table, tmp_path):
    before = digest(table, table.with_suffix(".cdx"), table.with_suffix(".fpt"))
    db = tmp_path / "out.db"
    import keyscope
    try:
        tags = keyscope.Index(table.with_suffix(".cdx"), table=table).tags
    except keyscope.Error as e:
        pytest.skip("the engine refuses the index: %s" % e)
    export(table, "--format", "sqlite", "--out", db, "--index", table.with_suffix(".cdx"))
    assert digest(table, table.with_suffix(".cdx"), table.with_suffix(".fpt")) == before
    con = sqlite3.connect(db)
    name = table.stem
    (count,) = con.execute('SELECT count(*) FROM "%s"' % name.replace('"', '""')).fetchone()
    # One tag is the export's order; of several, none (file order).
    same_order = ["--index", table.with_suffix(".cdx")] if len(tags) == 1 else []
    rows = export(table, "--format", "jsonl", *same_order).stdout.decode().splitlines()
    assert count == len(rows)
    indexes = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index'").fetchall()
    if not indexes:
        pytest.skip("no tag maps onto SQL")
    for index, sql in indexes:
        tag = index[len(name) + 1:]
        columns = sql[sql.index("(", sql.index(" ON ")) + 1:sql.rindex(")")]
        got = [r for (r,) in con.execute('SELECT "_recno" FROM "%s" ORDER BY %s'
                                         % (name.replace('"', '""'), columns))]
        r = export(table, "--format", "jsonl", "--index", table.with_suffix(".cdx"), "--order",
                   tag, check=False)
        if r.returncode != 0 and b"Ordix Error 1021, SubCode 8111" in r.stderr:
            continue  # a bitmap tag holds no key order to walk
        assert r.returncode == 0, r.stderr
        out = r.stdout.decode().splitlines()
        if len(out) == count:  # a unique tag holds fewer
            assert got == [json.loads(line)["_recno"] for line in out], (tag, columns)
    con.close()
    if shutil.which("sqlite3"):
        r = subprocess.run(["sqlite3", str(db), "PRAGMA integrity_check"], capture_output=True,
                           timeout=60)
        assert r.stdout.strip() == b"ok"


def sample():
    dbf = SAMPLES / "sample.dbf"
    if not dbf.is_file():
        pytest.skip("no samples")
    return dbf


def test_csv_and_jsonl_hold_the_same_records():
    dbf = sample()
    text = export(dbf, "--format", "csv", "--index", dbf.with_suffix(".cdx"), "--order", "NAME").stdout.decode("utf-8")
    assert "\r\n" in text
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    lines = [json.loads(line) for line in
             export(dbf, "--format", "jsonl", "--index", dbf.with_suffix(".cdx"), "--order", "NAME").stdout.decode().splitlines()]
    assert [r["_recno"] for r in rows] == [str(j["_recno"]) for j in lines]
    assert list(rows[0])[-2:] == ["_recno", "_deleted"]
    for r, j in zip(rows, lines):
        for k, v in j.items():
            if v is None:
                assert r[k] == ""
            elif isinstance(v, bool):
                assert r[k] == ("T" if v else "F")
            elif isinstance(v, str):
                assert r[k] == v
            else:
                assert float(r[k]) == v
    names = [j["NAME"] for j in lines]
    assert names == sorted(names, key=lambda s: s.encode("cp1252"))


def test_ranges_and_filters():
    dbf = sample()
    lines = export(dbf, "--format", "jsonl", "--index", dbf.with_suffix(".cdx"), "--order", "NAME", "--from", "M", "--to", "N",
                   "--for", "RECNO() > 0").stdout.decode().splitlines()
    names = [json.loads(line)["NAME"] for line in lines]
    assert names and all("M" <= n[:1] <= "N" for n in names)
    everything = [json.loads(line)["NAME"] for line in
                  export(dbf, "--format", "jsonl", "--index", dbf.with_suffix(".cdx"), "--order", "NAME").stdout.decode().splitlines()]
    assert names == [n for n in everything if "M" <= n[:1] <= "N"]


@pytest.mark.parametrize("args,message", [
    (["--format", "sqlite"], b"needs --out"),
    (["--format", "xml"], b"--format must be"),
    (["--format", "csv", "--index", "CDX", "--order", "NOSUCH"], b"no tag NOSUCH"),
    (["--format", "csv", "--from", "A"], b"need an order"),
    (["--format", "csv", "--index", "CDX", "--order", "AMOUNT", "--from", "abc"],
     b"is not a number"),
    (["--format", "csv", "--index", "CDX", "--order", "BORN", "--to", "2020-13-45"],
     b"is not a date"),
    (["--format", "csv", "--deleted", "maybe"], b"--deleted must be"),
])
def test_bad_usage_is_status_2(args, message):
    dbf = sample()
    args = [str(dbf.with_suffix(".cdx")) if a == "CDX" else a for a in args]
    r = export(dbf, *args, check=False)
    assert r.returncode == 2
    assert message in r.stderr
    assert r.stdout == b""


def test_an_existing_output_needs_force(tmp_path):
    dbf = sample()
    out = tmp_path / "out.csv"
    out.write_text("keep")
    r = export(dbf, "--format", "csv", "--out", out, check=False)
    assert r.returncode == 2 and out.read_text() == "keep"
    export(dbf, "--format", "csv", "--out", out, "--force")
    assert out.read_text().startswith("NAME")
    r = export(dbf, "--format", "csv", "--out", dbf, "--force", check=False)
    assert r.returncode == 2 and b"names the table" in r.stderr
