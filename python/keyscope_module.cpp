// The native part of the Python package keyscope: tables, orders, index
// files and their tags over the engine's front (keyscope.h, records.h).
// The package's __init__.py gives them their Python names and defaults.
#include <Python.h>
#include <datetime.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/engine_start.h"
#include "engine/api/setting_names.h"
#include "engine/base/settings.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"
#include "keyscope/keyscope.h"
#include "keyscope/records.h"

namespace py = pybind11;
namespace ks = keyscope::api;

namespace {

// Turns engine results into Python objects and engine failures into one Python exception type. The
// bound classes share a state object with the iterators they hand out, so a walk may outlive the
// object that began it; closing changes that shared state, and the next step of the walk raises.
// Table records take a direct route: Rows reads a record, tests its deleted mark and builds a dict
// through the C API, with null as the failure signal. Index entries go through pybind11, where
// Take and Check throw. Until the package calls _set_error_type, failures are raised as
// RuntimeError.
py::object g_errorType;  // keyscope.Error, set by the package

// Text the engine gives as UTF-8 (what is not UTF-8 shown as U+FFFD).
py::str Utf8(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// Text of an index file (expressions, tag names) through its code page.
py::str FileText(const std::string& s, int codepage) {
  // When DecodeText gives nothing, Latin-1 takes over: it maps each byte to the code point of the
  // same number (0xE9 to U+00E9), so it cannot fail on the content of the text.
  if (std::optional<std::string> utf8 = keyscope::DecodeText(s, codepage)) return Utf8(*utf8);
  PyObject* o = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// Raises keyscope.Error(message, code, subcode, name).
[[noreturn]] void Raise(const ks::Error& e) {
  // RuntimeError stands in while no type is set; it accepts the same four arguments.
  py::object type =
      g_errorType ? g_errorType : py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  py::object error = type(Utf8(e.Line), e.Code, e.SubCode, Utf8(e.Name));
  // PyErr_SetObject takes its own references, and error_already_set then moves the pending error
  // into the C++ exception. pybind11 puts it back at the edge of a bound call; Rows and RowsNext,
  // which pybind11 does not wrap, restore it themselves.
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

// Misuse found in this layer travels the same way as an engine failure, with both numbers 0, so
// Python callers have one type to catch.
[[noreturn]] void RaiseUsage(const std::string& name, const std::string& text) {
  Raise(ks::Error{0, 0, name, text});
}

// Takes only an rvalue, because the value is moved out of the result; this lets results that hold
// a unique_ptr pass through. A failure leaves by exception, so callers need no test.
template <class T>
T Take(ks::Result<T>&& r) {
  if (!r) Raise(r.GetError());
  return std::move(r).Value();
}

void Check(const ks::Result<void>& r) {
  if (!r) Raise(r.GetError());
}

// A new reference, or null with a Python error set.
PyObject* ValueObject(const ks::FieldValue& v, bool decimals, PyObject* decimalType,
                      const char* encoding) {
  // Plain pointers are used here, not pybind11 wrappers: the caller owns the reference returned
  // and must test for null.
  switch (v.Kind) {
    case ks::ValueKind::Null:
      Py_RETURN_NONE;
    case ks::ValueKind::Text:
      // An encoding goes with tables opened with Codepage -1, whose text is still the stored
      // bytes; without one the engine has already made UTF-8. The PyTable constructor sets both
      // together, and one without the other would garble the text. Bytes that do not decode become
      // U+FFFD instead of raising.
      if (encoding != nullptr)
        return PyUnicode_Decode(v.Text.data(), static_cast<Py_ssize_t>(v.Text.size()), encoding,
                                "replace");
      return PyUnicode_DecodeUTF8(v.Text.data(), static_cast<Py_ssize_t>(v.Text.size()), "replace");
    case ks::ValueKind::Bytes:
      return PyBytes_FromStringAndSize(v.Text.data(), static_cast<Py_ssize_t>(v.Text.size()));
    case ks::ValueKind::Integer:
      return PyLong_FromLongLong(v.Integer);
    case ks::ValueKind::Decimal:
      if (decimals)
        return PyObject_CallFunction(decimalType, "s#", v.Text.data(),
                                     static_cast<Py_ssize_t>(v.Text.size()));
      // Without decimals the caller gets the float, so "-12.50" arrives as -12.5 and its written
      // scale is lost.
      return PyFloat_FromDouble(v.Float);
    case ks::ValueKind::Float:
      return PyFloat_FromDouble(v.Float);
    case ks::ValueKind::Date:
      // Python dates cover the years 1 to 9999 and raise outside them. Such a year becomes None,
      // so that one odd date does not end a walk.
      if (v.Year < 1 || v.Year > 9999) Py_RETURN_NONE;
      return PyDate_FromDate(v.Year, v.Month, v.Day);
    case ks::ValueKind::DateTime:
      if (v.Year < 1 || v.Year > 9999) Py_RETURN_NONE;
      // Python counts microseconds: 250 milliseconds become 250000.
      return PyDateTime_FromDateAndTime(v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second,
                                        v.Millisecond * 1000);
    case ks::ValueKind::Logical:
      return PyBool_FromLong(static_cast<long>(v.Integer));
  }
  Py_RETURN_NONE;
}

// What a table, its orders and their rows have in common, held by shared_ptr. Closing resets Table
// alone, so whoever still holds the state finds a null pointer there and can report the closed
// table.
struct TableState {
  std::unique_ptr<ks::Table> Table;
  // Runs parallel to Table::Fields() and so to Record::Values: Keys[i] names Values[i]. Dict
  // relies on this and does not compare the sizes.
  std::vector<py::object> Keys;  // field names as str, interned
  bool Decimals = false;
  // Empty when the engine decodes the text itself.
  std::optional<std::string> Encoding;  // a Python codec for the raw bytes
  py::object DecimalType;
  int Deleted = 0;  // 0 include, 1 skip, 2 only
  // Null when the caller asked for no such entry; Dict then leaves it out.
  py::object DeletedKey, RecNoKey;

  // Every use of the table from a bound method passes here, so a closed table raises instead of
  // being dereferenced.
  ks::Table& Get() {
    if (!Table) RaiseUsage("", "the table is closed");
    return *Table;
  }
  // The record as a dict: a new reference, or null with a Python error set.
  PyObject* Dict(const ks::Record& r) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    const char* encoding = Encoding ? Encoding->c_str() : nullptr;
    for (size_t i = 0; i < r.Values.size(); ++i) {
      PyObject* value = ValueObject(r.Values[i], Decimals, DecimalType.ptr(), encoding);
      // PyDict_SetItem takes a reference of its own and does not steal one, so the value is
      // released on success as well as on failure. It may be null here, hence Py_XDECREF.
      if (value == nullptr || PyDict_SetItem(d, Keys[i].ptr(), value) != 0) {
        Py_XDECREF(value);
        Py_DECREF(d);
        return nullptr;
      }
      Py_DECREF(value);
    }
    // Set after the fields, so a field of the same name is overwritten. Py_True and Py_False are
    // borrowed and need no release.
    if (DeletedKey && PyDict_SetItem(d, DeletedKey.ptr(), r.Deleted ? Py_True : Py_False) != 0) {
      Py_DECREF(d);
      return nullptr;
    }
    if (RecNoKey) {
      PyObject* n = PyLong_FromLong(r.RecNo);
      if (n == nullptr || PyDict_SetItem(d, RecNoKey.ptr(), n) != 0) {
        Py_XDECREF(n);
        Py_DECREF(d);
        return nullptr;
      }
      Py_DECREF(n);
    }
    return d;
  }
  // With 1 a marked record fails and an unmarked one passes; any other nonzero value works as 2
  // and passes marked records only.
  bool Wanted(const ks::Record& r) const {
    return Deleted == 0 || (Deleted == 1 ? !r.Deleted : r.Deleted);
  }
};

// The records of a table in file order, or of an order.
class Rows {
 public:
  // A null order means file order.
  Rows(std::shared_ptr<TableState> state, std::shared_ptr<ks::Order> order)
      : state_(std::move(state)), order_(std::move(order)) {}

  // The next record as a new reference; null at the end (no error set) or
  // with a Python error set.
  PyObject* Next() {
    // Tested on each step, before the order is touched, because the order reads its records
    // through this table and Close may have run between two steps.
    if (!state_->Table) return SetError(ks::Error{0, 0, "", "the table is closed"});
    ks::Table& table = *state_->Table;
    // Goes round again for each record that the deleted setting refuses, so one step may read many
    // records. record_ is reused from step to step.
    for (;;) {
      if (order_) {
        ks::Result<bool> got = order_->Next(record_);
        if (!got) return SetError(got.GetError());
        if (!got.Value()) return nullptr;
      } else {
        // Record numbers start at 1: with a count of 3, records 1, 2 and 3 are read and next_
        // stops at 4. Later calls end here again, since next_ no longer moves.
        if (next_ > table.Count()) return nullptr;
        // next_ moves on before the result is known, so a caller that goes on after an error gets
        // the following record and not the same failure again.
        ks::Result<void> read = table.Read(next_++, record_);
        if (!read) return SetError(read.GetError());
      }
      if (state_->Wanted(record_)) return state_->Dict(record_);
    }
  }

 private:
  // Builds the error through Raise, then puts it back as Python's pending error, since the
  // iterator protocol reports failure by null with an error set. It returns null so that Next can
  // return the call itself.
  static PyObject* SetError(const ks::Error& e) {
    try {
      Raise(e);
    } catch (py::error_already_set& raised) {
      raised.restore();
    }
    return nullptr;
  }
  std::shared_ptr<TableState> state_;
  std::shared_ptr<ks::Order> order_;
  ks::Record record_;
  int32_t next_ = 1;
};

// The iterator object of Rows, a plain Python type: each step is one call
// of tp_iternext, without a binding layer between.
struct RowsObject {
  // The header must come first, for a PyObject pointer is cast to this struct and back. rows is
  // owned and deleted in RowsDealloc.
  PyObject_HEAD Rows* rows;
};

void RowsDealloc(PyObject* self) {
  // The type is read before the object is freed and released last. PyObject_Free matches the
  // PyObject_New in MakeRows.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<RowsObject*>(self)->rows;
  PyObject_Free(self);
  Py_DECREF(type);  // instances of a heap type hold their type
}

PyObject* RowsNext(PyObject* self) {
  // No C++ exception may cross into the interpreter's C code, and pybind11 does not stand between
  // here to translate one. Both handlers leave an error set, since null without one would read as
  // the normal end of the rows.
  try {
    return reinterpret_cast<RowsObject*>(self)->rows->Next();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Made once when the module loads; it must be set before MakeRows runs.
PyTypeObject* g_rowsType = nullptr;

py::object MakeRows(std::shared_ptr<TableState> state, std::shared_ptr<ks::Order> order) {
  RowsObject* o = PyObject_New(RowsObject, g_rowsType);
  if (o == nullptr) throw py::error_already_set();
  // PyObject_New fills in only the object header, so rows holds no usable value until this
  // assignment.
  o->rows = new Rows(std::move(state), std::move(order));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

class PyOrder {
 public:
  // The order arrives with a single owner and becomes shared, because the rows of a walk hold it
  // too.
  PyOrder(std::shared_ptr<TableState> state, std::unique_ptr<ks::Order> order)
      : state_(std::move(state)), order_(std::move(order)) {}

  int Codepage() { return order_->GetTag().Engine()->KeyDisplay().Codepage(); }
  py::str Name() { return FileText(order_->GetTag().Name(), Codepage()); }
  py::str Key() { return FileText(order_->GetTag().KeyExpr(), Codepage()); }
  py::str For() { return FileText(order_->GetTag().ForExpr(), Codepage()); }
  std::string Kind() { return KindName(order_->GetTag().Kind()); }
  bool Descending() { return order_->GetTag().Descending(); }

  py::object Walk(std::optional<std::string> lo, std::optional<std::string> hi, bool reverse) {
    // Called only for its check: Start and the rows need an open table.
    state_->Get();
    // Sets the range and position in the order that the returned rows share, so starting another
    // walk repositions that same order.
    Check(order_->Start(std::move(lo), std::move(hi), reverse));
    return MakeRows(state_, order_);
  }

  // Static so that PyTag can name its kinds in the same words.
  static std::string KindName(ks::KeyKind kind) {
    switch (kind) {
      case ks::KeyKind::Text:
        return "text";
      case ks::KeyKind::Number:
        return "number";
      case ks::KeyKind::Date:
        return "date";
      case ks::KeyKind::Bytes:
        return "bytes";
    }
    return "bytes";
  }

 private:
  std::shared_ptr<TableState> state_;
  std::shared_ptr<ks::Order> order_;
};

class PyTable {
 public:
  PyTable(const std::string& path, std::optional<std::string> encoding, bool memo, bool decimals,
          int deleted, std::optional<std::string> deletedKey, std::optional<std::string> recnoKey)
      : state_(std::make_shared<TableState>()) {
    ks::TableOptions options;
    options.Memo = memo;
    // Must read encoding before it is moved into the state below. With -1 the engine leaves text
    // as stored, ready for the Python codec.
    if (encoding) options.Codepage = -1;
    // A failed open throws out of the constructor, so no table object comes into being.
    state_->Table = Take(ks::Table::Open(path, options));
    state_->Encoding = std::move(encoding);
    state_->Decimals = decimals;
    // Looked up once here, which spares an import for each value.
    state_->DecimalType = py::module_::import("decimal").attr("Decimal");
    state_->Deleted = deleted;
    if (deletedKey) state_->DeletedKey = py::str(*deletedKey);
    if (recnoKey) state_->RecNoKey = py::str(*recnoKey);
    // Runs after Table and Encoding are set, because Name uses both.
    for (const ks::FieldInfo& f : state_->Table->Fields()) {
      py::str name = Name(f.Name);
      // Ownership is given up first, since interning may replace the string by an equal one that
      // exists already and change the pointer. Interned keys let dict lookups succeed on identity,
      // and the records share them.
      PyObject* s = name.release().ptr();
      PyUnicode_InternInPlace(&s);
      state_->Keys.push_back(py::reinterpret_steal<py::object>(s));
    }
  }

  // A field name through the table's code page.
  py::str Name(const std::string& name) {
    if (state_->Encoding) {
      PyObject* o = PyUnicode_Decode(name.data(), static_cast<Py_ssize_t>(name.size()),
                                     state_->Encoding->c_str(), "replace");
      if (o == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(o);
    }
    // A code page of -1 is raised to 437, while the others the table can use (437, 850, 1252,
    // 28591) are not below 437 and stay as they are.
    return FileText(name, std::max(437, state_->Table->Codepage()));
  }

  int32_t Count() { return state_->Get().Count(); }
  int Codepage() { return state_->Get().Codepage(); }
  int MarkCodepage() {
    ks::Table& t = state_->Get();
    // The page that the header's mark names, which may differ from the one in use as given by
    // Codepage.
    return ks::Table::CodepageOfMark(t.CodepageMark());
  }
  py::str Production() { return Utf8(state_->Get().ProductionIndex()); }
  py::str Path() { return Utf8(state_->Get().Path()); }

  py::list Fields() {
    py::list out;
    for (const ks::FieldInfo& f : state_->Get().Fields())
      out.append(
          py::make_tuple(Name(f.Name), std::string(1, f.Type), f.Length, f.Decimals, f.Nullable));
    return out;
  }

  py::object Iterate() {
    // Raises at once on a closed table; otherwise the error would wait for the first step.
    state_->Get();
    return MakeRows(state_, nullptr);
  }

  py::object Read(int32_t recNo) {
    ks::Record r;
    // A record asked for by number is returned whatever its deleted mark, as Wanted is not
    // consulted here.
    Check(state_->Get().Read(recNo, r));
    PyObject* d = state_->Dict(r);
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
  }

  PyOrder Order(const std::string& tag, const std::string& index) {
    return PyOrder(state_, Take(state_->Get().OpenOrder(tag, index)));
  }

  // Only the table goes; the state lives on for orders and rows. Closing twice does no harm.
  void Close() { state_->Table.reset(); }

 private:
  std::shared_ptr<TableState> state_;
};

// ---------------------------------------------------------------------------
// Index files

// Walks borrow the index: closed while one is alive, it stays open (and
// refuses every use) until the last walk is gone.
struct IndexState {
  std::unique_ptr<ks::Index> Index;
  // Kept apart from Index, which may have to live on after closing.
  bool Closed = false;
  ks::Index& Get() {
    if (!Index || Closed) RaiseUsage("", "the index is closed");
    return *Index;
  }
};

py::object KeyObject(const ks::Value& v) {
  switch (v.Kind) {
    case ks::KeyKind::Text:
      return py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(v.Text.data(), static_cast<Py_ssize_t>(v.Text.size()), "replace"));
    case ks::KeyKind::Number: {
      // Text without a point or exponent becomes an int of any size, so "42" gives 42, while "1.5"
      // and "1e3" go to the float below.
      if (v.Text.find_first_of(".eE") == std::string::npos) {
        PyObject* n = PyLong_FromString(v.Text.c_str(), nullptr, 10);
        if (n != nullptr) return py::reinterpret_steal<py::object>(n);
        // Text that is not a whole number leaves a ValueError pending; it must be cleared before
        // the float is returned in its place.
        PyErr_Clear();
      }
      return py::float_(v.Number);
    }
    case ks::KeyKind::Date: {
      // The parts are cut at fixed places: "2024-03-15" gives 2024, 3 and 15. Text of another
      // length, such as an empty date, becomes None.
      if (v.Text.size() != 10) return py::none();
      PyObject* d = PyDate_FromDate(std::stoi(v.Text.substr(0, 4)), std::stoi(v.Text.substr(5, 2)),
                                    std::stoi(v.Text.substr(8, 2)));
      if (d == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(d);
    }
    case ks::KeyKind::Bytes:
      // The text holds the key as hex digits: "0AFF" gives the two bytes 0A and FF.
      return py::module_::import("builtins").attr("bytes").attr("fromhex")(v.Text);
  }
  return py::none();
}

class Entries {
 public:
  Entries(std::shared_ptr<IndexState> state, std::unique_ptr<ks::Order> order)
      : state_(std::move(state)), order_(std::move(order)) {}
  py::tuple Next() {
    // Raises once the index is closed, even though state_ still keeps it in memory.
    state_->Get();
    if (!Take(order_->NextEntry(entry_))) throw py::stop_iteration();
    return py::make_tuple(entry_.RecNo, KeyObject(entry_.Decoded));
  }

 private:
  // Declared before order_ so that it is destroyed after it: the order borrows the index and its
  // tag, which must outlive it.
  std::shared_ptr<IndexState> state_;
  std::unique_ptr<ks::Order> order_;
  ks::Entry entry_;
};

class PyTag {
 public:
  // The tag is a bare pointer into the index; the shared state keeps that index alive for as long
  // as this object exists.
  PyTag(std::shared_ptr<IndexState> state, ks::Tag* tag) : state_(std::move(state)), tag_(tag) {}
  // Checks for a closed index before the tag is handed out, so the methods that go through here
  // need no check of their own.
  ks::Tag& Get() {
    state_->Get();
    return *tag_;
  }
  int Codepage() { return Get().Engine()->KeyDisplay().Codepage(); }
  py::str Name() { return FileText(Get().Name(), Codepage()); }
  py::str Key() { return FileText(Get().KeyExpr(), Codepage()); }
  py::str For() { return FileText(Get().ForExpr(), Codepage()); }
  int KeyLength() { return Get().KeyLength(); }
  std::string KeyType() { return std::string(1, Get().KeyType()); }
  std::string Kind() { return PyOrder::KindName(Get().Kind()); }
  bool Unique() { return Get().Unique(); }
  bool Descending() { return Get().Descending(); }

  Entries Walk(bool reverse, std::optional<std::string> start) {
    ks::Tag& tag = Get();
    std::unique_ptr<ks::Order> order = ks::Order::Of(state_->Get(), tag);
    // The walk begins at start in its own direction.
    const bool down = tag.Descending() != reverse;
    // Start takes the lower bound first and the upper second, whatever the direction. A descending
    // tag walked forward runs down, so a start of "M" is its upper bound; the same tag reversed
    // runs up and takes "M" as its lower bound. Without a start both ends are open.
    if (start && down)
      Check(order->Start(std::nullopt, start, reverse));
    else
      Check(order->Start(start, std::nullopt, reverse));
    return Entries(state_, std::move(order));
  }

  // An empty optional reaches Python as None.
  std::optional<int32_t> Seek(const std::string& value) { return Take(Get().Seek(value)); }

  // Not named Check, since a member of that name would hide the free function Check that Walk
  // calls.
  py::dict CheckTag() {
    ks::CheckReport r = Take(Get().Check());
    py::dict out;
    py::list findings, notes;
    for (const std::string& f : r.Findings) findings.append(Utf8(f));
    for (const std::string& n : r.Notes) notes.append(Utf8(n));
    out["findings"] = findings;
    out["notes"] = notes;
    out["pages"] = r.Pages;
    out["keys"] = r.Keys;
    out["compared"] = r.Compared;
    return out;
  }

 private:
  std::shared_ptr<IndexState> state_;
  ks::Tag* tag_;
};

// The API's dialect of a SET dialect name (checked by the package).
ks::Dialect ApiDialect(const std::string& name) {
  // A name that is not known counts as FoxPro, as does any dialect without a case of its own.
  switch (keyscope::DialectNamed(name).value_or(keyscope::TExprDialect::FoxPro)) {
    case keyscope::TExprDialect::Clipper:
      return ks::Dialect::Clipper;
    case keyscope::TExprDialect::dBase:
      return ks::Dialect::dBase;
    default:
      return ks::Dialect::FoxPro;
  }
}

class PyIndex {
 public:
  // settings: dialect ("foxpro", "clipper", "dbase" or None), date (the SET
  // DATE form's name), century, epoch, decimals, exact (checked by the
  // package); they travel with this index alone. shared: with write, shared
  // use beside running applications (changes in place only).
  PyIndex(const std::string& path, const std::string& table, bool write, bool shared,
          const py::dict& settings)
      : state_(std::make_shared<IndexState>()) {
    ks::OpenOptions options;
    options.Table = table;
    options.Write = write;
    options.Shared = shared;
    ks::Settings& s = options.Settings;
    // Settings absent from the dict keep the defaults of OpenOptions, and names not listed here
    // are passed over.
    for (auto [key, value] : settings) {
      const std::string name = py::cast<std::string>(key);
      if (name == "dialect") {
        // None leaves the choice to Dialect::Format.
        s.ExpressionDialect =
            value.is_none() ? ks::Dialect::Format : ApiDialect(py::cast<std::string>(value));
      } else if (name == "date") {
        // The number found for the name is used directly as a DateForm, so the engine's list and
        // that enum must be numbered alike. An unknown name falls back to 0.
        s.Date = static_cast<ks::DateForm>(
            keyscope::DateFormatNamed(py::cast<std::string>(value)).value_or(0));
      } else if (name == "century") {
        s.Century = py::cast<bool>(value);
      } else if (name == "epoch") {
        s.Epoch = py::cast<int>(value);
      } else if (name == "decimals") {
        s.Decimals = py::cast<int>(value);
      } else if (name == "exact") {
        s.Exact = py::cast<bool>(value);
      }
    }
    // Comes last, since the settings reach the index through the options.
    state_->Index = Take(ks::Index::Open(path, options));
  }
  std::string Path() { return state_->Get().Path(); }
  std::string Format() { return ks::FormatName(state_->Get().GetFormat()); }
  std::vector<PyTag> Tags() {
    std::vector<PyTag> out;
    // Each tag shares the state, so a list of tags that is still held also keeps the index from
    // being freed on Close.
    for (ks::Tag* t : state_->Get().Tags()) out.emplace_back(state_, t);
    return out;
  }
  py::list Warnings() {
    py::list out;
    for (const ks::Error& e : state_->Get().Warnings()) out.append(Utf8(e.Line));
    return out;
  }
  void Rebuild() { Check(state_->Get().Rebuild()); }
  py::list Sync(bool apply) {
    std::vector<ks::TagSync> tags = Take(state_->Get().Sync(apply));
    py::list out;
    for (const ks::TagSync& t : tags) {
      py::dict d;
      d["name"] = Utf8(t.Name);
      d["deleted"] = t.Deleted;
      d["inserted"] = t.Inserted;
      // Both arms are cast to py::object because the conditional needs one common type. Empty text
      // becomes None.
      d["untouched"] = t.Untouched.empty() ? py::object(py::none()) : py::object(Utf8(t.Untouched));
      out.append(d);
    }
    return out;
  }
  void Close() {
    // Set first, so that tags and walks still alive refuse further use.
    state_->Closed = true;
    // A count of 1 means that no tag or walk shares the state, and the index can go now. Otherwise
    // it is freed with the last of them, as their pointers lead into it.
    if (state_.use_count() == 1) state_->Index.reset();
  }

 private:
  std::shared_ptr<IndexState> state_;
};

}  // namespace

PYBIND11_MODULE(_keyscope, m) {
  m.doc() = "The native part of keyscope (use the package keyscope).";
  // Loads the datetime C API that ValueObject and KeyObject build dates with. The macro returns
  // nothing; a failure shows as a null PyDateTimeAPI, tested below.
  PyDateTime_IMPORT;
  // The engine's defaults now, so that settings made later stay.
  keyscope::StartEngine();
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();

  m.def("_dialect_known",
        [](const std::string& name) { return keyscope::DialectNamed(name).has_value(); });
  m.def("_date_forms", [] {
    std::vector<std::string> names;
    // The names are views, copied into strings that the returned list owns.
    for (std::string_view n : keyscope::DateFormatNames()) names.emplace_back(n);
    return names;
  });
  m.def("_date_known",
        [](const std::string& name) { return keyscope::DateFormatNamed(name).has_value(); });
  m.def("_set_error_type", [](py::object type) { g_errorType = std::move(type); });
  // The Python object is released before the interpreter ends.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { g_errorType = py::object(); }));

  // PyObject_SelfIter makes the rows their own iterator. The zero entry ends the list.
  static PyType_Slot rowsSlots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(RowsDealloc)},
                                    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                    {Py_tp_iternext, reinterpret_cast<void*>(RowsNext)},
                                    {Py_tp_doc, const_cast<char*>("Records as dicts, one a step.")},
                                    {0, nullptr}};
  static PyType_Spec rowsSpec = {"keyscope._keyscope._Rows", sizeof(RowsObject), 0,
                                 Py_TPFLAGS_DEFAULT, rowsSlots};
  g_rowsType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&rowsSpec));
  if (g_rowsType == nullptr) throw py::error_already_set();
  // The module attribute takes a reference of its own; g_rowsType keeps the one from
  // PyType_FromSpec.
  m.attr("_Rows") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_rowsType));
  // Entries owns its order through a unique_ptr and cannot be copied, so __iter__ returns a
  // reference to the same object.
  py::class_<Entries>(m, "_Entries")
      .def(
          "__iter__", [](Entries& e) -> Entries& { return e; },
          py::return_value_policy::reference_internal)
      .def("__next__", &Entries::Next);

