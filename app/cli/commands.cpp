#include "app/cli/commands.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/inspect/check.h"
#include "app/inspect/inspect.h"
#include "app/inspect/keytext.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/base/table_file.h"
#include "engine/core/platform.h"

#if __has_include("engine/base/dbf_table.h")
#include "engine/base/dbf_table.h"
#define KEYSCOPE_HAVE_DBF 1
#else
#define KEYSCOPE_HAVE_DBF 0
#endif

namespace keyscope {

namespace {

// ---------------------------------------------------------------------------
// Error handling

std::set<std::string> g_warned;                 // expression texts warned about
std::vector<std::string>* g_collect = nullptr;  // findings of a running check
std::string g_warnings;                         // written when the command ends without failing
bool g_barShown = false;                        // a progress bar line is open
bool g_expressionsFatal = false;                // building: an expression error fails
std::string g_createdFile;                      // removed when the command fails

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
  if (g_barShown) std::fputc('\n', stderr);  // the error on a line of its own
  g_barShown = false;
  std::fprintf(stderr, "%s\n", line.c_str());
  if (subCode == kSubNoHalt) return;
  if (!g_createdFile.empty()) (void)Env().DeleteFile(g_createdFile);
  Halt(kExitFailure);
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

void Out(std::string_view s) {
  g_out += s;
}
void Line(std::string_view s) {
  g_out += s;
  g_out += '\n';
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "keyscope: %s\nTry 'keyscope --help'.\n", message.c_str());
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
// JSON

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

const char* JsonBool(bool b) {
  return b ? "true" : "false";
}

// ---------------------------------------------------------------------------
// Command lines

struct TOptionDef {
  const char* Name;
  bool TakesValue;
};

struct TArgs {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;
  std::set<std::string> Flags;
  bool Has(const std::string& flag) const { return Flags.count(flag) > 0; }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = Values.find(name);
    if (it == Values.end()) return std::nullopt;
    return it->second;
  }
};

// Splits args into positional arguments and the options of defs; an
// unknown option or a missing value is a usage error (message set).
std::optional<TArgs> ParseArgs(const std::vector<std::string>& args, size_t from,
                               std::initializer_list<TOptionDef> defs, std::string& message) {
  TArgs parsed;
  bool optionsEnded = false;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A negative number is a value, not an option.
    bool number = a.size() >= 2 && a[0] == '-' &&
                  (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
    if (optionsEnded || a.size() < 2 || a[0] != '-' || number) {
      parsed.Positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const TOptionDef* def = nullptr;
    for (const TOptionDef& s : defs)
      if (name == s.Name) def = &s;
    if (def == nullptr) {
      message = "unknown option '" + name + "'";
      return std::nullopt;
    }
    if (!def->TakesValue) {
      if (inlineValue) {
        message = "option '" + name + "' takes no value";
        return std::nullopt;
      }
      parsed.Flags.insert(name);
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        message = "option '" + name + "' needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    parsed.Values[name] = value;
  }
  return parsed;
}

// ---------------------------------------------------------------------------
// Help

constexpr const char* kMainHelp =
    "Usage: keyscope [COMMAND] ARGUMENTS...\n"
    "Inspects xBase index files (.cdx, .ndx, .mdx, .ntx); the format comes from\n"
    "the file's extension. Every file is opened read-only, except by index and\n"
    "reindex.\n"
    "\n"
    "Commands:\n"
    "  tags FILE...        the tags of each file (the default command)\n"
    "  keys FILE           the entries of one tag in order\n"
    "  seek FILE VALUE     the record number of a key\n"
    "  check FILE          verifies every tag's tree (and keys, with --table)\n"
    "  index TABLE FILE    builds a tag from a .dbf table\n"
    "  reindex FILE        rebuilds every tag of a file from its table\n"
    "\n"
    "  keyscope COMMAND --help   help for one command\n"
    "  keyscope --version        the program's version\n"
    "\n"
    "Exit status: 0 success, 1 findings (check) or nothing found (seek),\n"
    "2 bad usage or an engine error (its \"Ordix Error\" line on standard error).\n";

constexpr const char* kCommonOptions =
    "  --table TABLE.dbf   the table the index belongs to (opened read-only); gives\n"
    "                      key types and evaluates the key and FOR expressions\n"
    "  --codepage N        code page of character keys (437, 850, 1252, 28591);\n"
    "                      default 1252 for CDX, 437 for the others\n";

const std::map<std::string, std::string>& CommandHelp() {
  static const std::map<std::string, std::string> help = {
      {"tags",
       "Usage: keyscope tags FILE... [--json] [--table TABLE.dbf]\n"
       "   or: keyscope FILE...\n"
       "For each file its format and a table of its tags: name, key expression,\n"
       "FOR expression, key length, key type, unique, descending.\n"
       "\n"
       "  --json              one JSON object per file:\n"
       "                      {\"file\", \"format\", \"tags\": [{\"name\", \"key\", \"for\",\n"
       "                      \"key_length\", \"key_type\", \"unique\", \"descending\"}]}\n"
       "  --table TABLE.dbf   the table the index belongs to (opened read-only); gives\n"
       "                      key types\n"
       "  --codepage N        code page of names and expressions (437, 850, 1252,\n"
       "                      28591); default 1252 for CDX, 437 for the others\n"},
      {"keys",
       std::string(
           "Usage: keyscope keys FILE [--tag NAME] [--reverse] [--json] [--table TABLE.dbf]\n"
           "Walks one tag (the first by default) in its logical order: one line per\n"
           "entry with the record number and the key. Character keys are shown as text,\n"
           "numeric and date keys as numbers and YYYY-MM-DD when the file records the\n"
           "key type or the table gives it; other keys in hexadecimal.\n"
           "\n"
           "  --tag NAME          the tag to walk (letter case ignored)\n"
           "  --reverse           from the last entry to the first\n"
           "  --json              {\"tag\", \"entries\": [{\"recno\", \"key\", \"hex\"}]}, hex\n"
           "                      holding the key bytes as the file stores them\n") +
           kCommonOptions},
      {"seek",
       std::string("Usage: keyscope seek FILE [--tag NAME] VALUE [--table TABLE.dbf]\n"
                   "Prints the record number of the first entry whose key is VALUE (a date as\n"
                   "YYYY-MM-DD or YYYYMMDD); exit status 1 when there is none. A character VALUE\n"
                   "finds the first key that begins with it.\n"
                   "\n"
                   "  --tag NAME          the tag to search (default: the first)\n") +
           kCommonOptions},
      {"check",
       "Usage: keyscope check FILE [--table TABLE.dbf]\n"
       "Verifies every tag's tree: keys in order, every page inside the file and\n"
       "reached once, sibling links and counts consistent. With a table, every\n"
       "record that the tag's FOR expression admits must have its key exactly once\n"
       "and no key may point past the table; a tag whose expressions the engine\n"
       "cannot evaluate is not compared with the table. Prints each finding and a\n"
       "summary; exit status 1 when there are findings.\n"
       "\n"
       "  --table TABLE.dbf   the table the index belongs to (opened read-only)\n"},
      {"index",
       "Usage: keyscope index TABLE.dbf INDEXFILE --tag NAME --key EXPR [--for EXPR]\n"
       "                      [--unique] [--descending] [--codepage N] [--quiet]\n"
       "Builds a tag from the table's records. The file is created when missing (the\n"
       "format from its extension); in a CDX or MDX file a tag of the same name is\n"
       "replaced. An NTX or NDX file holds one tag and is written anew.\n"
       "\n"
       "  --codepage N        code page the expressions are written in (437, 850,\n"
       "                      1252, 28591); default 1252 for CDX, 437 for the others\n"
       "  --quiet             no progress bar and no summary, only errors\n"},
      {"reindex",
       "Usage: keyscope reindex INDEXFILE --table TABLE.dbf [--quiet]\n"
       "Rebuilds every tag of the file from the table's records.\n"
       "\n"
       "  --quiet             no progress bar and no summary, only errors\n"},
  };
  return help;
}

// ---------------------------------------------------------------------------
// Opening

#if KEYSCOPE_HAVE_DBF
using TTableHolder = std::unique_ptr<TDbfTable>;
#else
using TTableHolder = std::unique_ptr<TTableFile>;
#endif

// Opens the table named by --table (read-only); null after a usage error
// (status set) when the table support is missing. Engine errors end the
// program through the handler.
bool OpenTable(const TArgs& args, TTableHolder& table, int& status) {
  std::optional<std::string> name = args.Value("--table");
  if (!name) return true;
  if (!RegularOrMissing(*name, status)) return false;
#if KEYSCOPE_HAVE_DBF
  table = TDbfTable::Init(FullPath(*name), 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, *name);
    status = kExitFailure;
    return false;
  }
  return true;
#else
  (void)table;
  status = UsageError("tables are not supported by this build");
  return false;
#endif
}

struct TOpened {
  TIndexFormat Format = TIndexFormat::None;
  std::unique_ptr<TIndexFile> File;
};

// Opens an index file read-only; false after a usage error or a report.
bool OpenIndexFile(const std::string& path, TTableFile* owner, TOpened& opened, int& status) {
  opened.Format = FormatFromExtension(path);
  if (opened.Format == TIndexFormat::None) {
    status = UsageError(path + ": not an index file name (.cdx, .ndx, .mdx or .ntx)");
    return false;
  }
  if (!FormatAvailable(opened.Format)) {
    status = UsageError(path + ": the " + FormatName(opened.Format) +
                        " format is not available in this build");
    return false;
  }
  if (!RegularOrMissing(path, status)) return false;
  opened.File = OpenIndex(opened.Format, FullPath(path), owner, 0);
  if (opened.File == nullptr) {
    // The constructor fails without a report for a missing file.
    ReportError(dos::kFileNotFound, kSubOpen, path);
    status = kExitFailure;
    return false;
  }
  return true;
}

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
    status = UsageError("unknown code page '" + *cp + "' (437, 850, 1252 or 28591)");
    return 0;
  }
  return n;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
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
  for (int i = 0; i < file.TagCount(); ++i)
    if (TIndexTag* tag = file.TagAt(i); tag && Upper(tag->TagName) == Upper(*name)) return tag;
  status = UsageError(path + ": no tag named '" + *name + "'");
  return nullptr;
}

