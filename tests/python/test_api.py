# The Python package on the bundled samples and on damaged copies: tables,
# orders and ranges, index files and their tags, and errors that leave the
# interpreter running and the rows read so far intact.
import datetime
import os
import shutil
import struct
import subprocess

import pytest

import keyscope
from conftest import FIXTURES, SAMPLES

DBF = SAMPLES / "sample.dbf"
CDX = SAMPLES / "sample.cdx"
pytestmark = pytest.mark.skipif(not DBF.is_file(), reason="no samples")


def test_table_rows_in_file_order():
    with keyscope.Table(DBF, recno_key="_recno") as t:
        rows = list(t)
        assert len(t) == len(rows) > 0
        assert t.field_names == ["NAME", "CITY", "AMOUNT", "BORN"]
        assert [r["_recno"] for r in rows] == list(range(1, len(t) + 1))
        assert t.read(3) == rows[2]
        assert all(isinstance(r["BORN"], (datetime.date, type(None))) for r in rows)
    with pytest.raises(keyscope.Error, match="closed"):
        list(t)


def test_order_range_and_seek():
    t = keyscope.Table(DBF, recno_key="_recno")
    by_name = t.order("NAME", index=CDX)
    names = [r["NAME"] for r in by_name]
    assert names == sorted(names, key=lambda s: s.encode("cp1252"))
    assert [r["NAME"] for r in by_name.range("M", "N")] == [n for n in names if "M" <= n[:1] <= "N"]
    assert by_name.seek("Novak")["NAME"].startswith("Novak")
    assert by_name.seek("Zzz") is None
    # A FOR tag holds only its records; a descending one runs high to low.
    removed = t.order("REMOVED", index=CDX)
    assert [r["_recno"] for r in removed] == [r for r, _ in keyscope.Index(CDX, table=DBF)
                                              .tag("REMOVED").entries()]
    amounts = [r["AMOUNT"] for r in t.order("AMOUNT", index=CDX)]
    assert amounts == sorted(amounts, reverse=True)
    some = [r["AMOUNT"] for r in t.order("AMOUNT", index=CDX).range(0, 3200)]
    assert some == [a for a in amounts if 0 <= a <= 3200]
    born = t.order("BORN", index=CDX).range(datetime.date(1960, 1, 1), "1990-12-31")
    assert all(datetime.date(1960, 1, 1) <= r["BORN"] <= datetime.date(1990, 12, 31) for r in born)


@pytest.mark.parametrize("tag,lo", [("AMOUNT", "abc"), ("BORN", 19600101), ("NAME", 5),
                                    ("BORN", "1960-13-45")])
def test_a_bound_of_another_type_is_an_error(tag, lo):
    order = keyscope.Table(DBF).order(tag, index=CDX)
    with pytest.raises(keyscope.Error) as e:
        list(order.range(lo, None))
    assert e.value.code == 0


def test_unknown_tag_and_missing_files():
    t = keyscope.Table(DBF)
    with pytest.raises(keyscope.Error, match="no tag NOSUCH"):
        t.order("NOSUCH", index=CDX)
    with pytest.raises(keyscope.Error) as e:
        keyscope.Table(SAMPLES / "missing.dbf")
    assert (e.value.code, e.value.subcode) == (2, 1107)
    with pytest.raises(keyscope.Error, match="not a regular file"):
        keyscope.Table(SAMPLES)
    with pytest.raises(keyscope.Error, match="not a regular file"):
        keyscope.Index(SAMPLES)


def test_index_tags_entries_and_seek():
    with keyscope.Index(CDX, table=DBF) as index:
        assert [t.name for t in index.tags] == ["AMOUNT", "BORN", "CITYNAME", "NAME", "REMOVED"]
        name = index.tag("name")
        assert (name.key, name.for_, name.kind) == ("NAME", "", "text")
        assert index.tag("REMOVED").for_ == "DELETED()"
        entries = name.entries()
        first = next(entries)
        rest = list(entries)
        assert [first] + rest == list(name.entries())
        assert list(name.entries(reverse=True)) == ([first] + rest)[::-1]
        assert [r for r, _ in name.entries(start="N")] == [r for r, k in [first] + rest if k >= "N"]
        assert name.seek("Novak") == next(r for r, k in rest if k.startswith("Novak"))
        assert name.seek("Zzz") is None
        assert index.check() == []
        assert index.tag("AMOUNT").kind == "number"


def test_reindex_keeps_the_order(tmp_path):
    shutil.copy(DBF, tmp_path / "t.dbf")
    shutil.copy(CDX, tmp_path / "t.cdx")
    before = {t.name: list(t.entries()) for t in keyscope.Index(tmp_path / "t.cdx",
                                                                   table=tmp_path / "t.dbf").tags}
    keyscope.reindex(tmp_path / "t.cdx", tmp_path / "t.dbf", dialect="foxpro")
    after = {t.name: list(t.entries()) for t in keyscope.Index(tmp_path / "t.cdx",
                                                                  table=tmp_path / "t.dbf").tags}
    assert before == after
    with pytest.raises(TypeError):
        keyscope.Index(CDX, colour="blue")
    for bad in ({"date": "lunar"}, {"date": 2}, {"dialect": "cobol"}, {"dialect": 1}):
        with pytest.raises(ValueError):
            keyscope.Index(CDX, **bad)
    # The SET names as the command line takes them, letter case ignored.
    assert keyscope.Index(CDX, dialect="Clipper", date="YMD").tags
    british = keyscope.Index(CDX, table=DBF, date="british", century=True, exact=True)
    assert [t.name for t in british.tags] == list(before)


