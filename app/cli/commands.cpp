#include "app/cli/commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/cli/cli_shared.h"
#include "app/cli/export.h"
#include "app/cli/table_commands.h"
#include "app/output/key_listing.h"
#include "engine/api/inspect.h"
#include "engine/api/seek_values.h"
#include "engine/api/table_indexes.h"
#include "engine/base/ascii.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/key_text.h"
#include "engine/core/tag_check.h"
#include "engine/core/tag_sync.h"
#include "engine/expr/dates.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

// ---------------------------------------------------------------------------
// Error handling

std::set<std::string> g_warned;                 // expression texts warned about
std::vector<std::string>* g_collect = nullptr;  // findings of a running check
std::string g_warnings;                         // written when the command ends without failing
bool g_barShown = false;                        // a progress bar line is open
bool g_expressionsFatal = false;                // building: an expression error fails
bool g_failed = false;                          // an error was reported: the command fails
std::string* g_capture = nullptr;               // one file of many: its error kept here
TFileReport* g_fileReport = nullptr;            // one file of many: what it tells
bool g_fileBars = true;                         // progress bars of single files drawn

void StreamNow();

void CliErrorHandler(int16_t code, int16_t subCode, const char* name) {
  std::string line = ErrorLine(code, subCode, name);
  if (code == kErrExpression && !g_expressionsFatal) {
    if (g_warned.insert(name ? name : "").second) g_warnings += "keyscope: warning: " + line + "\n";
    return;
  }
  if (g_collect != nullptr) {
    g_collect->push_back(line);
    return;
  }
  // The first error is the one that failed the command; what the unwinding
  // reports after it adds nothing.
  if (g_failed) return;
  if (g_capture != nullptr && subCode != kSubNoHalt) {
    *g_capture = line;
    g_failed = true;
    return;
  }
  StreamNow();  // what a streaming command answered before the error goes first
  if (g_barShown) std::fputc('\n', stderr);  // the error on a line of its own
  g_barShown = false;
  if (subCode == kSubInUse) line += ": in use by another program";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (subCode == kSubNoHalt) return;
  // The failing operation returns and the command unwinds, so that what it
  // holds is released: locks, and files written aside, which are thrown away.
  g_failed = true;
}

// Turns the reports of a check into findings for the lifetime of the object.
class TCollectReports {
 public:
  explicit TCollectReports(std::vector<std::string>& into) : saved_(g_collect) {
    g_collect = &into;
  }
  ~TCollectReports() { g_collect = saved_; }
  TCollectReports(const TCollectReports&) = delete;
  TCollectReports& operator=(const TCollectReports&) = delete;

 private:
  std::vector<std::string>* saved_;
};

// ---------------------------------------------------------------------------
// Output: collected, written only when the command succeeds.

std::string g_out;
// A command that may print without bound streams: once this much output is
// held it goes out, and so on, so memory does not grow with the output.
bool g_stream = false;
constexpr size_t kStreamChunk = size_t{1} << 20;

// Writes out what is held, when streaming.
void StreamNow() {
  if (!g_stream || g_out.empty()) return;
  std::fwrite(g_out.data(), 1, g_out.size(), stdout);
  std::fflush(stdout);
  g_out.clear();
}

// Writes out what is held once it is a chunk, when streaming.
void Stream() {
  if (g_stream && g_out.size() >= kStreamChunk) StreamNow();
}

void Out(std::string_view s) {
  g_out += s;
  Stream();
}

void Line(std::string_view s) {
  g_out += s;
  Out("\n");
}