  // Has no constructor for Python: an order comes only from the order method of _Table.
  py::class_<PyOrder>(m, "_Order")
      .def_property_readonly("name", &PyOrder::Name)
      .def_property_readonly("key", &PyOrder::Key)
      .def_property_readonly("for_", &PyOrder::For)
      .def_property_readonly("kind", &PyOrder::Kind)
      .def_property_readonly("descending", &PyOrder::Descending)
      .def("walk", &PyOrder::Walk, py::arg("lo"), py::arg("hi"), py::arg("reverse") = false);

  py::class_<PyTable>(m, "_Table")
      .def(py::init<const std::string&, std::optional<std::string>, bool, bool, int,
                    std::optional<std::string>, std::optional<std::string>>(),
           py::arg("path"), py::arg("encoding"), py::arg("memo"), py::arg("decimals"),
           py::arg("deleted"), py::arg("deleted_key"), py::arg("recno_key"))
      .def("count", &PyTable::Count)
      .def("codepage", &PyTable::Codepage)
      .def("mark_codepage", &PyTable::MarkCodepage)
      .def("production_index", &PyTable::Production)
      .def("path", &PyTable::Path)
      .def("fields", &PyTable::Fields)
      .def("rows", &PyTable::Iterate)
      .def("read", &PyTable::Read)
      .def("order", &PyTable::Order)
      .def("close", &PyTable::Close);

  // Likewise without a constructor; tags come from the tags method of _Index.
  py::class_<PyTag>(m, "_Tag")
      .def_property_readonly("name", &PyTag::Name)
      .def_property_readonly("key", &PyTag::Key)
      .def_property_readonly("for_", &PyTag::For)
      .def_property_readonly("key_length", &PyTag::KeyLength)
      .def_property_readonly("key_type", &PyTag::KeyType)
      .def_property_readonly("kind", &PyTag::Kind)
      .def_property_readonly("unique", &PyTag::Unique)
      .def_property_readonly("descending", &PyTag::Descending)
      .def("walk", &PyTag::Walk)
      .def("seek", &PyTag::Seek)
      .def("check", &PyTag::CheckTag);

  py::class_<PyIndex>(m, "_Index")
      .def(py::init<const std::string&, const std::string&, bool, bool, const py::dict&>())
      .def("path", &PyIndex::Path)
      .def("format", &PyIndex::Format)
      .def("tags", &PyIndex::Tags)
      .def("warnings", &PyIndex::Warnings)
      .def("rebuild", &PyIndex::Rebuild)
      .def("sync", &PyIndex::Sync)
      .def("close", &PyIndex::Close);
}
