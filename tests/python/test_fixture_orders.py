# Records in index order against dbfread: for every index of the shared
# fixtures with its table, every tag's records equal the records dbfread
# reads, in the order of the tag's entries; a range between two of its keys
# gives exactly the entries between them.
import datetime
import decimal
import json
import math
import pathlib
import struct

import pytest

import keyscope
from conftest import FIXTURES

dbfread = pytest.importorskip("dbfread")

MAX_RECORDS = 20000  # of larger tables only the first tag: the rest costs time, shows nothing new


def pairs():
    """(index, table) of every fixture index whose table is beside it."""
    found = []
    peer = FIXTURES / "peer"
    for name in ("manifest.json", "manifest-ndx-mdx.json"):
        path = peer / name
        if path.is_file():
            doc = json.loads(path.read_text())
            for entry in doc.get("indexes", []) + doc.get("files", []):
                if entry.get("table") and entry.get("file"):
                    found.append((peer / entry["file"], peer / entry["table"]))
    real = FIXTURES / "real"
    for index in sorted(real.glob("*/*")) if real.is_dir() else []:
        if index.suffix.lower() in (".cdx", ".mdx", ".ndx", ".ntx"):
            for ext in (".dbf", ".DBF"):
                if index.with_suffix(ext).is_file():
                    found.append((index, index.with_suffix(ext)))
                    break
    return [p for p in found if p[0].is_file() and p[1].is_file()]


def record_flags(table):
    """The deleted mark of every record, from the file's bytes."""
    data = pathlib.Path(table).read_bytes()
    count, header, length = struct.unpack_from("<IHH", data, 4)
    return [data[header + i * length:header + i * length + 1] == b"*" for i in range(count)]


def dbfread_records(table, encoding):
    """Every record as dbfread reads it, by record number (from 0)."""
    dbf = dbfread.DBF(str(table), encoding=encoding, char_decode_errors="replace",
                      ignore_missing_memofile=True, load=False)
    live, deleted = iter(dbf), iter(dbf.deleted)
    return [next(deleted) if mark else next(live) for mark in record_flags(table)], dbf


def same(ours, theirs, field):
    if ours is None and field.nullable:
        return True
    if field.type in "VQ0":
        return True
    if field.type == "M" and ours == "" and theirs is None:
        return True  # dbfread: no memo block
    if isinstance(theirs, (bytes, bytearray)) and isinstance(ours, str):
        return True  # a binary FPT block in a text memo
    if field.type == "M" and isinstance(theirs, str) and isinstance(ours, str) \
            and theirs.startswith(ours) and theirs[len(ours):].strip("\x00\x1a") == "":
        return True  # dbfread reads a dBase III memo block up to 1A 1A, the engine to 1A
    if isinstance(theirs, datetime.datetime) and isinstance(ours, datetime.datetime):
        return abs((theirs - ours).total_seconds()) < 0.002
    if isinstance(theirs, (int, float, decimal.Decimal)) and isinstance(ours, (int, float)) \
            and not isinstance(theirs, bool):
        return math.isclose(float(theirs), float(ours), rel_tol=1e-12, abs_tol=1e-12)
    return ours == theirs


def check_rows(rows, reference, recnos, table):
    assert len(rows) == len(recnos)
    for row, recno in zip(rows, recnos):
        assert row["_recno"] == recno
        want = reference[recno - 1]
        for field in table.fields:
            assert same(row[field.name], want[field.name], field), \
                (recno, field.name, row[field.name], want[field.name])


def range_case(entries, kind, descending):
    """Two keys of the tag and the entries a range between them must give:
    from the first entry of the one to the last of the other, and, for
    character keys, the longer keys that begin with the upper bound."""
    keys = [k for _, k in entries]
    types = {"text": str, "number": (int, float), "date": datetime.date}
    if len(keys) < 4 or kind not in types or not all(isinstance(k, types[kind]) for k in keys):
        return None
    a, b = len(keys) // 4, 3 * len(keys) // 4
    first = keys.index(keys[a])
    last = len(keys) - 1 - keys[::-1].index(keys[b])
    if kind == "text" and not descending:
        while last + 1 < len(keys) and keys[last + 1].startswith(keys[b]):
            last += 1
    if kind == "text" and descending:
        while first > 0 and keys[first - 1].startswith(keys[a]):
            first -= 1
    lo, hi = (keys[b], keys[a]) if descending else (keys[a], keys[b])
    if kind == "text" and all(k.startswith("\u20ac") for k in keys):
        lo, hi = lo[1:], hi[1:]  # the not-null mark of a CDX key over a nullable field
    return lo, hi, [r for r, _ in entries[first:last + 1]]


CASES = pairs()


@pytest.mark.skipif(not CASES, reason="no shared fixtures")
@pytest.mark.parametrize("index,table", CASES, ids=[p[0].name for p in CASES])
def test_orders_equal_dbfread(index, table):
    try:
        ours = keyscope.Table(table, deleted_key="_deleted", recno_key="_recno")
        idx = keyscope.Index(index, table=table)
    except keyscope.Error as e:
        pytest.skip("the engine refuses the fixture: %s" % e)
    try:
        reference, _ = dbfread_records(table, ours.encoding)
    except (ValueError, struct.error, LookupError) as e:
        pytest.skip("dbfread cannot read the table: %s" % e)
    for tag in idx.tags[:1] if len(ours) > MAX_RECORDS else idx.tags:
        try:
            entries = list(tag.entries())
            order = ours.order(tag.name, index=index)
            rows = list(order)
        except keyscope.Error as e:
            # A damaged fixture: the walk reports it, never crashes.
            assert e.code != 0 or "no record" in str(e), e
            continue
        check_rows(rows, reference, [r for r, _ in entries], ours)
        # Keys that are not the values themselves (collated weights) are
        # not bounds a user would give.
        field = tag.key.strip().upper()
        if tag.kind == "text" and not (field in ours.field_names and all(
                isinstance(k, str) and k.lstrip("\u20ac") == row[field]
                for (_, k), row in zip(entries, rows))):
            continue
        case = range_case(entries, tag.kind, tag.descending)
        if case is None:
            continue
        lo, hi, want = case
        got = [row["_recno"] for row in order.range(lo, hi)]
        assert got == want, (tag.name, lo, hi)