// Bad usage: one line on standard error, after what a streaming command
// already answered.
int UsageError(const std::string& message) {
  StreamNow();
  std::fprintf(stderr, "keyscope: %s\n", message.c_str());
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// Paths: every name on the command line is the user's, taken from the
// current directory (the engine would put a bare name beside the table).

std::string FullPath(const std::string& arg) {
  return Env().ExpandName(arg);
}

const char* KindText(FileKind kind) {
  switch (kind) {
    case FileKind::Directory:
      return "a directory";
    case FileKind::Fifo:
      return "a FIFO";
    case FileKind::Device:
      return "a device";
    default:
      return "not a regular file";
  }
}

// Refuses a name that exists but is not a regular file, before anything
// opens it (a FIFO would block the open); a missing file is left to the
// caller.
bool RegularOrMissing(const std::string& shown, const FileInfo& info, int& status) {
  if (info.Kind == FileKind::Missing || info.Kind == FileKind::Regular) return true;
  std::fprintf(stderr, "keyscope: %s: %s, not a regular file\n", shown.c_str(),
               KindText(info.Kind));
  status = kExitFailure;
  return false;
}

bool RegularOrMissing(const std::string& shown, int& status) {
  return RegularOrMissing(shown, Env().Examine(FullPath(shown)), status);
}

// ---------------------------------------------------------------------------
// JSON: one document a line, each with the output format's version first.

using TJson = nlohmann::ordered_json;

TJson JsonDocument() {
  TJson doc;
  doc["keyscope"] = kJsonVersion;
  return doc;
}

// Text that is not UTF-8 (bytes with no character) becomes U+FFFD.
std::string JsonText(const TJson& doc) {
  return doc.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

void JsonLine(const TJson& doc) {
  Line(JsonText(doc));
}

// A decimal number's text as a JSON number, as the key listing writes it.
TJson JsonNumber(const std::string& text) {
  std::string json;
  AppendJsonNumber(text, json);
  return TJson::parse(json);
}

// ---------------------------------------------------------------------------
// Opening

using TTableHolder = std::unique_ptr<TDbfTable>;

// A table named on the command line that is not there: where it was looked
// for, as bad usage.
int NoSuchTable(const std::string& name) {
  return UsageError(name + ": no such table (looked for " + FullPath(name) + ")");
}

// False (status set) when the table name is missing or not a regular file.
bool TableThere(const std::string& name, int& status) {
  const FileInfo info = Env().Examine(FullPath(name));
  if (!RegularOrMissing(name, info, status)) return false;
  if (info.Kind != FileKind::Missing) return true;
  status = NoSuchTable(name);
  return false;
}

// The .dbf file of the index's name beside it, opened read-only, said so on
// standard error; null when there is none or it cannot be read (a note says
// why: the command goes on without it).
TTableHolder OpenTableBeside(const std::string& indexPath, std::string& shown) {
  const std::string beside = TableBeside(indexPath);
  if (beside.empty()) return nullptr;
  std::string error;
  TErrorHandler saved = std::move(ErrorHandler);
  ErrorHandler = [&error](int16_t code, int16_t subCode, const char* name) {
    if (error.empty()) error = ErrorLine(code, subCode, name);
  };
  TTableHolder table = TDbfTable::Init(FullPath(beside), kModeRead);
  ErrorHandler = std::move(saved);
  if (table == nullptr) {
    std::fprintf(stderr,
                 "keyscope: note: %s: the table %s beside it cannot be read (%s); going on "
                 "without a table\n",
                 indexPath.c_str(), beside.c_str(), error.c_str());
    return nullptr;
  }
  std::fprintf(stderr, "keyscope: note: %s: with the table %s beside it (--no-table: without)\n",
               indexPath.c_str(), beside.c_str());
  shown = beside;
  return table;
}

// Opens the index file's table (read-only): the one --table names, else,
// without --no-table, the one of the same name beside it. shown is its name
// as shown, empty for none. False (status set) when a named table is not a
// regular file or cannot be opened; engine errors end the command through
// the handler.
bool OpenTable(const TArgs& args, const std::string& indexPath, TTableHolder& table,
               std::string& shown, int& status) {
  std::optional<std::string> name = args.Value("--table");
  if (!name) {
    if (!args.Has("--no-table")) table = OpenTableBeside(indexPath, shown);
    return true;
  }
  if (!TableThere(*name, status)) return false;
  table = TDbfTable::Init(FullPath(*name), kModeRead);
  if (table == nullptr) {
    // A failed open was reported; a missing file is not.
    if (!g_failed) ReportError(dos::kFileNotFound, kSubOpen, *name);
    status = kExitFailure;
    return false;
  }
  shown = *name;
  return true;
}

using TOpened = TOpenedIndex;

// Opens an index file read-only; false after a usage error or a report, and
// with emptyFound for a file of 0 bytes (Empty set, nothing reported).
bool OpenIndexFile(const std::string& path, TTableFile* owner, TOpened& opened, int& status,
                   bool emptyFound = false) {
  opened.Format = FormatFromExtension(path);
  if (!IsIndexFormat(opened.Format)) {
    status = UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
    return false;
  }
  if (!RegularOrMissing(path, status)) return false;
  switch (
      OpenHeldIndex(opened.Format, FullPath(path), path, owner, kModeRead, opened, emptyFound)) {
    case TOpenOutcome::Opened:
      return true;
    case TOpenOutcome::Empty:
      return false;
    case TOpenOutcome::Failed:
      break;
  }
  status = kExitFailure;
  return false;
}

// The code page that --codepage names, else the format's; 0 after a usage
// error.
int CodepageOf(const TArgs& args, TIndexFormat format, int& status) {
  std::optional<std::string> cp = args.Value("--codepage");
  if (!cp) return DefaultCodepage(format);
  int n = 0;
  try {
    n = std::stoi(*cp);
  } catch (...) {
    n = 0;
  }
  if (!CodepageKnown(n)) {
    status = UsageError("unknown code page " + QuotedValue(*cp) + " (437, 850, 1252 or 28591)");
    return 0;
  }
  return n;
}

// A --codepage value is checked before any file is opened: bad usage first.
bool CodepageUsable(const TArgs& args, int& status) {
  CodepageOf(args, TIndexFormat::None, status);
  return status == kExitOk;
}

// The tag named by --tag (letter case ignored), else the first; null after
// a usage error.
TIndexTag* ChooseTag(const TArgs& args, const TIndexFile& file, const std::string& path,
                     int& status) {
  std::optional<std::string> name = args.Value("--tag");
  if (!name) {
    if (TIndexTag* tag = file.TagAt(0)) return tag;
    status = UsageError(path + ": the file holds no tag");
    return nullptr;
  }
  if (TIndexTag* tag = FindTag(file, *name)) return tag;
  std::string tags;
  for (const std::string& t : ListTags(file)) tags += (tags.empty() ? "" : ", ") + t;
  status =
      UsageError(path + ": no tag named " + QuotedValue(*name) + " (" +
                 (tags.empty() ? std::string("the file holds no tag") : "its tags: " + tags) + ")");
  return nullptr;
}

// ---------------------------------------------------------------------------
// tags

std::string Padded(const std::string& s, size_t width) {
  // Widths count characters, not the bytes of their UTF-8 form.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return s + std::string(width > chars ? width - chars : 0, ' ');
}

size_t Chars(const std::string& s) {
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars;
}

// Expressions and names are shown through the format's code page.
std::string AsText(std::string_view s, int codepage) {
  if (auto text = DecodeText(s, codepage)) return *text;
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  return out;
}

void PrintTagsTable(const std::string& path, TIndexFormat format, const TIndexFile& file,
                    const TTableFile* table, int codepage) {
  int n = file.TagCount();
  Line(path + ": " + FormatName(format) + ", " + std::to_string(n) + (n == 1 ? " tag" : " tags"));
  if (n == 0) return;
  std::vector<std::vector<std::string>> rows = {
      {"Name", "Key", "For", "Length", "Type", "Unique", "Descending"}};
  // A column of collations where the format names them (CDX).
  bool collations = false;
  for (int i = 0; i < n; ++i)
    if (const TIndexTag* tag = file.TagAt(i); tag != nullptr && !tag->CollationLabel().empty())
      collations = true;
  if (collations) rows[0].push_back("Collation");
  for (int i = 0; i < n; ++i) {
    TIndexTag* tag = file.TagAt(i);
    if (tag == nullptr) continue;
    rows.push_back({AsText(tag->TagName, codepage), AsText(tag->KeyExpr, codepage),
                    AsText(tag->ForExpr, codepage), std::to_string(tag->KeyLength),
                    std::string(1, TypeLetter(*tag, table)), tag->Unique ? "yes" : "no",
                    IsDescending(*tag) ? "yes" : "no"});
    if (collations) rows.back().push_back(AsText(tag->CollationLabel(), 1252));
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], Chars(row[c]));
  for (const auto& row : rows) {
    std::string line = "  ";
    for (size_t c = 0; c < row.size(); ++c) {
      bool last = c + 1 == row.size();
      if (c == 3)  // the length right-aligned
        line += std::string(width[c] - Chars(row[c]), ' ') + row[c];
      else
        line += last ? row[c] : Padded(row[c], width[c]);
      if (!last) line += "  ";
    }
    Line(line);
  }
}

void PrintTagsJson(const std::string& path, TIndexFormat format, const TIndexFile& file,
                   const TTableFile* table, int codepage) {
  TJson doc = JsonDocument();
  doc["file"] = path;
  doc["format"] = FormatName(format);
  doc["tags"] = TJson::array();
  for (int i = 0; i < file.TagCount(); ++i) {
    TIndexTag* tag = file.TagAt(i);
    if (tag == nullptr) continue;
    doc["tags"].push_back({{"name", AsText(tag->TagName, codepage)},
                           {"key", AsText(tag->KeyExpr, codepage)},
                           {"for", AsText(tag->ForExpr, codepage)},
                           {"key_length", tag->KeyLength},
                           {"key_type", std::string(1, TypeLetter(*tag, table))},
                           {"unique", tag->Unique},
                           {"descending", IsDescending(*tag)}});
    // The collation's name where the format has them (CDX), else null.
    const std::string collation = tag->CollationLabel();
    doc["tags"].back()["collation"] =
        collation.empty() ? TJson(nullptr) : TJson(AsText(collation, 1252));
  }
  JsonLine(doc);
}

// tags over index files.
int CmdTagsOfFiles(const TArgs& args) {
  int status = kExitOk;
  if (!CodepageUsable(args, status)) return status;
  for (const std::string& path : args.Positional) {
    TTableHolder table;
    std::string tableShown;
    if (!OpenTable(args, path, table, tableShown, status)) return status;
    TOpened opened;
    if (!OpenIndexFile(path, table.get(), opened, status)) return status;
    int codepage = CodepageOf(args, opened.Format, status);
    if (status != kExitOk) return status;
    if (g_fileReport != nullptr) {
      g_fileReport->Format = FormatName(opened.Format);
      g_fileReport->Tags += opened.File->TagCount();
    }
    if (args.Has("--json"))
      PrintTagsJson(path, opened.Format, *opened.File, table.get(), codepage);
    else
      PrintTagsTable(path, opened.Format, *opened.File, table.get(), codepage);
  }
  return kExitOk;
}

int CmdTags(const TArgs& args) {
  if (NamesTablesOrFolders(args.Positional))
    return RunOverTables(args, {"tags", CmdTagsOfFiles, true, true});
  return CmdTagsOfFiles(args);
}

// What keys and seek read: the table, the index file (read-only) and the
// chosen tag, with its code page and key kind.
struct TOpenedTag {
  TTableHolder Table;
  TOpened Index;  // released before Table
  TIndexTag* Tag = nullptr;
  int Codepage = 0;
  TKeyKind Kind = TKeyKind::Text;
};

// Opens them; false, with status, after a usage error or a report.
bool OpenTag(const TArgs& args, const std::string& path, TOpenedTag& out, int& status) {
  if (!CodepageUsable(args, status)) return false;
  std::string tableShown;
  if (!OpenTable(args, path, out.Table, tableShown, status)) return false;
  if (!OpenIndexFile(path, out.Table.get(), out.Index, status)) return false;
  out.Codepage = CodepageOf(args, out.Index.Format, status);
  if (status != kExitOk) return false;
  out.Tag = ChooseTag(args, *out.Index.File, path, status);
  if (out.Tag == nullptr) return false;
  out.Kind = KindOf(*out.Tag, out.Table.get());
  return true;
}

// ---------------------------------------------------------------------------
// keys

int CmdKeys(const TArgs& args) {
  const std::string& path = args.Positional[0];
  int status = kExitOk;
  TOpenedTag open;
  if (!OpenTag(args, path, open, status)) return status;
  TIndexTag* tag = open.Tag;
  const int codepage = open.Codepage;
  const bool json = args.Has("--json");
  g_stream = true;
  if (json) {
    // The document is written as the walk goes: its head, each entry, the end.
    TJson head = JsonDocument();
    head["tag"] = AsText(tag->TagName, codepage);
    std::string text = JsonText(head);
    text.pop_back();  // the closing brace
    Out(text + ",\"entries\":[");
  }
  const TKeyListing how{open.Kind, codepage, json, args.Has("--reverse")};
  ListKeys(
      *tag, how, g_out,
      [](std::string& out) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      },
      kStreamChunk);
  if (json) Line("]}");
  return kExitOk;
}

// ---------------------------------------------------------------------------
// seek

// The usage error for a character that the code page cannot hold.
int CodepageError(const std::string& what, std::string_view bad, std::string_view text,
                  int codepage) {
  return UsageError(what + ": " + NotInCodepage(bad, text, codepage));
}

// Text typed on the terminal (UTF-8) in the file's code page; nullopt after
// a usage error naming the character the code page cannot hold.
std::optional<std::string> InCodepage(const std::string& what, const std::string& text,
                                      int codepage, int& status) {
  std::string bad;
  if (auto bytes = EncodeText(text, codepage, bad)) return bytes;
  status = CodepageError(what, bad, text, codepage);
  return std::nullopt;
}

// A value as the user typed it, as the tag's seek text (see SeekTextOf);
// nullopt after a usage error (status set).
std::optional<std::string_view> SeekValue(std::string_view value, const TOpenedTag& open,
                                          std::string& key, int& status) {
  std::string error;
  std::optional<std::string_view> text =
      SeekTextOf({open.Tag, open.Kind, open.Codepage}, value, key, error);
  if (!text) status = UsageError("seek: " + error);
  return text;
}

