/*
 * Streams a table's records, one at a time, into CSV, JSON lines or an SQLite database. RunExport
 * checks the options, opens the table and perhaps an order over it, settles the output, and then
 * passes each record that gets through the deletion and --for tests to a TWriter. The two text
 * writers append to the buffer of a shared TSink, which writes it out in chunks; the SQLite writer
 * binds values to a prepared insertion instead. A writer needs Begin first, then Row for each
 * record, then End, which also runs after an error so that rows already taken are kept. Index tags
 * become SQL indexes where SqlKey can translate their keys.
 */
#include "app/cli/export.h"

#if KEYSCOPE_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/commands.h"
#include "engine/base/platform.h"
#include "engine/core/key_text.h"
#include "keyscope/records.h"

namespace keyscope {

namespace {

namespace ks = keyscope::api;

// 1 << 20 is 1,048,576 bytes. The buffer can grow past this by the last row appended, since the
// size is tested only between rows.
constexpr size_t kOutChunk = size_t{1} << 20;

// Returns the failing status as well as printing, so that a caller can stop with a single return.
int Usage(const std::string& message) {
  std::fprintf(stderr, "keyscope: export: %s\n", message.c_str());
  return kExitFailure;
}

// An engine report as its "Ordix Error" line; a refused request (Code 0) as
// a usage line.
int Failure(const ks::Error& e) {
  // Both codes must be 0 for the usage form; an error with only a SubCode is printed as its own
  // line, without the prefix.
  if (e.Code == 0 && e.SubCode == 0) return Usage(e.Line);
  std::fprintf(stderr, "%s\n", e.Line.c_str());
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// Output: standard output or a new file, written a chunk at a time.

class TSink {
 public:
  // The result is dropped because a destructor cannot report it. RunExport calls Close itself when
  // --out is given, to learn of a late write error.
  ~TSink() { (void)Close(); }

  // A new file; an existing one is replaced only with force.
  bool Create(const std::string& path, bool force) {
    // Exclusive creation also refuses a file that appeared after RunExport looked for one, so
    // nothing is overwritten without force.
    handle_ = force ? Env().CreateFile(path) : Env().CreateExclusive(path);
    if (handle_ < 0) {
      // Back to 0, so that the later Close has no file handle to release.
      handle_ = 0;
      return false;
    }
    return true;
  }
  std::string& Buffer() { return buf_; }
  // Writes what is held once it is a chunk.
  bool Step() { return buf_.size() < kOutChunk || Flush(); }
  // Writes the whole buffer and empties it. After one failure every later call returns false
  // without writing, so output does not resume after a gap.
  bool Flush() {
    // Tested before anything is written, and Close depends on that: it sets handle_ to 0 after a
    // failed flush but leaves the unwritten bytes in buf_. Without this test the destructor's
    // second Close would send those bytes to standard output.
    if (failed_) return false;
    size_t at = 0;
    while (at < buf_.size()) {
      // A piece holds at most 65535 bytes, which keeps its length within the int32_t result. A
      // buffer of exactly 1,048,576 bytes takes 17 full writes: 16 of 65535 bytes and one of 16.
      const auto n = static_cast<uint32_t>(std::min<size_t>(buf_.size() - at, 65535));
      int32_t wrote;
      if (handle_ == 0) {
        wrote = static_cast<int32_t>(std::fwrite(buf_.data() + at, 1, n, stdout));
        // A short fwrite means an error, so it is turned into -1 here. A short Env().Write is not:
        // the loop goes on from the first byte that was not taken.
        if (wrote < static_cast<int32_t>(n)) wrote = -1;
      } else {
        wrote = Env().Write(handle_, buf_.data() + at, n);
      }
      if (wrote <= 0) {
        failed_ = true;
        return false;
      }
      at += static_cast<size_t>(wrote);
    }
    buf_.clear();
    // stdio may still hold bytes that fwrite accepted, so an error can first show up in this
    // flush.
    if (handle_ == 0 && std::fflush(stdout) != 0) failed_ = true;
    return !failed_;
  }
  // Can be called twice: the first call empties the buffer and resets the handle, so the
  // destructor's call finds no file left to close. The file is closed even when the flush failed.
  bool Close() {
    const bool flushed = Flush();
    if (handle_ > 0) Env().Close(handle_);
    handle_ = 0;
    return flushed;
  }

 private:
  int32_t handle_ = 0;  // 0: standard output
  std::string buf_;
  bool failed_ = false;
};

// A progress bar on standard error, on a terminal only.
class TBar {
 public:
  TBar(bool shown, int64_t total) : shown_(shown), total_(total) { Draw(0); }
  ~TBar() { End(); }
  void Step(int64_t done) {
    // Redraws only when the whole percentage changes. With a total of 2000, records 1 to 19 still
    // give 0 and draw nothing; record 20 gives 1. The test of total_ also keeps the division from
    // dividing by zero.
    if (shown_ && total_ > 0 && done * 100 / total_ != percent_) Draw(done);
  }
  void End() {
    if (!shown_) return;
    // Draws the bar full whatever the count reached, because an order may deliver fewer records
    // than the table holds.
    Draw(total_);
    std::fputc('\n', stderr);
    shown_ = false;
  }
  // The bar's line is closed before an error is shown.
  void Break() {
    if (shown_) std::fputc('\n', stderr);
    // With shown_ cleared, the End call in the destructor does nothing, so a broken bar is not
    // redrawn as complete below the error.
    shown_ = false;
  }

 private:
  void Draw(int64_t done) {
    if (!shown_) return;
    // The result is clamped to 0 through 100, since Draw derives the lengths of both parts of the
    // bar from it and a negative length would be invalid. An empty table counts as 100.
    percent_ = total_ > 0 ? std::clamp<int64_t>(done * 100 / total_, 0, 100) : 100;
    constexpr int kWidth = 30;
    // At 50 percent this is 50 * 30 / 100 = 15 marks, followed by 15 dots.
    const int filled = static_cast<int>(percent_ * kWidth / 100);
    std::fprintf(stderr, "\r%-16s [%s%s] %3d%%", "exporting", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), static_cast<int>(percent_));
    std::fflush(stderr);
  }
  bool shown_;
  int64_t total_;
  int64_t percent_ = -1;
};

// ---------------------------------------------------------------------------
// Values as text

void AppendInt(int64_t v, std::string& out) {
  // The longest int64_t, the most negative one, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Fills with zeros on the left up to width: 7 in width 2 gives 07. A number that is already wider
// is written whole, not cut.
void AppendPadded(int v, int width, std::string& out) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

// Gives the form 2024-03-05. With its fixed widths, text order is date order for four-digit years,
// which the SQL indexes on date columns rely on.
void AppendDate(const ks::FieldValue& v, std::string& out) {
  AppendPadded(v.Year, 4, out);
  out += '-';
  AppendPadded(v.Month, 2, out);
  out += '-';
  AppendPadded(v.Day, 2, out);
}

// The separator is a blank for CSV and SQLite and a T for JSON.
void AppendDateTime(const ks::FieldValue& v, std::string& out, char separator) {
  AppendDate(v, out);
  out += separator;
  AppendPadded(v.Hour, 2, out);
  out += ':';
  AppendPadded(v.Minute, 2, out);
  out += ':';
  AppendPadded(v.Second, 2, out);
  // The fraction appears only when it is not zero: 5 milliseconds give .005, while a whole second
  // ends after its two digits.
  if (v.Millisecond != 0) {
    out += '.';
    AppendPadded(v.Millisecond, 3, out);
  }
}

// The value as CSV and JSON show it, without quoting; false for null.
bool AppendPlain(const ks::FieldValue& v, std::string& out, char dateTimeSeparator) {
  switch (v.Kind) {
    case ks::ValueKind::Null:
      return false;
    case ks::ValueKind::Text:
    case ks::ValueKind::Decimal:
      out += v.Text;
      return true;
    case ks::ValueKind::Bytes:
      AppendHex(v.Text, out);
      return true;
    case ks::ValueKind::Integer:
      AppendInt(v.Integer, out);
      return true;
    case ks::ValueKind::Float:
      // NaN and the infinities have no number form in JSON, so they count as null; CSV then leaves
      // the cell empty.
      if (!std::isfinite(v.Float)) return false;
      AppendShortestDouble(v.Float, out);
      return true;
    case ks::ValueKind::Date:
      AppendDate(v, out);
      return true;
    case ks::ValueKind::DateTime:
      AppendDateTime(v, out, dateTimeSeparator);
      return true;
    case ks::ValueKind::Logical:
      out += v.Integer ? 'T' : 'F';
      return true;
  }
  return false;
}

// Quotes only when the text holds a comma, a quote or a line break, and doubles each quote inside:
// a"b becomes "a""b". Other text is appended unchanged.
void AppendCsvText(std::string_view s, std::string& out) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendJsonText(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and would pass for control
    // characters in the test below.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      static const char* const kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// ---------------------------------------------------------------------------
// Writers

struct TColumns {
  std::vector<std::string> Names;  // the fields', UTF-8
  bool Deleted = false;            // a _deleted column after them
};

// The steps all report through a string rather than a status, so that RunExport can decide when to
// print it: the progress bar has to be closed first.
class TWriter {
 public:
  virtual ~TWriter() = default;
  // An error message, or "" when the step succeeded.
  virtual std::string Begin(const TColumns& columns) = 0;
  virtual std::string Row(const ks::Record& r) = 0;
  // Called at the end, and after an error to keep what was written.
  virtual std::string End() = 0;
};

// One line for each record, the values in field order and then _recno. A null leaves its cell
// empty, so in the output it looks the same as an empty text.
class TCsvWriter : public TWriter {
 public:
  explicit TCsvWriter(TSink& sink) : sink_(sink) {}
  std::string Begin(const TColumns& columns) override {
    deleted_ = columns.Deleted;
    std::string& out = sink_.Buffer();
    for (const std::string& name : columns.Names) {
      AppendCsvText(name, out);
      // Each name can be followed by a comma without a special case for the last one, because
      // _recno comes after them in every header. Row does the same.
      out += ',';
    }
    out += "_recno";
    if (deleted_) out += ",_deleted";
    out += "\r\n";
    return sink_.Step() ? "" : "cannot write the output";
  }
  std::string Row(const ks::Record& r) override {
    std::string& out = sink_.Buffer();
    for (const ks::FieldValue& v : r.Values) {
      // Only text goes through the quoting; the other kinds are appended as AppendPlain forms
      // them.
      if (v.Kind == ks::ValueKind::Text) {
        AppendCsvText(v.Text, out);
      } else {
        (void)AppendPlain(v, out, ' ');
      }
      out += ',';
    }
    AppendInt(r.RecNo, out);
    if (deleted_) out += r.Deleted ? ",T" : ",F";
    out += "\r\n";
    // Step usually just tests the size, so a write error may surface many rows after the one that
    // caused it, or only in End.
    return sink_.Step() ? "" : "cannot write the output";
  }
  std::string End() override { return sink_.Flush() ? "" : "cannot write the output"; }

 private:
  TSink& sink_;
  bool deleted_ = false;
};

// One object for each record, on a line of its own. Begin writes nothing, so a run in which no
// record matches gives empty output.
class TJsonWriter : public TWriter {
 public:
  explicit TJsonWriter(TSink& sink) : sink_(sink) {}
  std::string Begin(const TColumns& columns) override {
    deleted_ = columns.Deleted;
    for (const std::string& name : columns.Names) {
      // Each name is escaped once, here, and kept with its quotes and colon; Row then only appends
      // it.
      std::string key;
      AppendJsonText(name, key);
      keys_.push_back(key + ':');
    }
    return "";
  }
  std::string Row(const ks::Record& r) override {
    std::string& out = sink_.Buffer();
    out += '{';
    for (size_t i = 0; i < r.Values.size(); ++i) {
      const ks::FieldValue& v = r.Values[i];
      // Keys and values are paired by position, so a record must not hold more values than Begin
      // was given names.
      out += keys_[i];
      switch (v.Kind) {
        case ks::ValueKind::Text:
        case ks::ValueKind::Bytes:
        case ks::ValueKind::Date:
        case ks::ValueKind::DateTime: {
          // The value is first built as plain text, because the JSON escaping needs the whole of
          // it as input.
          scratch_.clear();
          (void)AppendPlain(v, scratch_, 'T');
          AppendJsonText(scratch_, out);
          break;
        }
        case ks::ValueKind::Logical:
          out += v.Integer ? "true" : "false";
          break;
        default:
          // Integers, decimals and finite floats go out bare, as JSON numbers; a null or a float
          // that is not finite becomes the word null.
          if (!AppendPlain(v, out, 'T')) out += "null";
          break;
      }
      out += ',';
    }
    out += "\"_recno\":";
    AppendInt(r.RecNo, out);
    if (deleted_) out += r.Deleted ? ",\"_deleted\":true" : ",\"_deleted\":false";
    out += "}\n";
    return sink_.Step() ? "" : "cannot write the output";
  }
  std::string End() override { return sink_.Flush() ? "" : "cannot write the output"; }

 private:
  TSink& sink_;
  bool deleted_ = false;
  std::vector<std::string> keys_;
  std::string scratch_;
};

// An SQL identifier, quoted.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The declared column types match what Row binds: a Decimal is declared REAL and bound as a
// double. Unused in a build without SQLite, hence the attribute.
[[maybe_unused]] const char* SqlType(const ks::FieldInfo& f) {
  switch (f.Kind) {
    case ks::ValueKind::Text:
      return "TEXT";
    case ks::ValueKind::Integer:
      return "INTEGER";
    case ks::ValueKind::Decimal:
    case ks::ValueKind::Float:
      return "REAL";
    case ks::ValueKind::Date:
      return "DATE";
    case ks::ValueKind::DateTime:
      return "DATETIME";
    case ks::ValueKind::Logical:
      return "BOOLEAN";
    default:
      return "BLOB";
  }
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The terms of a key expression joined by + (outside parentheses and
// quotes); empty when it is not such a list.
std::vector<std::string_view> Terms(std::string_view expr) {
  // The terms are views into expr. For A + UPPER(B+C) they are A and UPPER(B+C), since the second
  // plus is at depth 1.
  std::vector<std::string_view> terms;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    // A literal or a bracket could hide a plus or a parenthesis from this simple scan, so such an
    // expression is given up altogether.
    if (c == '"' || c == '\'' || c == '[') return {};
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return {};
    if (c == '+' && depth == 0) {
      terms.push_back(Trim(expr.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0) return {};
  // The last term has no plus after it. An empty expression, or one that ends in a plus, yields an
  // empty term here, which SqlKey then fails to find among the fields.
  terms.push_back(Trim(expr.substr(start)));
  return terms;
}

// The SQL of a key expression over the exported table's columns: a field,
// UPPER(field), DTOS(date), or character fields (each padded to its length,
// as xBase concatenates them) joined by +. Only the table's own field names
// (quoted) and fixed text go into it; nullopt for any other expression.
[[maybe_unused]] std::optional<std::string> SqlKey(std::string_view expr,
                                                   const std::vector<ks::FieldInfo>& fields) {
  std::vector<std::string_view> terms = Terms(expr);
  if (terms.empty()) return std::nullopt;
  // Finds a field by name, ignoring ASCII case and any alias in front: CUST->NAME and CUST.NAME
  // both look for NAME. The result points into fields.
  auto field = [&](std::string_view name) -> const ks::FieldInfo* {
    name = Trim(name);
    if (const size_t arrow = name.find("->"); arrow != std::string_view::npos)
      name = Trim(name.substr(arrow + 2));
    else if (const size_t dot = name.find('.'); dot != std::string_view::npos)
      name = name.substr(dot + 1);
    const std::string wanted = Upper(name);
    for (const ks::FieldInfo& f : fields)
      if (Upper(f.Name) == wanted) return &f;
    return nullptr;
  };
  // Gives what stands between the parentheses of fn(...), with blanks allowed before the opening
  // one. Only the two ends are checked: UPPER(A)-(B) yields A)-(B, which is then refused because
  // no field has that name.
  auto call = [](std::string_view term, std::string_view fn) -> std::optional<std::string_view> {
    const std::string upper = Upper(term);
    if (!upper.starts_with(fn) || upper.back() != ')') return std::nullopt;
    std::string_view rest = Trim(term.substr(fn.size()));
    if (rest.empty() || rest.front() != '(') return std::nullopt;
    // The text starts with an opening and ends with a closing parenthesis, so it has at least two
    // characters and the subtraction cannot wrap.
    return rest.substr(1, rest.size() - 2);
  };
  // A lone term can index the plain column. Joined terms need a fixed width each, or different
  // keys would run together: AB with C and A with BC would both give ABC. Padded to 3, they are
  // "AB C" and "A  BC".
  const bool single = terms.size() == 1;
  std::string sql;
  for (std::string_view term : terms) {
    std::string part;
    if (std::optional<std::string_view> inner = call(term, "UPPER")) {
      const ks::FieldInfo* f = field(*inner);
      if (f == nullptr || f->Kind != ks::ValueKind::Text || f->Type != 'C') return std::nullopt;
      part = single
                 ? "upper(" + Quoted(f->Name) + ")"
                 : "upper(printf('%-" + std::to_string(f->Length) + "s', " + Quoted(f->Name) + "))";
    } else if (std::optional<std::string_view> date = call(term, "DTOS")) {
      const ks::FieldInfo* f = field(*date);
      if (f == nullptr || f->Kind != ks::ValueKind::Date) return std::nullopt;
      // A lone date needs no conversion, as its stored text already sorts by date. In a joined key
      // 2024-03-05 becomes 20240305, and a null becomes eight blanks: without ifnull, the ||
      // operator would make the whole key null.
      part = single ? Quoted(f->Name)
                    : "ifnull(replace(" + Quoted(f->Name) + ", '-', ''), '        ')";
    } else {
      const ks::FieldInfo* f = field(term);
      if (f == nullptr) return std::nullopt;
      if (single) {
        // Raw bytes and memo fields are refused as keys even when they stand alone.
        if (f->Kind == ks::ValueKind::Bytes || f->Type == 'M') return std::nullopt;
        part = Quoted(f->Name);
      } else {
        // Only character fields can be joined; a plus between numbers means addition, not
        // concatenation.
        if (f->Type != 'C' || f->Kind != ks::ValueKind::Text) return std::nullopt;
        part = "printf('%-" + std::to_string(f->Length) + "s', " + Quoted(f->Name) + ")";
      }
    }
    if (!sql.empty()) sql += " || ";
    sql += part;
  }
  return sql;
}

#if KEYSCOPE_HAVE_SQLITE
// Owns the database and the insertion statement, but refers to the table's field list, so the
// table must outlive the writer. Rows go into one transaction, which End commits before it creates
// the indexes.
class TSqliteWriter : public TWriter {
 public:
  TSqliteWriter(std::string path, std::string tableName, const std::vector<ks::FieldInfo>& fields)
      : path_(std::move(path)), name_(std::move(tableName)), fields_(fields) {}
  ~TSqliteWriter() override {
    // The statement goes first, because sqlite3_close refuses to close a database that still has
    // one.
    if (insert_ != nullptr) sqlite3_finalize(insert_);
    if (db_ != nullptr) sqlite3_close(db_);
  }

  std::string Begin(const TColumns& columns) override {
    deleted_ = columns.Deleted;
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      return Problem("cannot create the database");
    std::string create = "CREATE TABLE " + Quoted(name_) + " (";
    std::string insert = "INSERT INTO " + Quoted(name_) + " VALUES (";
    // Both statements are built side by side so that placeholders and columns agree. Two fields
    // with the _deleted column give VALUES (?, ?, ?, ?). Names and fields are matched by position
    // and must come in the same order.
    for (size_t i = 0; i < fields_.size(); ++i) {
      create += Quoted(columns.Names[i]) + " " + SqlType(fields_[i]) + ", ";
      insert += "?, ";
    }
    create += "\"_recno\" INTEGER";
    insert += "?";
    if (deleted_) {
      create += ", \"_deleted\" BOOLEAN";
      insert += ", ?";
    }
    create += ")";
    insert += ")";
    columns_ = columns.Names;
    // The table is created before BEGIN and so is committed by itself. All rows then share one
    // transaction; without it SQLite would commit after every insertion, which is far slower.
    if (!Exec(create) || !Exec("BEGIN")) return Problem("cannot create the table");
    if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK)
      return Problem("cannot prepare the insertion");
    return "";
  }

  std::string Row(const ks::Record& r) override {
    // A statement that has been stepped must be reset before values can be bound again. Reset
    // keeps the old bindings, which is why a null is bound explicitly below rather than skipped.
    sqlite3_reset(insert_);
    // SQLite numbers its parameters from 1.
    int at = 1;
    for (const ks::FieldValue& v : r.Values) {
      switch (v.Kind) {
        case ks::ValueKind::Null:
          sqlite3_bind_null(insert_, at);
          break;
        case ks::ValueKind::Text:
          // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
          // buffers that the next record or the next date overwrites.
          sqlite3_bind_text(insert_, at, v.Text.data(), static_cast<int>(v.Text.size()),
                            SQLITE_TRANSIENT);
          break;
        case ks::ValueKind::Bytes:
          sqlite3_bind_blob(insert_, at, v.Text.data(), static_cast<int>(v.Text.size()),
                            SQLITE_TRANSIENT);
          break;
        case ks::ValueKind::Integer:
        case ks::ValueKind::Logical:
          sqlite3_bind_int64(insert_, at, v.Integer);
          break;
        case ks::ValueKind::Decimal:
        case ks::ValueKind::Float:
          if (std::isfinite(v.Float))
            sqlite3_bind_double(insert_, at, v.Float);
          else
            sqlite3_bind_null(insert_, at);
          break;
        case ks::ValueKind::Date:
        case ks::ValueKind::DateTime:
          scratch_.clear();
          (void)AppendPlain(v, scratch_, ' ');
          sqlite3_bind_text(insert_, at, scratch_.data(), static_cast<int>(scratch_.size()),
                            SQLITE_TRANSIENT);
          break;
      }
      ++at;
    }
    // The placeholder after the last field; at then moves on to the one for _deleted, if there is
    // one.
    sqlite3_bind_int64(insert_, at++, r.RecNo);
    if (deleted_) sqlite3_bind_int(insert_, at, r.Deleted ? 1 : 0);
    if (sqlite3_step(insert_) != SQLITE_DONE) return Problem("cannot insert a row");
    return "";
  }

  // An index for a tag whose key maps onto SQL; false (with why) when it
  // does not.
  bool Index(const std::string& tag, const std::string& keyExpr, const std::string& forExpr,
             bool descending, std::string& why) {
    if (!forExpr.empty()) {
      why = "it has a FOR condition";
      return false;
    }
    std::optional<std::string> sql = SqlKey(keyExpr, fields_);
    if (!sql) {
      why = "its key does not map onto SQL";
      return false;
    }
    const char* direction = descending ? " DESC" : "";
    // Only stores the statement; End runs it after the rows are in, so this must be called before
    // End. Table CUST and tag NAME give the index CUST_NAME. The record number, in the same
    // direction, orders rows with equal keys.
    indexes_.push_back("CREATE INDEX " + Quoted(name_ + "_" + tag) + " ON " + Quoted(name_) + " (" +
                       *sql + direction + ", \"_recno\"" + direction + ")");
    return true;
  }

  std::string End() override {
    // A second call, or one after the database was closed, has nothing left to do and reports
    // success.
    if (db_ == nullptr) return "";
    std::string problem;
    if (insert_ != nullptr) {
      sqlite3_finalize(insert_);
      insert_ = nullptr;
    }
    // What was inserted is kept, after an error too.
    if (sqlite3_get_autocommit(db_) == 0 && !Exec("COMMIT")) problem = Problem("cannot commit");
    // Indexes are built once, over the committed rows, and are left out if any step failed. The
    // first one that fails ends the loop, but the rows stay.
    if (problem.empty() && !failed_) {
      for (const std::string& sql : indexes_)
        if (!Exec(sql)) {
          problem = Problem("cannot create an index");
          break;
        }
    }
    if (sqlite3_close(db_) != SQLITE_OK && problem.empty()) problem = "cannot close the database";
    db_ = nullptr;
    return problem;
  }

 private:
  bool Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Must follow the failing call directly, since sqlite3_errmsg describes the most recent one. It
  // also sets failed_, which keeps End from building indexes.
  std::string Problem(const std::string& what) {
    failed_ = true;
    return path_ + ": " + what + " (" + (db_ ? sqlite3_errmsg(db_) : "SQLite") + ")";
  }

  std::string path_, name_;
  const std::vector<ks::FieldInfo>& fields_;
  std::vector<std::string> columns_;
  std::vector<std::string> indexes_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string scratch_;
  bool deleted_ = false;
  bool failed_ = false;
};
#else
// A build without the SQLite library (the Windows one) refuses the format.
class TSqliteWriter : public TWriter {
 public:
  TSqliteWriter(std::string path, std::string, const std::vector<ks::FieldInfo>&)
      : path_(std::move(path)) {}
  // Always fails, so RunExport stops before it gets to Row or Index; those exist only to let the
  // same calling code compile.
  std::string Begin(const TColumns&) override {
    return path_ + ": this keyscope was built without SQLite";
  }
  std::string Row(const ks::Record&) override { return ""; }
  std::string End() override { return ""; }
  bool Index(const std::string&, const std::string&, const std::string&, bool, std::string&) {
    return false;
  }

 private:
  std::string path_;
};
#endif

// Names the SQL table: cust.old.dbf gives cust.old. A name whose only dot comes first, such as
// .dbf, is kept whole rather than becoming empty.
std::string BaseName(const std::string& path) {
  std::string name = NameOf(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Text of the table file (a field name) as UTF-8.
std::string FileText(const std::string& s, int codepage) {
  // A code page of 0 or less counts as 1252. If decoding fails, ASCII is kept and each other byte
  // becomes a question mark, so the result is still valid UTF-8.
  if (std::optional<std::string> t = DecodeText(s, codepage > 0 ? codepage : 1252)) return *t;
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
  return out;
}

// Compares device and inode rather than names, so links and different spellings of a path are
// recognized. A missing file matches nothing.
bool SameFile(const std::string& a, const std::string& b) {
  const FileInfo x = Env().Examine(a);
  const FileInfo y = Env().Examine(b);
  return x.Kind != FileKind::Missing && y.Kind != FileKind::Missing && x.Device == y.Device &&
         x.Inode == y.Inode;
}

}  // namespace

int RunExport(const TExportArgs& args) {
  auto value = [&](const char* name) -> std::optional<std::string> {
    auto it = args.Values.find(name);
    if (it == args.Values.end()) return std::nullopt;
    return it->second;
  };
  // There is no default format: a missing --format becomes an empty string, which the next test
  // refuses.
  const std::string format = value("--format").value_or("");
  if (format != "csv" && format != "jsonl" && format != "sqlite")
    return Usage("--format must be csv, jsonl or sqlite");
  const std::string deleted = value("--deleted").value_or("include");
  if (deleted != "include" && deleted != "skip" && deleted != "only")
    return Usage("--deleted must be include, skip or only");
  const std::optional<std::string> out = value("--out");
  if (format == "sqlite" && !out) return Usage("--format sqlite needs --out FILE");
  const bool force = args.Flags.count("--force") > 0;
  const std::optional<std::string> orderName = value("--order");
  const std::optional<std::string> indexFile = value("--index");
  const std::optional<std::string> from = value("--from");
  const std::optional<std::string> to = value("--to");
  if ((from || to) && !orderName && !indexFile)
    return Usage("--from and --to need an order (--order TAG or --index FILE)");

  const std::string tablePath = Env().ExpandName(args.Table);
  const FileInfo tableInfo = Env().Examine(tablePath);
  // A missing file passes on purpose: Table::Open then reports it as an engine error.
  if (tableInfo.Kind != FileKind::Regular && tableInfo.Kind != FileKind::Missing)
    return Usage(args.Table + ": not a regular file");
  ks::TableOptions options;
  if (std::optional<std::string> cp = value("--codepage")) {
    options.Codepage = std::atoi(cp->c_str());
    if (!CodepageKnown(options.Codepage))
      return Usage("unknown code page '" + *cp + "' (437, 850, 1252, 28591, 932, 936, 949 or 950)");
  }
  ks::Result<std::unique_ptr<ks::Table>> opened = ks::Table::Open(tablePath, options);
  if (!opened) return Failure(opened.GetError());
  ks::Table& table = *opened.Value();

  std::unique_ptr<ks::Order> order;
  std::string indexPath;
  if (indexFile) {
    indexPath = Env().ExpandName(*indexFile);
    const FileKind kind = Env().Examine(indexPath).Kind;
    if (kind != FileKind::Regular && kind != FileKind::Missing)
      return Usage(*indexFile + ": not a regular file");
  }
  // SQLite takes every tag of an index file: one of several tags is an order
  // only when named.
  bool walk = orderName || indexFile;
  // Opened only to count the tags. With exactly one, the rows follow its order; with several there
  // is no telling which is meant, so they stay in file order.
  if (indexFile && !orderName && format == "sqlite" && !from && !to) {
    ks::Result<std::unique_ptr<ks::Index>> index = ks::Index::Open(indexPath, {.Table = tablePath});
    if (!index) return Failure(index.GetError());
    walk = index.Value()->Tags().size() == 1;
  }
  if (walk) {
    // With --order alone, the tag is looked up in the table's production index.
    if (!indexFile) indexPath = table.ProductionIndex();
    ks::Result<std::unique_ptr<ks::Order>> o = table.OpenOrder(orderName.value_or(""), indexPath);
    if (!o) return Failure(o.GetError());
    order = std::move(o).Value();
    if (ks::Result<void> started = order->Start(from, to); !started)
      return Failure(started.GetError());
  } else if (format == "sqlite") {
    indexPath = table.ProductionIndex();
  }
  if (std::optional<std::string> expr = value("--for")) {
    if (ks::Result<void> set = table.SetFilter(*expr); !set) return Failure(set.GetError());
  }

  // The output: never the table or its index, never a file that exists
  // unless --force.
  std::string outPath;
  if (out) {
    outPath = Env().ExpandName(*out);
    // Tested before the file is created or deleted, and regardless of --force, because replacing
    // the output would destroy the input being read.
    if (SameFile(outPath, tablePath) || (!indexPath.empty() && SameFile(outPath, indexPath)))
      return Usage(*out + ": names the table or its index");
    const FileInfo info = Env().Examine(outPath);
    if (info.Kind != FileKind::Missing) {
      if (!force) return Usage(*out + ": exists (--force replaces it)");
      if (info.Kind != FileKind::Regular) return Usage(*out + ": not a regular file");
    }
  }
  // Declared before the writer, which keeps a reference to it and so must be destroyed first. For
  // SQLite it stays unused.
  TSink sink;
  std::unique_ptr<TWriter> writer;
  TSqliteWriter* sqlite = nullptr;
  if (format == "sqlite") {
    // SQLite would open an existing database and add to it rather than start afresh, so the old
    // file is removed first.
    if (force && Env().Examine(outPath).Kind == FileKind::Regular && !Env().DeleteFile(outPath))
      return Usage(*out + ": cannot be replaced");
    auto w = std::make_unique<TSqliteWriter>(outPath, BaseName(tablePath), table.Fields());
    // A second pointer to the writer for Index, which TWriter does not have; the unique_ptr
    // remains the owner.
    sqlite = w.get();
    writer = std::move(w);
  } else {
    if (out && !sink.Create(outPath, force)) return Usage(*out + ": cannot be created");
    if (format == "csv")
      writer = std::make_unique<TCsvWriter>(sink);
    else
      writer = std::make_unique<TJsonWriter>(sink);
  }

  TColumns columns;
  for (const ks::FieldInfo& f : table.Fields())
    columns.Names.push_back(FileText(f.Name, table.Codepage()));
  columns.Deleted = deleted == "include";
  if (std::string problem = writer->Begin(columns); !problem.empty()) {
    (void)writer->End();
    return Usage(problem);
  }

  // The tags of the index as SQL indexes (the production index when none is named).
  std::vector<std::string> notes;
  if (sqlite != nullptr && !indexPath.empty()) {
    ks::Result<std::unique_ptr<ks::Index>> index = ks::Index::Open(indexPath, {.Table = tablePath});
    if (!index) return Failure(index.GetError());
    for (ks::Tag* tag : index.Value()->Tags()) {
      std::string why;
      if (!sqlite->Index(tag->Name(), tag->KeyExpr(), tag->ForExpr(), tag->Descending(), why))
        notes.push_back("tag " + tag->Name() + " (" + tag->KeyExpr() +
                        (tag->ForExpr().empty() ? "" : " FOR " + tag->ForExpr()) +
                        "): no SQL index, " + why);
    }
  }

  // Without --out the records go to standard output, often the same terminal, so no bar is drawn
  // there.
  TBar bar(out && args.Flags.count("--quiet") == 0 && Env().ErrorIsTerminal(), table.Count());
  ks::Record record;
  int64_t done = 0;
  int32_t next = 1;
  // Closes the bar's line, ends the writer to keep the rows so far, and only then prints. A
  // failing sink gives the same message from Row and from End, so the second is dropped when
  // equal.
  auto fail = [&](const std::string& problem, const ks::Error* error) {
    bar.Break();
    const std::string late = writer->End();
    if (error != nullptr) Failure(*error);
    if (!problem.empty()) Usage(problem);
    if (!late.empty() && late != problem) Usage(late);
    return kExitFailure;
  };
  for (;;) {
    if (order) {
      ks::Result<bool> got = order->Next(record);
      if (!got) return fail("", &got.GetError());
      if (!got.Value()) break;
    } else {
      // Record numbers run from 1 to Count inclusive.
      if (next > table.Count()) break;
      if (ks::Result<void> read = table.Read(next++, record); !read)
        return fail("", &read.GetError());
    }
    // Counts every record read, before the tests below, since the bar's total is the number of
    // records and not of rows written.
    bar.Step(++done);
    if ((deleted == "skip" && record.Deleted) || (deleted == "only" && !record.Deleted)) continue;
    // Matches takes no record, so it has to be asked right after the read, before the table moves
    // on.
    ks::Result<bool> match = table.Matches();
    if (!match) return fail("", &match.GetError());
    if (!match.Value()) continue;
    if (std::string problem = writer->Row(record); !problem.empty()) return fail(problem, nullptr);
  }
  bar.End();
  if (std::string problem = writer->End(); !problem.empty()) return Usage(problem);
  // End has flushed the buffer by now; Close reports a failure once more if one was recorded and
  // releases the file.
  if (out && !sink.Close()) return Usage(*out + ": cannot be written");
  // The notes wait until here so that they do not cut into the progress bar.
  for (const std::string& note : notes) std::fprintf(stderr, "keyscope: note: %s\n", note.c_str());
  return kExitOk;
}

}  // namespace keyscope