def test_sync_follows_a_record_written_by_another_library(tmp_path):
    shutil.copy(DBF, tmp_path / "t.dbf")
    shutil.copy(CDX, tmp_path / "t.cdx")
    data = bytearray((tmp_path / "t.dbf").read_bytes())
    header = int.from_bytes(data[8:10], "little")
    assert data[32:36] == b"NAME"  # the first field, right after the deleted mark
    data[header + 1:header + 21] = b"Zed, Zoe".ljust(20)
    (tmp_path / "t.dbf").write_bytes(bytes(data))
    planned = keyscope.sync(tmp_path / "t.cdx", tmp_path / "t.dbf", dry_run=True)
    name = next(t for t in planned if t["name"] == "NAME")
    assert (name["deleted"], name["inserted"], name["untouched"]) == (1, 1, None)
    assert (tmp_path / "t.cdx").read_bytes() == CDX.read_bytes()
    done = keyscope.sync(tmp_path / "t.cdx", tmp_path / "t.dbf")
    assert [(t["name"], t["deleted"], t["inserted"]) for t in done] == \
        [(t["name"], t["deleted"], t["inserted"]) for t in planned]
    index = keyscope.Index(tmp_path / "t.cdx", table=tmp_path / "t.dbf")
    assert index.check() == []
    assert index.tag("NAME").seek("Zed") == 1
    index.close()
    again = keyscope.sync(tmp_path / "t.cdx", tmp_path / "t.dbf", dry_run=True)
    assert all(t["deleted"] == 0 and t["inserted"] == 0 for t in again)


def test_sync_shares_the_files_that_an_application_has_open(tmp_path):
    """An application's shared opens (flock LOCK_SH, as Harbour takes them):
    sync changes the index in place beside them, a rebuild is refused."""
    import fcntl
    shutil.copy(DBF, tmp_path / "t.dbf")
    shutil.copy(CDX, tmp_path / "t.cdx")
    data = bytearray((tmp_path / "t.dbf").read_bytes())
    header = int.from_bytes(data[8:10], "little")
    data[header + 1:header + 21] = b"Zed, Zoe".ljust(20)
    (tmp_path / "t.dbf").write_bytes(bytes(data))
    with open(tmp_path / "t.dbf", "rb") as table, open(tmp_path / "t.cdx", "rb") as index:
        for f in (table, index):
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        done = keyscope.sync(tmp_path / "t.cdx", tmp_path / "t.dbf")
        assert next(t for t in done if t["name"] == "NAME")["inserted"] == 1
        with pytest.raises(keyscope.Error, match="Error 32, SubCode 1117"):  # in use
            keyscope.reindex(tmp_path / "t.cdx", tmp_path / "t.dbf")
    with keyscope.Index(tmp_path / "t.cdx", table=tmp_path / "t.dbf") as checked:
        assert checked.check() == []
        assert checked.tag("NAME").seek("Zed") == 1


def memo_table(tmp_path, pointers):
    """A FoxPro table of one memo field whose records point at the blocks
    given, with an FPT of 64-byte blocks holding one text at block 8."""
    dbf = tmp_path / "memo.dbf"
    header = struct.pack("<BBBBIHH20x", 0xF5, 124, 1, 1, len(pointers), 32 + 32 + 1, 11)
    field = struct.pack("<11sc4xBB14x", b"NOTE", b"M", 10, 0)
    records = b"".join(b" " + b"%10d" % p for p in pointers)
    dbf.write_bytes(header + field + b"\r" + records + b"\x1a")
    fpt = struct.pack(">I2xH504x", 9, 64) + struct.pack(">II", 1, 5) + b"hello".ljust(56, b"\0")
    (tmp_path / "memo.fpt").write_bytes(fpt)
    return dbf


def test_a_memo_outside_its_file_is_an_error_after_the_rows_before(tmp_path):
    dbf = memo_table(tmp_path, [8, 0, 9999])
    rows = iter(keyscope.Table(dbf))
    assert next(rows) == {"NOTE": "hello"}
    assert next(rows) == {"NOTE": ""}
    with pytest.raises(keyscope.Error) as e:
        next(rows)
    assert (e.value.code, e.value.subcode) == (1022, 2211)
    assert list(keyscope.Table(dbf, memo=False)) == [{"NOTE": None}] * 3


def damaged_copy(tmp_path):
    peer = FIXTURES / "peer"
    if not (peer / "a_nm_name.ntx").is_file():
        pytest.skip("no shared fixtures")
    shutil.copy(peer / "a_nmedium.dbf", tmp_path / "d.dbf")
    shutil.copy(peer / "a_nm_name.ntx", tmp_path / "d.ntx")
    full = [r for r, _ in keyscope.Index(tmp_path / "d.ntx", table=tmp_path / "d.dbf")
            .tags[0].entries()]
    with open(tmp_path / "d.ntx", "r+b") as f:
        f.seek(30 * 1024)
        f.write(b"\xff\x7f")  # a leaf's entry count far past the page
    return tmp_path / "d.dbf", tmp_path / "d.ntx", full


def test_a_damaged_page_met_while_streaming(tmp_path):
    dbf, ntx, full = damaged_copy(tmp_path)
    got = []
    with pytest.raises(keyscope.Error) as e:
        for row in keyscope.Table(dbf, recno_key="_recno").order(index=ntx):
            got.append(row["_recno"])
    assert e.value.code == 1020
    assert 0 < len(got) < len(full) and got == full[:len(got)]
    cli = os.environ.get("KEYSCOPE_CLI")
    if cli:
        r = subprocess.run([cli, "export", dbf, "--index", ntx, "--format", "csv"],
                           capture_output=True, timeout=60)
        assert r.returncode == 2 and b"Ordix Error 1020" in r.stderr
        lines = r.stdout.decode("utf-8").split("\r\n")
        assert lines[-1] == "" and len(lines) - 2 == len(got)  # header, complete rows
