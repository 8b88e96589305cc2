"""Read xBase tables in the order of their indexes (.cdx, .mdx, .ndx, .ntx).

    import keyscope

    with keyscope.Table("customer.dbf") as table:
        for row in table.order("NAME").range("M", "N"):
            print(row["NAME"], row["CITY"])

    index = keyscope.Index("customer.cdx", table="customer.dbf")
    for tag in index.tags:
        print(tag.name, tag.key, tag.for_)
    print(index.tags[0].seek("Novak"))      # a record number, or None

Tables and indexes are opened read-only; only reindex() writes. Engine
failures raise keyscope.Error, whose code, subcode and name are the engine's
("Ordix Error CODE, SubCode SUBCODE, NAME"); nothing ends the interpreter.
"""

import codecs
import datetime as _dt
import os as _os
import stat as _stat
import decimal as _decimal
from collections import namedtuple as _namedtuple

from . import _keyscope

__all__ = ["Error", "Field", "Table", "Order", "Index", "Tag", "reindex", "sync"]


class Error(Exception):
    """An engine failure or a request the engine cannot serve.

    code, subcode and name are the engine's report (code 0 for a request
    refused before the engine read anything: an unknown tag, a bound of the
    wrong type); str(error) is the whole line.
    """

    def __init__(self, message, code=0, subcode=0, name=""):
        super().__init__(message)
        self.code = code
        self.subcode = subcode
        self.name = name


_keyscope._set_error_type(Error)

Field = _namedtuple("Field", "name type length decimals nullable")
Field.__doc__ = "A field of a table: name, type letter, length, decimals, may be null."

_DELETED = {"include": 0, "skip": 1, "only": 2}
_SETTINGS = ("dialect", "date", "century", "epoch", "decimals", "exact")


def _regular(path):
    """path as str; a name that exists but is no regular file (a directory,
    a FIFO, whose open would wait for a writer) is refused."""
    path = _os.fspath(path)
    try:
        mode = _os.stat(path).st_mode
    except OSError:
        return path  # missing: the engine reports it
    if not _stat.S_ISREG(mode):
        raise Error("%s: not a regular file" % path, 0, 0, path)
    return path


def _codec(codepage):
    if codepage == 28591:
        return "latin-1"
    return "cp%d" % codepage


def _bound(kind, value, tag):
    """A Python value as the text the engine takes for a key of kind."""
    if value is None:
        return None
    if kind == "text":
        if isinstance(value, str):
            return value
    elif kind == "number":
        if isinstance(value, (int, float, _decimal.Decimal)) and not isinstance(value, bool):
            return str(value)
    elif kind == "date":
        if isinstance(value, _dt.date) and not isinstance(value, _dt.datetime):
            return value.isoformat()
        if isinstance(value, str):
            return value
    raise Error("%r does not match the %s key of tag %s" % (value, kind, tag), 0, 0, str(value))


class Order:
    """The records of a table in the order of one tag.

    Iterating gives every record the tag holds (a FOR tag holds only those
    its condition admits), as dicts, in the tag's order.
    """

    def __init__(self, table, native):
        self._table = table
        self._native = native

    name = property(lambda self: self._native.name, doc="The tag's name.")
    key = property(lambda self: self._native.key, doc="The key expression.")
    for_ = property(lambda self: self._native.for_, doc="The FOR expression ('' for none).")
    kind = property(lambda self: self._native.kind,
                    doc="The key's kind: 'text', 'number', 'date' or 'bytes'.")
    descending = property(lambda self: self._native.descending, doc="Keys from high to low.")

    def __iter__(self):
        return self._native.walk(None, None)

    def range(self, lo=None, hi=None, reverse=False):
        """The records whose keys lie from lo to hi (both inclusive; None is
        open), in the tag's order (against it with reverse). Bounds take the
        key's type: str for character keys, where a bound matches every key
        that begins with it; int, float or Decimal for numbers;
        datetime.date (or 'YYYY-MM-DD') for dates."""
        return self._native.walk(_bound(self.kind, lo, self.name),
                                 _bound(self.kind, hi, self.name), reverse)

    def seek(self, value):
        """The first record (in the tag's order) whose key is value (a
        character key: begins with value), or None."""
        bound = _bound(self.kind, value, self.name)
        return next(iter(self._native.walk(bound, bound)), None)