// One answer of seek into the output.
void SeekAnswer(std::string_view value, int32_t recNo, bool json) {
  AppendSeekAnswer(value, recNo, json, g_out);
  Stream();
}

// Lines of standard input, read in large blocks (as std::getline splits
// them: a last line without its newline still counts). Before it waits for
// more input, the answers so far go out: a program that writes a line and
// reads its answer gets it.
class TLineReader {
 public:
  // The next line, valid until the next call.
  bool Next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.data() + pos_;
      const void* newline = std::memchr(start, '\n', buffer_.size() - pos_);
      if (newline != nullptr) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
        line = std::string_view(start, length);
        pos_ += length + 1;
        return true;
      }
      if (end_) {
        if (pos_ == buffer_.size()) return false;
        line = std::string_view(start, buffer_.size() - pos_);
        pos_ = buffer_.size();
        return true;
      }
      buffer_.erase(0, pos_);
      pos_ = 0;
      const size_t kept = buffer_.size();
      buffer_.resize(kept + kBlock);
      StreamNow();
      const int32_t got = Env().ReadInput(buffer_.data() + kept, kBlock);
      buffer_.resize(kept + static_cast<size_t>(std::max(got, 0)));
      if (got <= 0) end_ = true;
      if (got < 0) failed_ = true;
    }
  }
  // Reading standard input failed (what came before was read).
  bool Failed() const { return failed_; }

 private:
  static constexpr uint32_t kBlock = kMaxTransfer;
  std::string buffer_;
  size_t pos_ = 0;
  bool end_ = false;
  bool failed_ = false;
};