bool TagDescending(const TIndexTag& tag) {
  return !tag.Ascending || tag.Descending || tag.ReverseNav;
}

char TypeLetter(TIndexFormat format, const TIndexTag& tag, const TTableFile* table) {
  switch (KindOf(format, tag, table)) {
    case TKeyKind::Number:
      return tag.KeyType == 'F' ? 'F' : 'N';
    case TKeyKind::Date:
      return 'D';
    case TKeyKind::Text:
      break;
  }
  return tag.KeyType ? tag.KeyType : 'C';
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
  for (int i = 0; i < n; ++i) {
    TIndexTag* tag = file.TagAt(i);
    if (tag == nullptr) continue;
    rows.push_back({AsText(tag->TagName, codepage), AsText(tag->KeyExpr, codepage),
                    AsText(tag->ForExpr, codepage), std::to_string(tag->KeyLength),
                    std::string(1, TypeLetter(format, *tag, table)), tag->Unique ? "yes" : "no",
                    TagDescending(*tag) ? "yes" : "no"});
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
  std::string json = "{\"file\": " + JsonString(path) +
                     ", \"format\": " + JsonString(FormatName(format)) + ", \"tags\": [";
  bool first = true;
  for (int i = 0; i < file.TagCount(); ++i) {
    TIndexTag* tag = file.TagAt(i);
    if (tag == nullptr) continue;
    if (!first) json += ", ";
    first = false;
    json += "{\"name\": " + JsonString(AsText(tag->TagName, codepage)) +
            ", \"key\": " + JsonString(AsText(tag->KeyExpr, codepage)) +
            ", \"for\": " + JsonString(AsText(tag->ForExpr, codepage)) +
            ", \"key_length\": " + std::to_string(tag->KeyLength) +
            ", \"key_type\": " + JsonString(std::string(1, TypeLetter(format, *tag, table))) +
            ", \"unique\": " + JsonBool(tag->Unique) +
            ", \"descending\": " + JsonBool(TagDescending(*tag)) + "}";
  }
  Line(json + "]}");
}

int CmdTags(const std::vector<std::string>& argv, size_t from) {
  std::string message;
  auto args =
      ParseArgs(argv, from, {{"--json", false}, {"--table", true}, {"--codepage", true}}, message);
  if (!args) return UsageError(message);
  if (args->Positional.empty()) return UsageError("tags: no index file given");
  int status = kExitOk;
  TTableHolder table;
  if (!OpenTable(*args, table, status)) return status;
  for (const std::string& path : args->Positional) {
    TOpened opened;
    if (!OpenIndexFile(path, table.get(), opened, status)) return status;
    int codepage = CodepageOf(*args, opened.Format, status);
    if (status != kExitOk) return status;
    if (args->Has("--json"))
      PrintTagsJson(path, opened.Format, *opened.File, table.get(), codepage);
    else
      PrintTagsTable(path, opened.Format, *opened.File, table.get(), codepage);
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// keys

int CmdKeys(const std::vector<std::string>& argv, size_t from) {
  std::string message;
  auto args = ParseArgs(argv, from,
                        {{"--json", false},
                         {"--reverse", false},
                         {"--tag", true},
                         {"--table", true},
                         {"--codepage", true}},
                        message);
  if (!args) return UsageError(message);
  if (args->Positional.size() != 1) return UsageError("keys: give exactly one index file");
  const std::string& path = args->Positional[0];
  int status = kExitOk;
  TTableHolder table;
  if (!OpenTable(*args, table, status)) return status;
  TOpened opened;
  if (!OpenIndexFile(path, table.get(), opened, status)) return status;
  int codepage = CodepageOf(*args, opened.Format, status);
  if (status != kExitOk) return status;
  TIndexTag* tag = ChooseTag(*args, *opened.File, path, status);
  if (tag == nullptr) return status;

  TKeyKind kind = KindOf(opened.Format, *tag, table.get());
  bool json = args->Has("--json");
  bool reverse = args->Has("--reverse");
  if (json) Out("{\"tag\": " + JsonString(AsText(tag->TagName, codepage)) + ", \"entries\": [");
  bool first = true;
  for (int32_t r = WalkStart(*tag, reverse); r != 0;
       r = tag->Move(reverse ? kMovePrior : kMoveNext)) {
    TKeyView view = ShowKey(opened.Format, kind, tag->CurKey, codepage);
    if (json) {
      if (!first) Out(", ");
      Out("{\"recno\": " + std::to_string(tag->CurRecNo) +
          ", \"key\": " + (view.Number ? view.Text : JsonString(view.Text)) + ", \"hex\": " +
          JsonString(
              HexOf(StoredBytes(opened.Format, kind, tag->KeyLength, tag->CurKey, KeyFill(*tag)))) +
          "}");
    } else {
      char num[16];
      std::snprintf(num, sizeof num, "%10d", static_cast<int>(tag->CurRecNo));
      Line(std::string(num) + "  " + (view.Hex ? "0x" : "") + view.Text);
    }
    first = false;
  }
  (void)tag->Flush();  // a walk writes nothing
  if (json) Line("]}");
  return kExitOk;
}

// ---------------------------------------------------------------------------
// seek

// A number as the user may type it: an optional sign, digits with at most
// one point, an optional exponent; finite once read. Plain decimal digits
// for the tag (nullopt when it is no such number).
std::optional<std::string> NumberValue(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string_view body = value;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t from = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    if (i == from) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string text(value.front() == '+' ? value.substr(1) : value);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d))
    return std::nullopt;
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::nullopt;
  return std::string(buf, res.ptr);
}

// A calendar date as YYYY-MM-DD or YYYYMMDD.
bool DateValue(std::string_view value) {
  std::string digits;
  if (value.size() == 10 && value[4] == '-' && value[7] == '-')
    digits = std::string(value.substr(0, 4)) + std::string(value.substr(5, 2)) +
             std::string(value.substr(8, 2));
  else if (value.size() == 8)
    digits = value;
  if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int year = std::stoi(digits.substr(0, 4)), month = std::stoi(digits.substr(4, 2)),
      day = std::stoi(digits.substr(6, 2));
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Text typed on the terminal (UTF-8) in the file's code page; nullopt after
// a usage error naming the character the code page cannot hold.
std::optional<std::string> InCodepage(const std::string& what, const std::string& text,
                                      int codepage, int& status) {
  std::string bad;
  if (auto bytes = EncodeText(text, codepage, bad)) return bytes;
  status = UsageError(what + ": '" + bad + "' in '" + text + "' cannot be written in code page " +
                      std::to_string(codepage));
  return std::nullopt;
}

int CmdSeek(const std::vector<std::string>& argv, size_t from) {
  std::string message;
  auto args =
      ParseArgs(argv, from, {{"--tag", true}, {"--table", true}, {"--codepage", true}}, message);
  if (!args) return UsageError(message);
  if (args->Positional.size() != 2) return UsageError("seek: give one index file and one value");
  const std::string& path = args->Positional[0];
  const std::string& value = args->Positional[1];
  int status = kExitOk;
  TTableHolder table;
  if (!OpenTable(*args, table, status)) return status;
  TOpened opened;
  if (!OpenIndexFile(path, table.get(), opened, status)) return status;
  int codepage = CodepageOf(*args, opened.Format, status);
  if (status != kExitOk) return status;
  TIndexTag* tag = ChooseTag(*args, *opened.File, path, status);
  if (tag == nullptr) return status;
  TKeyKind kind = KindOf(opened.Format, *tag, table.get());
  std::optional<std::string> typed;
  if (kind == TKeyKind::Number) {
    typed = NumberValue(value);
    if (!typed) return UsageError("seek: '" + value + "' is not a number");
  } else if (kind == TKeyKind::Date) {
    if (!DateValue(value)) return UsageError("seek: '" + value + "' is not a date (YYYY-MM-DD)");
    typed = value;
  } else {
    typed = InCodepage("seek", value, codepage, status);
    if (!typed) return status;
  }
  std::optional<std::string> text = SeekText(opened.Format, *tag, kind, *typed);
  if (!text) return UsageError("seek: '" + value + "' is not a date (YYYY-MM-DD)");
  int32_t recNo = tag->Seek(*text);
  (void)tag->Flush();  // a seek writes nothing
  if (recNo == 0) return kExitFindings;
  Line(std::to_string(recNo));
  return kExitOk;
}

// ---------------------------------------------------------------------------
// check

int CmdCheck(const std::vector<std::string>& argv, size_t from) {
  std::string message;
  auto args = ParseArgs(argv, from, {{"--table", true}}, message);
  if (!args) return UsageError(message);
  if (args->Positional.size() != 1) return UsageError("check: give exactly one index file");
  const std::string& path = args->Positional[0];
  int status = kExitOk;
  TTableHolder table;
  if (!OpenTable(*args, table, status)) return status;
  TOpened opened;
  if (!OpenIndexFile(path, table.get(), opened, status)) return status;

  TCheckResult result;
  int tags = 0;
  for (int i = 0; i < opened.File->TagCount(); ++i) {
    TIndexTag* tag = opened.File->TagAt(i);
    if (tag == nullptr) continue;
    ++tags;
    std::vector<std::string> reports;
    {
      TCollectReports collect(reports);
      CheckTree(opened.Format, *opened.File, *tag, result);
      if (table) CheckAgainstTable(opened.Format, *opened.File, *tag, result);
    }
    for (const std::string& r : reports)
      result.Findings.push_back("tag " + tag->TagName + ": " + r);
  }
  for (const std::string& f : result.Findings) Line(f);
  for (const std::string& n : result.Notes) Line(n);
  std::string summary = path + ": " + std::to_string(tags) + (tags == 1 ? " tag, " : " tags, ") +
                        std::to_string(result.Pages) + " pages, " + std::to_string(result.Keys) +
                        " keys";
  if (table) summary += ", compared with " + *args->Value("--table");
  size_t n = result.Findings.size();
  summary += ": " + (n == 0 ? std::string("no findings")
                            : std::to_string(n) + (n == 1 ? " finding" : " findings"));
  Line(summary);
  return n == 0 ? kExitOk : kExitFindings;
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

#if KEYSCOPE_HAVE_DBF
void AttachProgress(TDbfTable& table, bool quiet, std::unique_ptr<TProgressBar>& bar) {
  if (quiet || !Env().ErrorIsTerminal()) return;
  bar = std::make_unique<TProgressBar>();
  TProgressBar* b = bar.get();
  table.OnProgress = [b](int32_t code, int32_t value, int32_t total) {
    b->Update(code, value, total);
  };
}

int CountKeys(TIndexTag& tag) {
  int n = 0;
  for (int32_t r = WalkStart(tag); r != 0; r = tag.Move(kMoveNext)) ++n;
  (void)tag.Flush();  // a walk writes nothing
  return n;
}
#endif

constexpr uint8_t kModeReadWrite = 2;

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

int CmdIndex(const std::vector<std::string>& argv, size_t from) {
  std::string message;
  auto args = ParseArgs(argv, from,
                        {{"--tag", true},
                         {"--key", true},
                         {"--for", true},
                         {"--codepage", true},
                         {"--unique", false},
                         {"--descending", false},
                         {"--quiet", false}},
                        message);
  if (!args) return UsageError(message);
  if (args->Positional.size() != 2) return UsageError("index: give a table and an index file");
  const std::string& tablePath = args->Positional[0];
  const std::string& path = args->Positional[1];
  std::optional<std::string> tagName = args->Value("--tag");
  std::optional<std::string> keyArg = args->Value("--key");
  if (!keyArg || keyArg->empty()) return UsageError("index: --key EXPR is required");
  std::string forArg = args->Value("--for").value_or("");
  TIndexFormat format = FormatFromExtension(path);
  if (format == TIndexFormat::None)
    return UsageError(path + ": not an index file name (.cdx, .ndx, .mdx or .ntx)");
  if (!FormatAvailable(format))
    return UsageError(path + ": the " + std::string(FormatName(format)) +
                      " format is not available in this build");
  bool single = format == TIndexFormat::Ntx || format == TIndexFormat::Ndx;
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
  if (format == TIndexFormat::Ndx && !forArg.empty())
    return UsageError("index: an NDX file cannot hold a FOR expression");
  if (format == TIndexFormat::Ndx && args->Has("--descending"))
    return UsageError("index: an NDX file cannot hold a descending order");
  int status = kExitOk;
  int codepage = CodepageOf(*args, format, status);
  if (status != kExitOk) return status;
  std::optional<std::string> keyExpr = InCodepage("index", *keyArg, codepage, status);
  if (!keyExpr) return status;
  std::optional<std::string> forExpr = InCodepage("index", forArg, codepage, status);
  if (!forExpr) return status;
  std::string full = FullPath(path), tableFull = FullPath(tablePath);
  FileInfo indexInfo = Env().Examine(full), tableInfo = Env().Examine(tableFull);
  if (!RegularOrMissing(tablePath, tableInfo, status) ||
      !RegularOrMissing(path, indexInfo, status) ||
      !NotTheTable(path, indexInfo, tablePath, tableInfo, status))
    return status;
#if KEYSCOPE_HAVE_DBF
  bool quiet = args->Has("--quiet");
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(tableFull, 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    return kExitFailure;
  }
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  // A key or FOR expression that cannot be evaluated cannot be built.
  g_expressionsFatal = true;
  std::unique_ptr<TIndexFile> file;
  bool existed = indexInfo.Kind != FileKind::Missing;
  if (!single && existed) file = OpenIndex(format, full, table.get(), kModeReadWrite);
  if (file == nullptr) {
    // A file this command makes is removed again when the command fails.
    if (!existed) g_createdFile = full;
    file = CreateIndex(format, full, table.get());
  }
  if (file == nullptr) {
    ReportError(LastError ? LastError : dos::kAccessDenied, kSubCreate, path);
    return kExitFailure;
  }
  TIndexTag* tag =
      file->AddTag(*tagName, *keyExpr, *forExpr, !args->Has("--descending"), args->Has("--unique"));
  if (tag == nullptr) {
    file.reset();
    if (!g_createdFile.empty()) (void)Env().DeleteFile(g_createdFile);
    g_createdFile.clear();
    std::fprintf(stderr, "keyscope: %s: the tag could not be built\n", path.c_str());
    return kExitFailure;
  }
  int keys = CountKeys(*tag);
  std::string name = tag->TagName;
  file.reset();
  g_createdFile.clear();
  if (!quiet)
    Line(path + ": tag " + name + ", " + std::to_string(keys) + (keys == 1 ? " key" : " keys"));
  return kExitOk;
#else
  return UsageError("tables are not supported by this build");
#endif
}

int CmdReindex(const std::vector<std::string>& argv, size_t from) {
  std::string message;
  auto args = ParseArgs(argv, from, {{"--table", true}, {"--quiet", false}}, message);
  if (!args) return UsageError(message);
  if (args->Positional.size() != 1) return UsageError("reindex: give exactly one index file");
  if (!args->Value("--table")) return UsageError("reindex: --table TABLE.dbf is required");
  const std::string& path = args->Positional[0];
  const std::string tablePath = *args->Value("--table");
  TIndexFormat format = FormatFromExtension(path);
  if (format == TIndexFormat::None)
    return UsageError(path + ": not an index file name (.cdx, .ndx, .mdx or .ntx)");
  if (!FormatAvailable(format))
    return UsageError(path + ": the " + std::string(FormatName(format)) +
                      " format is not available in this build");
  int status = kExitOk;
  std::string full = FullPath(path), tableFull = FullPath(tablePath);
  FileInfo indexInfo = Env().Examine(full), tableInfo = Env().Examine(tableFull);
  if (!RegularOrMissing(tablePath, tableInfo, status) ||
      !RegularOrMissing(path, indexInfo, status) ||
      !NotTheTable(path, indexInfo, tablePath, tableInfo, status))
    return status;
#if KEYSCOPE_HAVE_DBF
  bool quiet = args->Has("--quiet");
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(tableFull, 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    return kExitFailure;
  }
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  g_expressionsFatal = true;
  std::unique_ptr<TIndexFile> file = OpenIndex(format, full, table.get(), kModeReadWrite);
  if (file == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, path);
    return kExitFailure;
  }
  if (!file->Reindex()) {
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
  }
  file.reset();
  if (!quiet)
    for (const std::string& l : lines) Line(l);
  return kExitOk;
#else
  return UsageError("tables are not supported by this build");
#endif
}

}  // namespace

void InstallCliErrorHandler() {
  ErrorHandler = CliErrorHandler;
}

int RunCommand(const std::vector<std::string>& args) {
  g_out.clear();
  if (args.empty()) return UsageError("no index file given");
  const std::string& first = args[0];
  if (first == "--version") {
    if (args.size() != 1) return UsageError("--version takes no arguments");
    std::printf("keyscope %s\n", KEYSCOPE_VERSION);
    return kExitOk;
  }
  if (first == "--help" || first == "-h" || first == "help") {
    if (args.size() > 1) {
      auto it = CommandHelp().find(args[1]);
      if (it == CommandHelp().end()) return UsageError("no command '" + args[1] + "'");
      std::fputs(it->second.c_str(), stdout);
    } else {
      std::fputs(kMainHelp, stdout);
    }
    return kExitOk;
  }

  using TCommand = int (*)(const std::vector<std::string>&, size_t);
  static const std::map<std::string, TCommand> commands = {
      {"tags", CmdTags},   {"keys", CmdKeys},   {"seek", CmdSeek},
      {"check", CmdCheck}, {"index", CmdIndex}, {"reindex", CmdReindex}};
  std::string name = "tags";
  size_t from = 0;
  if (auto it = commands.find(first); it != commands.end()) {
    name = first;
    from = 1;
  } else if (first.empty() || (first[0] != '-' && first.find_first_of("./") == std::string::npos)) {
    // A bare word is a command the user mistyped, not a file name.
    return UsageError("unknown command '" + first + "'");
  }
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(CommandHelp().at(name).c_str(), stdout);
      return kExitOk;
    }
  }
  int status = commands.at(name)(args, from);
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