class Table:
    """A .dbf table, opened read-only.

    Iterating gives its records in file order as dicts (field name to
    value): str for character and text memo fields, int for integers,
    float (or decimal.Decimal with decimal=True) for other numbers,
    datetime.date, datetime.datetime, bool, bytes for binary fields and
    None for empty dates, blank numbers and logicals, and null fields.

    encoding: a Python codec for the character fields (default: the code
    page the table's header names). memo: read memo fields from the .FPT or
    .DBT (else None). deleted: 'include' (default), 'skip' or 'only' the
    records marked deleted. deleted_key, recno_key: names of extra dict
    entries that hold the deleted mark and the record number.
    """

    def __init__(self, path, encoding=None, memo=True, decimal=False, deleted="include",
                 deleted_key=None, recno_key=None):
        if deleted not in _DELETED:
            raise ValueError("deleted must be 'include', 'skip' or 'only'")
        if encoding is not None:
            encoding = codecs.lookup(encoding).name
        self._args = (str(path), memo, decimal, _DELETED[deleted], deleted_key, recno_key)
        native = _keyscope._Table(str(path), encoding, memo, decimal, _DELETED[deleted],
                                  deleted_key, recno_key)
        if encoding is None:
            # A code page the engine does not decode goes through Python's codec.
            named = native.mark_codepage()
            if named and named != native.codepage():
                try:
                    encoding = codecs.lookup(_codec(named)).name
                except LookupError:
                    encoding = None
                if encoding is not None:
                    native.close()
                    native = _keyscope._Table(str(path), encoding, memo, decimal,
                                              _DELETED[deleted], deleted_key, recno_key)
        self._native = native
        self.encoding = encoding or codecs.lookup(_codec(native.codepage())).name
        self.fields = [Field(*f) for f in native.fields()]
        self.field_names = [f.name for f in self.fields]

    @property
    def path(self):
        return self._native.path()

    @property
    def production_index(self):
        """The production index's path (TABLE.CDX or .MDX), or None."""
        return self._native.production_index() or None

    def __len__(self):
        """The number of records in the header, deleted ones included."""
        return self._native.count()

    def __iter__(self):
        return self._native.rows()

    def read(self, recno):
        """Record recno (from 1) as a dict."""
        return self._native.read(recno)

    def order(self, name=None, index=None):
        """The order of tag name in index (a file name), or in the
        production index when index is None; name may be left out for an
        index file of one order (.ntx, .ndx)."""
        return Order(self, self._native.order(name or "", "" if index is None else _regular(index)))

    def close(self):
        self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _settings(settings):
    """The SET settings of an index file, checked, as the engine takes them."""
    unknown = set(settings) - set(_SETTINGS)
    if unknown:
        raise TypeError("unknown setting %s (known: %s)" %
                        (", ".join(sorted(unknown)), ", ".join(_SETTINGS)))
    given = dict(settings)
    dialect = given.get("dialect")
    if dialect is not None and not (isinstance(dialect, str) and _keyscope._dialect_known(dialect)):
        raise ValueError("dialect must be 'foxpro', 'clipper' or 'dbase'")
    if "date" in given:
        date = given["date"]
        if not (isinstance(date, str) and _keyscope._date_known(date)):
            raise ValueError("date must be one of " + ", ".join(_keyscope._date_forms()))
    for name in ("century", "exact"):
        if name in given:
            given[name] = bool(given[name])
    if "epoch" in given and not 100 <= int(given["epoch"]) <= 9999:
        raise ValueError("epoch must be from 100 to 9999")
    if "decimals" in given and not 0 <= int(given["decimals"]) <= 15:
        raise ValueError("decimals must be from 0 to 15")
    return given


class Tag:
    """One tag (order) of an index file with its definition."""

    def __init__(self, native):
        self._native = native

    name = property(lambda self: self._native.name)
    key = property(lambda self: self._native.key, doc="The key expression.")
    for_ = property(lambda self: self._native.for_, doc="The FOR expression ('' for none).")
    key_length = property(lambda self: self._native.key_length)
    key_type = property(lambda self: self._native.key_type,
                        doc="'C', 'N', 'D', ... as the engine reads it; '?' when unknown.")
    kind = property(lambda self: self._native.kind,
                    doc="The key's kind: 'text', 'number', 'date' or 'bytes'.")
    unique = property(lambda self: self._native.unique)
    descending = property(lambda self: self._native.descending)

    def __repr__(self):
        return "Tag(%r, key=%r, for_=%r)" % (self.name, self.key, self.for_)

    def entries(self, reverse=False, start=None):
        """(recno, key) of each entry, lazily, in the tag's order (from the
        last with reverse), beginning at the first key not before start."""
        return self._native.walk(reverse, _bound(self.kind, start, self.name))

    def seek(self, value):
        """The record number of the first entry whose key is value (a
        character key: begins with it), or None."""
        return self._native.seek(_bound(self.kind, value, self.name))

    def check(self):
        """The tag's findings (damage) as a list of str."""
        return self._native.check()["findings"]


class Index:
    """An index file (.cdx, .mdx, .ndx, .ntx; the format from the
    extension), opened read-only; table names its .dbf (key types, checks
    against the records). settings: dialect ('foxpro', 'clipper',
    'dbase'), date ('american', 'ansi', 'british', ...), century, epoch,
    decimals, exact, as the xBase SET commands; they hold for this file
    alone."""

    def __init__(self, path, table=None, **settings):
        self._native = _keyscope._Index(_regular(path), "" if table is None else _regular(table),
                                        False, False, _settings(settings))
        self.tags = [Tag(t) for t in self._native.tags()]
        self.format = self._native.format()
        self.warnings = self._native.warnings()

    @property
    def path(self):
        return self._native.path()

    def tag(self, name):
        """The tag named name (letter case ignored)."""
        for t in self.tags:
            if t.name.upper() == name.upper():
                return t
        raise Error("%s: no tag %s" % (self.path, name), 0, 0, name)

    def check(self):
        """Every tag's findings (damage), as a list of str; empty when sound."""
        findings = []
        for t in self.tags:
            findings.extend(t.check())
        return findings

    def close(self):
        self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def sync(path, table, dry_run=False, **settings):
    """Brings every tag of index file path up to date with table in place,
    as `keyscope sync` does: entries whose record no longer has that key
    are deleted, missing ones inserted, under the index's write lock; the
    file is never replaced. Returns a dict a tag: name, deleted, inserted,
    untouched (why a tag whose expression cannot be evaluated was left, or
    None). dry_run: report what would change and write nothing. The index
    and the table are opened shared, as `keyscope sync` opens them, so that
    it runs while an application has them open."""
    native = _keyscope._Index(_regular(path), _regular(table), not dry_run, not dry_run,
                              _settings(settings))
    try:
        return native.sync(not dry_run)
    finally:
        native.close()


def reindex(path, table, **settings):
    """Rebuilds every tag of index file path from table; the new file takes
    the old one's place only when complete."""
    native = _keyscope._Index(_regular(path), _regular(table), True, False, _settings(settings))
    try:
        native.rebuild()
    finally:
        native.close()