int CmdSeek(const TArgs& args) {
  const std::string& path = args.Positional[0];
  const std::string& value = args.Positional[1];
  int status = kExitOk;
  TOpenedTag open;
  if (!OpenTag(args, path, open, status)) return status;
  TIndexTag* tag = open.Tag;
  const bool json = args.Has("--json");
  std::string key;
  if (value != "-") {
    std::optional<std::string_view> text = SeekValue(value, open, key, status);
    if (!text) return status;
    int32_t recNo = tag->Seek(*text);
    (void)tag->Flush();  // a seek writes nothing
    if (json || recNo != 0) SeekAnswer(value, recNo, json);
    return recNo != 0 ? kExitOk : kExitFindings;
  }
  // Values from standard input, one a line; one line of output for each.
  g_stream = true;
  bool missing = false;
  std::string_view line;
  TLineReader input;
  while (input.Next(line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<std::string_view> text = SeekValue(line, open, key, status);
    if (!text) {
      (void)tag->Flush();
      return status;
    }
    const int32_t recNo = tag->Seek(*text);
    if (recNo == 0) missing = true;
    SeekAnswer(line, recNo, json);
  }
  (void)tag->Flush();  // a seek writes nothing
  if (input.Failed()) return UsageError("seek: standard input could not be read");
  return missing ? kExitFindings : kExitOk;
}

// ---------------------------------------------------------------------------
// check

// check of one index file.
int CmdCheckFile(const TArgs& args) {
  const std::string& path = args.Positional[0];
  int status = kExitOk;
  TTableHolder table;
  std::string tableShown;
  if (!OpenTable(args, path, table, tableShown, status)) return status;
  TOpened opened;
  TCheckResult result;
  int tags = 0;
  if (!OpenIndexFile(path, table.get(), opened, status, true)) {
    if (!opened.Empty) return status;
    // What a create that failed leaves behind: no index at all.
    result.Findings.push_back("the file is empty (0 bytes): it holds no index");
  } else {
    // The tags are compared with one state of the table: its table lock
    // keeps the programs that share it from changing or adding records (and
    // so their keys) for the run, and the index lock keeps the index whole.
    if (table != nullptr && !table->LockTable(opened.File->Scheme)) return kExitFailure;
    TIndexLock reading(*opened.File, false);
    if (!reading.Held()) return kExitFailure;
    for (int i = 0; i < opened.File->TagCount(); ++i) {
      TIndexTag* tag = opened.File->TagAt(i);
      if (tag == nullptr) continue;
      ++tags;
      std::vector<std::string> reports;
      {
        TCollectReports collect(reports);
        CheckTag(*opened.File, *tag, table != nullptr, result);
      }
      for (const std::string& r : reports)
        result.Findings.push_back("tag " + tag->TagName + ": " + r);
    }
    std::vector<std::string> reports;
    {
      TCollectReports collect(reports);
      CheckFile(*opened.File, result);
    }
    for (const std::string& r : reports) result.Findings.push_back(r);
    if (!reading.Release()) return kExitFailure;
    if (table != nullptr && !table->UnlockTable()) return kExitFailure;
  }
  size_t n = result.Findings.size();
  // Nothing wrong, but some tag not compared with the table: not verified.
  status = n > 0 ? kExitFindings : result.NotCompared > 0 ? kExitNotVerified : kExitOk;
  if (g_fileReport != nullptr) {
    g_fileReport->Format = FormatName(opened.Format);
    g_fileReport->Tags = tags;
    g_fileReport->Keys = result.Keys;
    g_fileReport->Findings = result.Findings;
    g_fileReport->Notes = result.Notes;
    g_fileReport->NotCompared = result.NotCompared;
  }
  if (args.Has("--json")) {
    TJson doc = JsonDocument();
    doc["file"] = path;
    doc["format"] = FormatName(opened.Format);
    doc["table"] = table ? TJson(tableShown) : TJson(nullptr);
    doc["tag_count"] = tags;
    doc["pages"] = result.Pages;
    doc["keys"] = result.Keys;
    doc["findings"] = result.Findings;
    doc["notes"] = result.Notes;
    JsonLine(doc);
    return status;
  }
  for (const std::string& f : result.Findings) Line(f);
  for (const std::string& note : result.Notes) Line(note);
  std::string summary = path + ": " + std::to_string(tags) + (tags == 1 ? " tag, " : " tags, ") +
                        std::to_string(result.Pages) + " pages, " + std::to_string(result.Keys) +
                        " keys";
  if (table) summary += ", compared with " + tableShown;
  summary += ": " + (n == 0 ? std::string("no findings")
                            : std::to_string(n) + (n == 1 ? " finding" : " findings"));
  Line(summary);
  return status;
}

int CmdCheck(const TArgs& args) {
  if (NamesTablesOrFolders(args.Positional))
    return RunOverTables(args, {"check", CmdCheckFile, true, true});
  return CmdCheckFile(args);
}

// ---------------------------------------------------------------------------
// index and reindex

// A progress bar on standard error, fed by the table's Progress calls:
// (-1, 1, records) starts reading, (1, recno, 0) per record, (-1, 2, keys)
// starts writing, (2, k, 0) per key, (0, 0, 0) ends a phase.
class TProgressBar {
 public:
  void Update(int32_t code, int32_t value, int32_t total) {
    if (code == -1) {
      phase_ = value == 1 ? "reading records" : "writing keys";
      total_ = total;
      shown_ = -1;
      Draw(0);
    } else if (code == 0) {
      if (total_ > 0) Draw(total_);
      std::fputc('\n', stderr);
      g_barShown = false;
      total_ = 0;
    } else {
      Draw(value);
    }
  }

 private:
  void Draw(int32_t value) {
    int percent = total_ > 0 ? static_cast<int>(int64_t{value} * 100 / total_) : 0;
    percent = std::clamp(percent, 0, 100);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%-16s [%s%s] %3d%%", phase_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), percent);
    std::fflush(stderr);
    g_barShown = true;
  }

  std::string phase_;
  int32_t total_ = 0;
  int shown_ = -1;
};

void AttachProgress(TDbfTable& table, bool quiet, std::unique_ptr<TProgressBar>& bar) {
  if (quiet || !g_fileBars || !Env().ErrorIsTerminal()) return;
  bar = std::make_unique<TProgressBar>();
  TProgressBar* b = bar.get();
  table.OnProgress = [b](int32_t code, int32_t value, int32_t total) {
    b->Update(code, value, total);
  };
}

int CountKeys(TIndexTag& tag) {
  if (tag.BuiltKeys >= 0) return static_cast<int>(tag.BuiltKeys);  // counted by the build
  int n = 0;
  for (int32_t r = WalkStart(tag); r != 0; r = tag.Move(kMoveNext)) ++n;
  (void)tag.Flush();  // a walk writes nothing
  return n;
}

// Refuses an index path that names the table itself (a hard link, say):
// writing the index would overwrite the table.
bool NotTheTable(const std::string& indexPath, const FileInfo& index, const std::string& tablePath,
                 const FileInfo& table, int& status) {
  if (index.Kind == FileKind::Missing || index.Device != table.Device || index.Inode != table.Inode)
    return true;
  std::fprintf(stderr, "keyscope: %s: names the same file as the table %s\n", indexPath.c_str(),
               tablePath.c_str());
  status = kExitFailure;
  return false;
}

// Checks the paths of a build (regular files, the index not the table),
// opens an existing index for exclusive use (lock), then the table: for
// exclusive use too when the index exists, as replacing it needs. Null with
// status set when it cannot go on.
std::unique_ptr<TDbfTable> OpenBuildTable(const std::string& path, const std::string& full,
                                          const std::string& tablePath, int& status,
                                          std::unique_ptr<TDiskFile>& lock) {
  const std::string tableFull = FullPath(tablePath);
  FileInfo indexInfo = Env().Examine(full), tableInfo = Env().Examine(tableFull);
  if (!TableThere(tablePath, status) || !RegularOrMissing(path, indexInfo, status) ||
      !NotTheTable(path, indexInfo, tablePath, tableInfo, status))
    return nullptr;
  if (!HoldIndex(full, true, lock)) {
    status = kExitFailure;
    return nullptr;
  }
  std::unique_ptr<TDbfTable> table =
      TDbfTable::Init(tableFull, lock != nullptr ? kModeExclusiveRead : kModeRead);
  if (table == nullptr) {
    if (!g_failed) ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    status = kExitFailure;
  }
  return table;
}

// A file whose tags were not all read is not rebuilt from the part that
// was: false after saying what could not be read and what can be done.
bool ReadWholeOrTell(const std::string& path, const TIndexFile& file) {
  if (file.ReadWhole()) return true;
  for (const std::string& name : file.UnreadTags)
    std::fprintf(stderr,
                 "keyscope: %s: tag %s could not be read; keyscope index can define it again\n",
                 path.c_str(), name.c_str());
  if (file.UnreadDirectory)
    std::fprintf(stderr, "keyscope: %s: the list of tags could not be read whole\n", path.c_str());
  std::fprintf(stderr,
               "keyscope: %s: nothing was changed; reindex --salvage rebuilds the tags that "
               "could be read, keeping the old file as %s.bak\n",
               path.c_str(), path.c_str());
  return false;
}

// A tag added to a file whose trees are damaged would take pages that they
// still name: false after saying so. The file is checked through an object
// of its own, read-only, so that what the check meets is no error of the
// build.
bool TreesSoundOrTell(const std::string& path, TIndexFormat format, const std::string& full) {
  TCheckResult result;
  std::vector<std::string> reports;
  {
    TCollectReports collect(reports);
    std::unique_ptr<TIndexFile> file = OpenIndex(format, full, nullptr, kModeRead);
    // What cannot be opened or read whole is told by the build's own open.
    if (file == nullptr || !file->ReadWhole()) return true;
    for (int i = 0; i < file->TagCount(); ++i)
      if (TIndexTag* tag = file->TagAt(i)) CheckTag(*file, *tag, false, result);
    CheckFile(*file, result);
  }
  result.Findings.insert(result.Findings.end(), reports.begin(), reports.end());
  if (result.Findings.empty()) return true;
  std::fprintf(stderr,
               "keyscope: %s: the file is damaged (%s); nothing was changed; keyscope check "
               "lists what is wrong, and reindex rebuilds every tag from the table\n",
               path.c_str(), result.Findings.front().c_str());
  return false;
}

int CmdIndex(const TArgs& args) {
  const std::string& tablePath = args.Positional[0];
  const std::string& path = args.Positional[1];
  std::optional<std::string> tagName = args.Value("--tag");
  std::optional<std::string> keyArg = args.Value("--key");
  if (!keyArg || keyArg->empty()) return UsageError("index: --key EXPR is required");
  std::string forArg = args.Value("--for").value_or("");
  TIndexFormat format = FormatFromExtension(path);
  if (!IsIndexFormat(format))
    return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
  const TFormatTraits traits = TraitsOf(format);
  const bool single = traits.SingleOrder;
  if (!tagName) {
    if (!single)
      return UsageError("index: --tag NAME is required for a " + std::string(FormatName(format)) +
                        " file");
    tagName = "";
  } else if (single) {
    std::fprintf(stderr,
                 "keyscope: note: an %s file holds one order, named after the file; --tag %s is "
                 "not used\n",
                 FormatName(format), tagName->c_str());
  }
  if (!traits.ForCondition && !forArg.empty())
    return UsageError("index: an " + std::string(FormatName(format)) +
                      " file cannot hold a FOR expression");
  if (!traits.Descending && args.Has("--descending"))
    return UsageError("index: an " + std::string(FormatName(format)) +
                      " file cannot hold a descending order");
  int status = kExitOk;
  int codepage = CodepageOf(args, format, status);
  if (status != kExitOk) return status;
  std::optional<std::string> keyExpr = InCodepage("index", *keyArg, codepage, status);
  if (!keyExpr) return status;
  std::optional<std::string> forExpr = InCodepage("index", forArg, codepage, status);
  if (!forExpr) return status;
  const std::string full = FullPath(path);
  // Exclusive use of an existing index and of its table (refused while
  // another program has either open).
  std::unique_ptr<TDiskFile> lock;
  std::unique_ptr<TDbfTable> table = OpenBuildTable(path, full, tablePath, status, lock);
  if (table == nullptr) return status;
  bool quiet = args.Has("--quiet");
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  // A key or FOR expression that cannot be evaluated cannot be built.
  g_expressionsFatal = true;
  const bool existed = lock != nullptr;
  std::unique_ptr<TIndexFile> file;
  TIndexTag* tag = nullptr;
  const bool ascending = !args.Has("--descending"), unique = args.Has("--unique");
  if (!single && existed) {
    if (!TreesSoundOrTell(path, format, full)) return kExitFailure;
    file = OpenIndex(format, full, table.get(), kModeSharedReadWrite);
    if (file == nullptr) {
      ReportError(LastError ? LastError : dos::kAccessDenied, kSubOpen, path);
      return kExitFailure;
    }
    if (!ReadWholeOrTell(path, *file)) return kExitFailure;
    // The tag goes into a copy of the file that replaces it only when
    // complete: every tag it held stays whole on failure.
    bool ok = file->LockAll() && file->Replace(-1, [&] {
      tag = file->AddTag(*tagName, *keyExpr, *forExpr, ascending, unique);
      return tag != nullptr;
    });
    if (!file->Unlock() || !ok) tag = nullptr;
  } else {
    // Written beside the old file (or where there is none) and put in
    // place when complete; a failure leaves nothing behind.
    CreateFilesAside = true;
    file = CreateIndex(format, full, table.get());
    CreateFilesAside = false;
    if (file == nullptr) {
      ReportError(LastError ? LastError : dos::kAccessDenied, kSubCreate, path);
      return kExitFailure;
    }
    tag = file->AddTag(*tagName, *keyExpr, *forExpr, ascending, unique);
    if (tag != nullptr && (!tag->Flush() || g_failed || !file->Publish(existed))) tag = nullptr;
  }
  if (tag == nullptr || g_failed) {
    file.reset();
    // A reported error is the only line.
    if (!g_failed) std::fprintf(stderr, "keyscope: %s: the tag could not be built\n", path.c_str());
    return kExitFailure;
  }
  int keys = CountKeys(*tag);
  std::string name = tag->TagName;
  file.reset();
  if (!quiet)
    Line(path + ": tag " + name + ", " + std::to_string(keys) + (keys == 1 ? " key" : " keys"));
  return kExitOk;
}

// reindex of one index file: from the table --table names, else from the
// one of its name beside it.
int CmdReindexFile(const TArgs& args) {
  const std::string& path = args.Positional[0];
  TIndexFormat format = FormatFromExtension(path);
  if (!IsIndexFormat(format))
    return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
  std::string tablePath = args.Value("--table").value_or("");
  if (tablePath.empty()) {
    tablePath = TableBeside(path);
    if (tablePath.empty()) {
      const std::string name = NameOf(path);
      return UsageError("reindex: " + path + ": no table: looked for " +
                        name.substr(0, name.rfind('.')) + ".dbf (any letter case) in " +
                        DirectoryOf(FullPath(path)) + "; --table names it");
    }
    std::fprintf(stderr, "keyscope: note: %s: rebuilt from the table %s beside it\n", path.c_str(),
                 tablePath.c_str());
  }
  int status = kExitOk;
  const std::string full = FullPath(path);
  // Exclusive use of the index and of its table before anything is read.
  std::unique_ptr<TDiskFile> lock;
  std::unique_ptr<TDbfTable> table = OpenBuildTable(path, full, tablePath, status, lock);
  if (table == nullptr) return status;
  bool quiet = args.Has("--quiet");
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  g_expressionsFatal = true;
  // Salvaging, what the open cannot read is a warning: the tags it could
  // read are rebuilt, and the build begins after the open.
  const bool salvage = args.Has("--salvage");
  std::vector<std::string> unread;
  std::unique_ptr<TIndexFile> file;
  {
    std::optional<TCollectReports> collect;
    if (salvage) collect.emplace(unread);
    file = lock ? OpenIndex(format, full, table.get(), kModeSharedReadWrite) : nullptr;
  }
  if (file == nullptr) {
    if (!unread.empty()) {
      std::fprintf(stderr, "%s\n", unread.front().c_str());
      return kExitFailure;
    }
    ReportError(dos::kFileNotFound, kSubOpen, path);
    return kExitFailure;
  }
  if (salvage) {
    for (const std::string& line : unread) g_warnings += "keyscope: warning: " + line + "\n";
    for (const std::string& name : file->UnreadTags)
      g_warnings += "keyscope: warning: " + path + ": tag " + name +
                    " could not be read and is not in the rebuilt file\n";
    if (file->UnreadDirectory)
      g_warnings += "keyscope: warning: " + path +
                    ": the list of tags could not be read whole; the rebuilt file holds the tags "
                    "that were read\n";
    file->Salvage = true;
    file->BackupName = full + ".bak";
    file->BeginBuild();
  } else if (!ReadWholeOrTell(path, *file)) {
    return kExitFailure;
  }
  // The rebuilt file replaces the old one only when complete.
  if (args.Has("--backup")) file->BackupName = full + ".bak";
  if (!file->Reindex() || g_failed) {
    if (!g_failed)
      std::fprintf(stderr, "keyscope: %s: the file could not be rebuilt\n", path.c_str());
    return kExitFailure;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < file->TagCount(); ++i) {
    TIndexTag* tag = file->TagAt(i);
    if (tag == nullptr) continue;
    int keys = CountKeys(*tag);
    lines.push_back(path + ": tag " + tag->TagName + ", " + std::to_string(keys) +
                    (keys == 1 ? " key" : " keys"));
    if (g_fileReport != nullptr) {
      ++g_fileReport->Tags;
      g_fileReport->Keys += keys;
    }
  }
  if (g_fileReport != nullptr) g_fileReport->Format = FormatName(format);
  file.reset();
  if (!quiet)
    for (const std::string& l : lines) Line(l);
  return kExitOk;
}

int CmdReindex(const TArgs& args) {
  if (NamesTablesOrFolders(args.Positional))
    return RunOverTables(args, {"reindex", CmdReindexFile, false, false});
  return CmdReindexFile(args);
}

// ---------------------------------------------------------------------------
// eval

// The value in its own terms: text as it is, a number as STR shows it, a date
// as YYYY-MM-DD (empty: ""), a logical value as true or false.
TJson EvalValueJson(const TExprValue& v, int codepage) {
  switch (v.Type) {
    case 'N': {
      // A number too wide for its width is the asterisks its key holds.
      const std::string text = TrimLeftStr(KeyText(v));
      if (text.find('*') != std::string::npos) return text;
      return JsonNumber(text);
    }
    case 'L':
      return v.Logical;
    case 'D':
    case 'T': {
      if (v.Julian == 0) return "";
      const std::string dtos = JulianToDtos(v.Julian);
      std::string text = dtos.substr(0, 4) + "-" + dtos.substr(4, 2) + "-" + dtos.substr(6, 2);
      if (v.Type == 'T') {
        char clock[16];
        const int32_t s = v.Millis / 1000;
        std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(s / 3600),
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        text += clock;
      }
      return text;
    }
    default:
      return AsText(v.Text, codepage);
  }
}

int CmdEval(const TArgs& args) {
  const std::string& tablePath = args.Positional[0];
  const std::string& exprArg = args.Positional[1];
  int32_t record = 1;
  if (std::optional<std::string> r = args.Value("--record")) {
    const char* end = r->data() + r->size();
    auto [at, ec] = std::from_chars(r->data(), end, record);
    if (ec != std::errc() || at != end || record < 0)
      return UsageError("eval: --record " + QuotedValue(*r) + " is not a record number");
  }
  int status = kExitOk;
  if (!RegularOrMissing(tablePath, status)) return status;
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(FullPath(tablePath), 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    return kExitFailure;
  }
  // FoxPro tables speak FoxPro; the others Clipper, unless --dialect says.
  const bool foxTable = table->Version == 0x30 || table->Version == 0x31 ||
                        table->Version == 0x32 || table->Version == 0xF5;
  int codepage = foxTable ? 1252 : 437;
  if (std::optional<std::string> cp = args.Value("--codepage")) {
    codepage = std::atoi(cp->c_str());
    if (!CodepageKnown(codepage))
      return UsageError("unknown code page " + QuotedValue(*cp) + " (437, 850, 1252 or 28591)");
  }
  std::optional<std::string> text = InCodepage("eval", exprArg, codepage, status);
  if (!text) return status;
  if (record > table->RecCount)
    return UsageError("eval: the table has " + std::to_string(table->RecCount) +
                      (table->RecCount == 1 ? " record" : " records") + ", no record " +
                      std::to_string(record));
  if (record == 0 && table->RecCount == 0) record = 0;
  g_expressionsFatal = true;
  const TExprDialect dialect = ExpressionDialect ? *ExpressionDialect
                               : foxTable        ? TExprDialect::FoxPro
                                                 : TExprDialect::Clipper;
  std::unique_ptr<TExpression> expr = TExpression::Compile(*text, table.get(), dialect);
  if (expr == nullptr) return kExitFailure;  // reported
  TExprValue value;
  bool ok;
  if (record == 0) {
    ok = expr->EvaluateBlank(value);
  } else {
    if (table->Move(record) != record) return kExitFailure;  // reported by the table
    ok = expr->Evaluate(value);
  }
  if (!ok) return kExitFailure;
  const std::string key = KeyText(value);
  const int length = value.Type == 'N'   ? DisplayWidth(value)
                     : value.Type == 'D' ? 8
                     : value.Type == 'L' ? 1
                                         : static_cast<int>(key.size());
  const std::string hex = HexOf(key);
  const TJson shown = EvalValueJson(value, codepage);
  if (args.Has("--json")) {
    TJson doc = JsonDocument();
    doc["expr"] = exprArg;
    doc["record"] = record;
    doc["type"] = std::string(1, value.Type);
    doc["length"] = length;
    doc["value"] = shown;
    doc["hex"] = hex;
    JsonLine(doc);
  } else {
    const bool quoted = shown.is_string() && value.Type != 'N';
    Line("value:  " + (quoted              ? "\"" + shown.get<std::string>() + "\""
                       : shown.is_string() ? shown.get<std::string>()
                                           : shown.dump()));
    Line("type:   " + std::string(1, value.Type));
    Line("length: " + std::to_string(length));
    Line("hex:    " + hex);
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// sync

int CmdSync(const TArgs& args) {
  const std::string& tablePath = args.Positional[0];
  const bool dryRun = args.Has("--dry-run");
  const bool json = args.Has("--json");
  int status = kExitOk;
  if (!RegularOrMissing(tablePath, status)) return status;
  TTableHolder table = TDbfTable::Init(FullPath(tablePath), 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    return kExitFailure;
  }
  // The table's indexes as the applications find them (its production
  // index, NTX and NDX files of its name) and the files named.
  TIndexSearch search;
  search.Named.assign(args.Positional.begin() + 1, args.Positional.end());
  const TTableIndexes found = FindTableIndexes(tablePath, search);
  for (const std::string& f : found.Findings)
    std::fprintf(stderr, "keyscope: %s: %s\n", tablePath.c_str(), f.c_str());
  if (!found.Findings.empty()) return kExitFailure;
  std::vector<std::string> paths;
  for (const TFoundIndex& index : found.Indexes) paths.push_back(index.Path);
  if (paths.empty())
    return UsageError("sync: " + tablePath +
                      " has no index files of its own; name the index files to bring up to date");
  bool current = true, untouched = false;
  for (const std::string& path : paths) {
    const TIndexFormat format = FormatFromExtension(path);
    if (!IsIndexFormat(format))
      return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
    if (!RegularOrMissing(path, status)) return status;
    // Shared like the application's own opens: the lock is taken for the
    // change alone, and the file is changed in place, never replaced.
    std::unique_ptr<TIndexFile> file =
        OpenIndex(format, FullPath(path), table.get(), dryRun ? kModeRead : kModeSharedReadWrite);
    if (file == nullptr) {
      if (!g_failed) ReportError(dos::kFileNotFound, kSubOpen, path);
      return kExitFailure;
    }
    if (!ReadWholeOrTell(path, *file)) return kExitFailure;
    std::vector<TSyncCounts> counts(static_cast<size_t>(file->TagCount()));
    auto syncAll = [&] {
      for (int i = 0; i < file->TagCount(); ++i)
        if (!SyncTag(*file->TagAt(i), !dryRun, counts[static_cast<size_t>(i)])) return false;
      return true;
    };
    const bool ok = dryRun ? syncAll() : file->ChangeInPlace(syncAll);
    if (!ok || g_failed) {
      std::fprintf(stderr, "keyscope: %s: not brought up to date; the file is as it was\n",
                   path.c_str());
      return kExitFailure;
    }
    TJson tags = TJson::array();
    for (int i = 0; i < file->TagCount(); ++i) {
      const TSyncCounts& c = counts[static_cast<size_t>(i)];
      const std::string& name = file->TagAt(i)->TagName;
      if (!c.Evaluated) untouched = true;
      if (dryRun && (c.Deleted > 0 || c.Inserted > 0)) current = false;
      if (json) {
        TJson t;
        t["name"] = name;
        t["deleted"] = c.Deleted;
        t["inserted"] = c.Inserted;
        t["untouched"] = c.Evaluated ? TJson(nullptr) : TJson(c.Why);
        tags.push_back(t);
      } else if (!c.Evaluated) {
        Line(path + ": tag " + name + ": left untouched: " + c.Why);
      } else {
        Line(path + ": tag " + name + ": " + std::to_string(c.Deleted) +
             (dryRun ? " to delete, " : " deleted, ") + std::to_string(c.Inserted) +
             (dryRun ? " to insert" : " inserted"));
      }
    }
    if (json) {
      TJson doc = JsonDocument();
      doc["file"] = path;
      doc["format"] = FormatName(format);
      doc["table"] = tablePath;
      doc["dry_run"] = dryRun;
      doc["tags"] = tags;
      JsonLine(doc);
    }
  }
  if (untouched) return kExitNotVerified;
  return current ? kExitOk : kExitFindings;
}

int CmdExport(const TArgs& args) {
  return RunExport({args.Positional[0], args.Values, args.Flags});
}

// The SET commands that change keys, from the command line.
int ApplyExpressionSettings(const TArgs& args) {
  if (std::optional<std::string> d = args.Value("--dialect")) {
    const std::string name = AsciiUpper(*d);
    if (name == "FOXPRO")
      ExpressionDialect = TExprDialect::FoxPro;
    else if (name == "CLIPPER")
      ExpressionDialect = TExprDialect::Clipper;
    else if (name == "DBASE")
      ExpressionDialect = TExprDialect::dBase;
    else
      return UsageError("unknown dialect '" + *d + "' (foxpro, clipper or dbase)");
  }
  if (std::optional<std::string> d = args.Value("--date")) {
    // The SET DATE names, in the order of the DateFormat codes.
    static const char* const kNames[] = {"AMERICAN", "ANSI",    "BRITISH", "FRENCH",
                                         "GERMAN",   "ITALIAN", "JAPAN",   "USA",
                                         "MDY",      "DMY",     "YMD"};
    const std::string name = AsciiUpper(*d);
    int code = -1;
    for (int i = 0; i < 11; ++i)
      if (name == kNames[i]) code = i;
    if (code < 0)
      return UsageError("unknown date format '" + *d +
                        "' (american, ansi, british, french, german, italian, japan, usa, mdy, "
                        "dmy or ymd)");
    DateFormat = static_cast<uint8_t>(code);
  }
  if (args.Has("--century")) ShowCentury = true;
  if (args.Has("--exact")) ExactCompare = true;
  auto number = [&](const char* option, int low, int high, int& out) {
    std::optional<std::string> v = args.Value(option);
    if (!v) return true;
    const char* end = v->data() + v->size();
    auto [at, ec] = std::from_chars(v->data(), end, out);
    if (ec == std::errc() && at == end && out >= low && out <= high) return true;
    UsageError(std::string(option) + " '" + *v + "' is not a number from " + std::to_string(low) +
               " to " + std::to_string(high));
    return false;
  };
  int epoch = DateEpoch, decimals = DecimalPlaces, wait = 0;
  if (!number("--epoch", 100, 9999, epoch) || !number("--decimals", 0, 15, decimals) ||
      !number("--wait", 0, 86400, wait))
    return kExitFailure;
  ExclusiveWaitSeconds = wait;
  LockSchemeSetting.reset();
  if (std::optional<std::string> scheme = args.Value("--lock-scheme")) {
    LockSchemeSetting = ParseLockScheme(*scheme);
    if (!LockSchemeSetting)
      return UsageError("unknown lock scheme '" + *scheme + "' (foxpro, clipper, dbase or none)");
  }
  DateEpoch = static_cast<int16_t>(epoch);
  DecimalPlaces = static_cast<uint8_t>(decimals);
  auto& variables = Settings().MemoryVariables;
  variables.clear();
  auto given = args.Repeated.find("--var");
  for (const std::string& v :
       given != args.Repeated.end() ? given->second : std::vector<std::string>()) {
    const size_t eq = v.find('=');
    const std::string key =
        eq == std::string::npos ? std::string() : MemoryVariableKey(v.substr(0, eq));
    if (key.empty() || eq + 1 >= v.size())
      return UsageError("--var '" + v +
                        "' is not NAME=VALUE (a name, and a literal: \"text\", "
                        "12.5, {^2024-01-31}, .T.)");
    variables[key] = v.substr(eq + 1);
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// The command line's declarations: every option once with its help, every
// command with its arguments, its options and the function that runs it.
// A new option is one entry of kOptions; a new command one entry of
// Commands().

struct TOptionDef {
  const char* Name;
  const char* Value;  // the value's name in the help; null for a flag
  const char* Help;
};

const TOptionDef kOptions[] = {
    {"--json", nullptr, "JSON on standard output, one document a line"},
    {"--table", "TABLE.dbf", "the index's table (read-only): key types, expressions evaluated"},
    {"--codepage", "N",
     "code page of the file's text: 437, 850, 1252, 28591 (CDX: 1252, else 437)"},
    {"--tag", "NAME", "the tag (letter case ignored); default: the first"},
    {"--reverse", nullptr, "from the last entry to the first"},
    {"--key", "EXPR", "the key expression"},
    {"--for", "EXPR",
     "the FOR expression: only records for which it is true get a key (export: are written)"},
    {"--unique", nullptr, "one entry per key value"},
    {"--descending", nullptr, "the order from high to low"},
    {"--quiet", nullptr, "no progress bar and no summary, only errors"},
    {"--backup", nullptr, "keep the file replaced as INDEXFILE.bak"},
    {"--salvage", nullptr,
     "rebuild the tags that can be read of a file whose tag list or tag headers are damaged "
     "(the old file kept as INDEXFILE.bak)"},
    {"--dialect", "NAME",
     "expression dialect: foxpro, clipper or dbase (default: the format's own; CDX foxpro, NTX "
     "clipper, NDX and MDX dbase)"},
    {"--date", "FORMAT",
     "SET DATE: american, ansi, british, french, german, italian, japan, usa, mdy, dmy or ymd "
     "(default american)"},
    {"--century", nullptr, "SET CENTURY ON: four-digit years in DTOC() and CTOD()"},
    {"--epoch", "YEAR", "SET EPOCH: CTOD() puts two-digit years in YEAR..YEAR+99 (default 1900)"},
    {"--decimals", "N", "SET DECIMALS: decimals of computed numbers (default 2)"},
    {"--exact", nullptr, "SET EXACT ON: string comparisons ignore only trailing blanks"},
    {"--var", "NAME=VALUE",
     "a memory variable of the key and FOR expressions (m.NAME, or a name that is no field), "
     "its value a literal of the dialect: \"text\", 12.5, {^2024-01-31}, .T.; repeatable"},
    {"--record", "N", "the record (default 1; 0: the blank record past the last)"},
    {"--order", "TAG", "the order: a tag of --index, or of the table's production index"},
    {"--index", "FILE",
     "export: the index file of the order; with a table: one more of its index files "
     "(repeatable)"},
    {"--from", "VALUE", "the first key (a character key: keys that begin with it)"},
    {"--to", "VALUE", "the last key (a character key: keys that begin with it)"},
    {"--deleted", "MODE", "records marked deleted: include (default), skip or only"},
    {"--format", "FORMAT", "csv, jsonl or sqlite"},
    {"--out", "FILE", "the file written (default: standard output)"},
    {"--force", nullptr, "replace an existing --out file"},
    {"--dry-run", nullptr, "report what would change and write nothing"},
    {"--lock-scheme", "NAME",
     "the locks taken beside applications that share the files: foxpro, clipper, dbase or none "
     "(default: the format's own; CDX foxpro, NTX clipper, NDX and MDX dbase)"},
    {"--wait", "SECONDS",
     "wait up to SECONDS for exclusive use while another program has the index or its table "
     "open (default 0: refused at once)"},
    {"--no-table", nullptr, "no table, even when one of the index's name is beside it"},
    {"--guess", nullptr,
     "with a table or folder: NTX and NDX files of other names whose expressions name only "
     "fields of one table are taken as its indexes (reported as guesses)"},
    {"--recursive", nullptr, "with a folder: its subfolders too"},
};

// Options given more than once keep every value (the others the last).
bool Repeatable(std::string_view name) {
  return name == "--var" || name == "--index";
}

// The options of the forms over tables and folders.
std::vector<std::string> WithTables(std::vector<std::string> options) {
  for (const char* o : {"--index", "--guess", "--recursive"}) options.push_back(o);
  return options;
}

// The options of the SET commands that change keys, taken by every command
// that evaluates expressions.
std::vector<std::string> WithSettings(std::vector<std::string> options) {
  for (const char* o :
       {"--dialect", "--date", "--century", "--epoch", "--decimals", "--exact", "--var"})
    options.push_back(o);
  return options;
}

struct TCommandDef {
  const char* Name;
  const char* Summary;  // one line for the list of commands
  const char* Description;
  struct TArgument {
    const char* Name;
    int Count;  // -1: one or more; -2: any number
    const char* Help;
  };
  std::vector<TArgument> Arguments;
  // The options; a name ending in '!' is required.
  std::vector<std::string> Options;
  int (*Run)(const TArgs& args);
};

const std::vector<TCommandDef>& Commands() {
  static const std::vector<TCommandDef> commands = {
      {"tags",
       "the tags of each file (the default command)",
       "For each file its format and a table of its tags: name, key expression, FOR expression, "
       "key length, key type, unique, descending (CDX: and collation). With --json one document a "
       "file: {\"keyscope\", "
       "\"file\", \"format\", \"tags\": [{\"name\", \"key\", \"for\", \"key_length\", "
       "\"key_type\", \"unique\", \"descending\", \"collation\"}]}. A table (.dbf) stands for its "
       "index files, a folder for its tables and the index files no table claims (see check). An "
       "index file without --table is read with the table of its name beside it, when there is "
       "one.",
       {{"FILE", -1, "index files, tables (.dbf) or folders"}},
       WithTables(WithSettings({"--json", "--table", "--no-table", "--codepage", "--lock-scheme"})),
       CmdTags},
      {"keys",
       "the entries of one tag in order",
       "Walks one tag in its logical order: one line per entry with the record number and the "
       "key. Character keys are shown as text, numeric and date keys as numbers and YYYY-MM-DD "
       "when the file records the key type or the table gives it; other keys in hexadecimal. "
       "With --json: {\"keyscope\", \"tag\", \"entries\": [{\"recno\", \"key\", \"hex\"}]}, hex "
       "holding the key bytes as the file stores them.",
       {{"FILE", 1, "the index file"}},
       WithSettings({"--tag", "--reverse", "--json", "--table", "--no-table", "--codepage",
                     "--lock-scheme"}),
       CmdKeys},
      {"seek",
       "the record number of a key",
       "Prints the record number of the first entry whose key is VALUE (a date as YYYY-MM-DD or "
       "YYYYMMDD); exit status 1 when there is none. A character VALUE finds the first key that "
       "begins with it. VALUE - reads the values from standard input, one a line, and prints a "
       "line for each: the record number, or - when there is none (exit status 1 when any was "
       "missing). With --json: one {\"value\", \"recno\"} a line, recno null when missing. The "
       "answers so far go out before more input is awaited.",
       {{"FILE", 1, "the index file"}, {"VALUE", 1, "the value sought; - for standard input"}},
       WithSettings({"--tag", "--table", "--no-table", "--codepage", "--json", "--lock-scheme"}),
       CmdSeek},
      {"check",
       "verifies every tag's tree (and keys, with --table)",
       "Verifies every tag's tree: keys in order, every page inside the file and reached once, "
       "sibling links and counts consistent. With a table, every record that the tag's FOR "
       "expression admits must have its key exactly once and no key may point past the table. "
       "Prints each finding, each note (what could not be judged) and a summary. Exit status 1 "
       "when there are findings; 3 when there are none but some tag could not be compared with "
       "the table. With --json: {\"keyscope\", \"file\", \"format\", \"table\", \"tag_count\", "
       "\"pages\", \"keys\", \"findings\": [...], \"notes\": [...]}. An index file without "
       "--table is compared with the table of its name beside it, when there is one (--no-table: "
       "not). FILE may be a table (.dbf): each of its index files is checked with it (the "
       "production CDX or MDX file its header marks, the NTX, NDX, CDX and MDX files of its name "
       "beside it, those --index names, and with --guess NTX and NDX files of other names whose "
       "expressions name only its fields), and a marked production index that is missing is a "
       "finding. FILE may be a folder: each table in it (--recursive: in its subfolders too) with "
       "its index files, then the index files that no table claims, checked alone, and a summary. "
       "Names compare without regard to letter case. The exit status is the worst of the files'. "
       "With --json a table or folder gives one document: {\"keyscope\", \"command\", \"targets\", "
       "\"files\": [...], \"notes\", \"summary\"}, an entry for each table and each index file.",
       {{"FILE", 1, "the index file, a table (.dbf) or a folder"}},
       WithTables(WithSettings({"--table", "--no-table", "--json", "--lock-scheme"})),
       CmdCheck},
      {"index",
       "builds a tag from a .dbf table",
       "Builds a tag from the table's records. The file is created when missing (the format from "
       "its extension); in a CDX or MDX file a tag of the same name is replaced. An NTX or NDX "
       "file holds one order, named after the file, and is written anew. --tag is required for "
       "CDX and MDX.",
       {{"TABLE.dbf", 1, "the table"}, {"INDEXFILE", 1, "the index file written"}},
       WithSettings({"--tag", "--key!", "--for", "--codepage", "--unique", "--descending",
                     "--quiet", "--lock-scheme", "--wait"}),
       CmdIndex},
      {"reindex",
       "rebuilds every tag of a file from its table",
       "Rebuilds every tag of the file from the table's records, into a new file beside it that "
       "takes its place only when complete: on any failure the old file stays as it was. With "
       "--backup the old file is kept as INDEXFILE.bak. A file whose tag list or tag headers "
       "cannot be read is not rebuilt from the rest: the command names the tags it could not "
       "read, which index can define again; with --salvage the tags that could be read are "
       "rebuilt and the old file is kept as INDEXFILE.bak. Without --table the table of the "
       "index's name beside it is used, and a note says so. A table (.dbf) stands for its index "
       "files, a folder for its tables' (see check); index files that no table claims are "
       "listed, not rebuilt.",
       {{"INDEXFILE", 1, "the index file rebuilt, a table (.dbf) or a folder"}},
       WithTables(WithSettings(
           {"--table", "--backup", "--salvage", "--quiet", "--lock-scheme", "--wait"})),
       CmdReindex},
      {"eval",
       "the value of an expression for one record",
       "Evaluates EXPR for one record of the table (the first by default; --record 0 is the "
       "blank record past the last, from which Clipper takes a new key's length) and prints "
       "its value, type (C N D L T), length and the key text's bytes in hexadecimal. The "
       "dialect is --dialect, else FoxPro for a FoxPro table and Clipper for the others. With "
       "--json: {\"keyscope\", \"expr\", \"record\", \"type\", \"length\", \"value\", \"hex\"}.",
       {{"TABLE.dbf", 1, "the table"}, {"EXPR", 1, "the expression"}},
       WithSettings({"--record", "--json", "--codepage"}),
       CmdEval},
      {"sync",
       "brings a table's indexes up to date in place",
       "With the table as the truth, brings every tag of the table's indexes (its production "
       "CDX or MDX, NTX and NDX files of its name beside it) and of the INDEX files named up to "
       "date in place: deletes the "
       "entries whose record no longer has that key or no longer passes the FOR expression and "
       "inserts the missing ones. For rows another program wrote. Works while an application "
       "has the files open: each file is changed under its write lock and never replaced. A "
       "line a tag says how many entries it deleted and inserted; a tag whose expression cannot "
       "be evaluated is left untouched (exit status 3). --dry-run writes nothing (exit status 1 "
       "when something would change). With --json one document a file: {\"keyscope\", "
       "\"file\", \"format\", \"table\", \"dry_run\", \"tags\": [{\"name\", \"deleted\", "
       "\"inserted\", \"untouched\"}]}.",
       {{"TABLE.dbf", 1, "the table"}, {"INDEX", -2, "index files besides the production index"}},
       WithSettings({"--dry-run", "--json"}),
       CmdSync},
      {"export",
       "a table's records as CSV, JSON lines or SQLite",
       "Writes the table's records in an index order (--order TAG of --index FILE or of the "
       "production index; --index of an NTX or NDX file alone: its order), between --from and "
       "--to (inclusive), or in file order without an index; --for keeps the records for which "
       "the expression is true. CSV (RFC 4180, UTF-8, a header line, dates as YYYY-MM-DD, "
       "logicals T and F, nulls and empty dates empty); JSON lines typed; SQLite (--out "
       "required) one table with typed columns and an index for each tag whose key maps onto "
       "SQL. After the fields: _recno and, with --deleted include, _deleted. An existing --out "
       "file is replaced only with --force. The table and index are only read.",
       {{"TABLE.dbf", 1, "the table"}},
       WithSettings({"--format!", "--order", "--index", "--from", "--to", "--for", "--deleted",
                     "--out", "--force", "--codepage", "--quiet"}),
       CmdExport},
  };
  return commands;
}

const TOptionDef* FindOption(const std::string& name) {
  for (const TOptionDef& o : kOptions)
    if (name == o.Name) return &o;
  return nullptr;
}

const TCommandDef* FindCommand(const std::string& name) {
  for (const TCommandDef& c : Commands())
    if (name == c.Name) return &c;
  return nullptr;
}

// The text in lines of at most 78 characters, broken at blanks.
std::string Wrapped(std::string_view text) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    at = end + 1;
  }
  return out + line;
}

constexpr const char* kFooter =
    "keyscope COMMAND --help describes one command; keyscope --version.\n"
    "Exit status: 0 success; 1 findings (check) or nothing found (seek); 2 bad usage or an\n"
    "engine error (its \"Ordix Error\" line on standard error); 3 check --table found nothing\n"
    "but could not compare some tag with the table.";

// The parser of the whole command line: each command is a subcommand whose
// arguments and options are declared from its TCommandDef.
struct TParser {
  struct TSub {
    const TCommandDef* Def = nullptr;
    std::vector<std::vector<std::string>> Lists;  // arguments that repeat
    std::list<std::string> Ones;                  // arguments given once
    std::vector<const std::string*> Order;        // each argument, declared order
    std::vector<const std::vector<std::string>*> OrderLists;
    std::vector<std::pair<const TOptionDef*, CLI::Option*>> Options;
  };
  CLI::App App{
      "Inspects xBase index files (.cdx, .ndx, .mdx, .ntx); the format comes from the "
      "file's extension. Every file is opened read-only, except by index and reindex.",
      "keyscope"};
  std::map<const CLI::App*, TSub> Subs;

  TParser() {
    App.footer(kFooter);
    App.get_formatter()->column_width(26);
    App.get_formatter()->label("SUBCOMMAND", "COMMAND");
    App.require_subcommand(0, 1);
    App.add_flag("--version")->description("the program's version");  // answered before parsing
    for (const TCommandDef& def : Commands()) {
      CLI::App* app = App.add_subcommand(def.Name, def.Summary)->group("Commands");
      app->footer(Wrapped(def.Description));
      TSub& sub = Subs[app];
      sub.Def = &def;
      sub.Lists.reserve(def.Arguments.size());
      for (auto [name, count, help] : def.Arguments) {
        CLI::Option* o;
        if (count < 0) {
          o = app->add_option(name, sub.Lists.emplace_back(), help);
          sub.Order.push_back(nullptr);
          sub.OrderLists.push_back(&sub.Lists.back());
        } else {
          o = app->add_option(name, sub.Ones.emplace_back(), help);
          sub.Order.push_back(&sub.Ones.back());
          sub.OrderLists.push_back(nullptr);
        }
        o->type_name("");
        if (count != -2) o->required();
      }
      for (std::string name : def.Options) {
        bool required = name.back() == '!';
        if (required) name.pop_back();
        const TOptionDef* o = FindOption(name);
        CLI::Option* opt =
            o->Value == nullptr
                ? app->add_flag(o->Name, o->Help)->disable_flag_override()
                : app->add_option(o->Name, o->Help)
                      ->type_name(o->Value)
                      ->multi_option_policy(Repeatable(o->Name) ? CLI::MultiOptionPolicy::TakeAll
                                                                : CLI::MultiOptionPolicy::TakeLast);
        if (required) opt->required();
        sub.Options.emplace_back(o, opt);
      }
    }
  }
};

}  // namespace

std::string& HeldOutput() {
  return g_out;
}

void OutText(std::string_view text) {
  Out(text);
}

void WriteHeldOutput() {
  std::fputs(g_warnings.c_str(), stderr);
  g_warnings.clear();
  std::fwrite(g_out.data(), 1, g_out.size(), stdout);
  std::fflush(stdout);
  g_out.clear();
}

int RunForFile(TCommandFn command, const TArgs& args, TFileReport& report, std::string& error) {
  std::string* savedCapture = g_capture;
  TFileReport* savedReport = g_fileReport;
  const size_t mark = g_out.size();
  g_capture = &error;
  g_fileReport = &report;
  g_failed = false;
  int status = command(args);
  if (g_failed) status = kExitFailure;
  // What a failed command held is not its result.
  if (status == kExitFailure && g_out.size() >= mark) g_out.resize(mark);
  g_failed = false;
  g_expressionsFatal = false;
  g_capture = savedCapture;
  g_fileReport = savedReport;
  return status;
}

void SetFileBarsShown(bool shown) {
  g_fileBars = shown;
}

void SetBarOpen(bool open) {
  g_barShown = open;
}

void InstallCliErrorHandler() {
  ErrorHandler = CliErrorHandler;
  // Notes of the expression compiler (an alias taken as the table's own).
  ExprNoteHandler = [](const std::string& note) {
    std::fprintf(stderr, "keyscope: note: %s\n", note.c_str());
  };
}

// An argument that begins with one '-' and is no option of the command is
// an operand: an expression such as -AMOUNT, a negative number. When there
// is one, the operands go after "--" in their order, and each option's
// value is joined to it, so that the parser takes them as they are meant.
std::vector<std::string> OperandsAfterOptions(const TCommandDef& def,
                                              const std::vector<std::string>& args) {
  auto valueOption = [&def](const std::string& name) {
    for (std::string o : def.Options) {
      if (!o.empty() && o.back() == '!') o.pop_back();
      if (o == name) {
        const TOptionDef* option = FindOption(o);
        return option != nullptr && option->Value != nullptr;
      }
    }
    return false;
  };
  std::vector<std::string> options = {args[0]}, operands;
  bool dashed = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a != "-h") {
      dashed = true;
      operands.push_back(a);
    } else if (a.rfind("--", 0) == 0 || a == "-h") {
      if (valueOption(a) && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        const std::string& value = args[++i];
        if (value.size() > 1 && value[0] == '-') dashed = true;
        options.push_back(a + "=" + value);
      } else {
        options.push_back(a);
      }
    } else {
      operands.push_back(a);
    }
  }
  if (!dashed) return args;
  options.push_back("--");
  options.insert(options.end(), operands.begin(), operands.end());
  return options;
}

int RunCommand(const std::vector<std::string>& given) {
  g_out.clear();
  g_stream = false;
  if (given.empty()) return UsageError("no index file given");
  std::vector<std::string> args = given;
  const std::string first = args[0];
  if (first == "--version") {
    if (args.size() != 1) return UsageError("--version takes no arguments");
    std::printf("keyscope %s\n", KEYSCOPE_VERSION);
    return kExitOk;
  }
  TParser parser;
  if (first == "help" || ((first == "--help" || first == "-h") && args.size() == 1)) {
    if (args.size() > 2) return UsageError("help: give one command");
    if (args.size() == 2) {
      if (FindCommand(args[1]) == nullptr) return UsageError("no command '" + args[1] + "'");
      std::fputs(parser.App.get_subcommand(args[1])->help("keyscope").c_str(), stdout);
    } else {
      std::fputs(parser.App.help().c_str(), stdout);
    }
    return kExitOk;
  }
  if (FindCommand(first) == nullptr) {
    // A bare word is a command the user mistyped; a file name or an option
    // belongs to the default command.
    if (first.empty() ||
        (first[0] != '-' && first.find('.') == std::string::npos && DirectoryLength(first) == 0))
      return UsageError("unknown command '" + first + "'");
    args.insert(args.begin(), "tags");
  }
  args = OperandsAfterOptions(*FindCommand(args[0]), args);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them so
  try {
    parser.App.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(parser.App.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    for (char& c : what)
      if (c == '\n') c = ' ';
    return UsageError(args[0] + ": " + what);
  }
  const TParser::TSub& sub = parser.Subs.at(parser.App.get_subcommands().at(0));
  TArgs parsed;
  for (size_t i = 0; i < sub.Order.size(); ++i) {
    if (sub.Order[i] != nullptr)
      parsed.Positional.push_back(*sub.Order[i]);
    else
      parsed.Positional.insert(parsed.Positional.end(), sub.OrderLists[i]->begin(),
                               sub.OrderLists[i]->end());
  }
  for (const auto& [def, o] : sub.Options) {
    if (o->count() == 0) continue;
    if (def->Value == nullptr) {
      parsed.Flags.insert(def->Name);
    } else {
      parsed.Values[def->Name] = o->results().back();
      if (Repeatable(def->Name)) parsed.Repeated[def->Name] = o->results();
    }
  }
  if (int settings = ApplyExpressionSettings(parsed); settings != kExitOk) return settings;
  g_failed = false;
  int status = sub.Def->Run(parsed);
  // An error reported on the way fails the command whatever it returned.
  if (g_failed) status = kExitFailure;
  if (status != kExitFailure) {
    std::fputs(g_warnings.c_str(), stderr);
    std::fwrite(g_out.data(), 1, g_out.size(), stdout);
    std::fflush(stdout);
  }
  g_out.clear();
  g_warnings.clear();
  return status;
}

}  // namespace keyscope
