// The command line's declarations and its parser: every option once with
// its help, every command with its arguments, its options and the function
// that runs it, and the SET options applied before a command runs.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/cli_shared.h"
#include "app/cli/commands.h"
#include "app/cli/export.h"
#include "app/cli/output.h"
#include "engine/api/setting_names.h"
#include "engine/base/lock_scheme.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

// Turns a command line into one call of a command's function. RunCommand answers help and version
// itself, otherwise finds the command (tags when none is named), lets OperandsAfterOptions reorder
// the words and hands them to TParser, which is declared from kOptions and Commands(). The parsed
// words become a TArgs, ApplyExpressionSettings copies its settings into the engine's global
// variables, and only then does the command's Run function start. The option names tie the parts
// together: the same string is looked up in kOptions, declared to CLI11 and used as the key in
// TArgs.
int CmdExport(const TArgs& args) {
  // Repeated is not handed on, so of several --index values the export gets the last, the one kept
  // in Values. The --var values need no handing on: they are in Settings().MemoryVariables before
  // a command runs.
  return RunExport({args.Positional[0], args.Values, args.Flags});
}

// The SET commands that change keys, from the command line.
int ApplyExpressionSettings(const TArgs& args) {
  // Without the option ExpressionDialect keeps the value it has; the same holds for DateFormat
  // below.
  if (std::optional<std::string> d = args.Value("--dialect")) {
    const std::optional<TExprDialect> dialect = DialectNamed(*d);
    if (!dialect) return UsageError("unknown dialect '" + *d + "' (foxpro, clipper or dbase)");
    ExpressionDialect = *dialect;
  }
  if (std::optional<std::string> d = args.Value("--date")) {
    const std::optional<uint8_t> code = DateFormatNamed(*d);
    if (!code)
      return UsageError("unknown date format '" + *d +
                        "' (american, ansi, british, french, german, italian, japan, usa, mdy, "
                        "dmy or ymd)");
    DateFormat = *code;
  }
  // These two switches can only be turned on here; leaving the flag out keeps the setting as it
  // stands.
  if (args.Has("--century")) ShowCentury = true;
  if (args.Has("--exact")) ExactCompare = true;
  // Reads a whole number option into out; an absent option is a success that leaves out at its
  // default. The test at == end refuses trailing text, so 12x fails although from_chars reads the
  // 12, and a number too large for int fails through ec. An out-of-range number is already in out
  // when false is returned, so the caller must not use out after a failure.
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
  // Epoch and decimals start from the current settings, wait and jobs from 0, so a run without
  // --wait or --jobs sets those two to 0. The numbers are read into locals first, and none of the
  // four settings changes unless all four options are good. The || chain stops at the first bad
  // one, which gives a single message.
  int epoch = DateEpoch, decimals = DecimalPlaces, wait = 0, jobs = 0;
  if (!number("--epoch", 100, 9999, epoch) || !number("--decimals", 0, 15, decimals) ||
      !number("--wait", 0, 86400, wait) || !number("--jobs", 0, 1024, jobs))
    return kExitFailure;
  ExclusiveWaitSeconds = wait;
  Settings().Jobs = jobs;
  // Emptied first, so that without --lock-scheme no scheme is forced and the format's own applies,
  // as the option's help says.
  LockSchemeSetting.reset();
  if (std::optional<std::string> scheme = args.Value("--lock-scheme")) {
    LockSchemeSetting = ParseLockScheme(*scheme);
    if (!LockSchemeSetting)
      return UsageError("unknown lock scheme '" + *scheme + "' (foxpro, clipper, dbase or none)");
  }
  // The narrowing casts lose nothing because of the bounds checked above: at most 9999 fits an
  // int16_t and at most 15 a uint8_t. Widening a range in the number calls means looking at these
  // types too.
  DateEpoch = static_cast<int16_t>(epoch);
  DecimalPlaces = static_cast<uint8_t>(decimals);
  auto& variables = Settings().MemoryVariables;
  // The variables are exactly those of this command line; none set earlier stay behind.
  variables.clear();
  auto given = args.Repeated.find("--var");
  // Both arms of the conditional give one temporary vector, a copy of the values or an empty one,
  // and the range-for keeps it alive for the whole loop.
  for (const std::string& v :
       given != args.Repeated.end() ? given->second : std::vector<std::string>()) {
    // Split at the first '=', so the value may hold others: X="a=b" gives the name X and the value
    // "a=b" with its quotes. The literal itself is not examined here, only that there is one.
    const size_t eq = v.find('=');
    const std::string key =
        eq == std::string::npos ? std::string() : MemoryVariableKey(v.substr(0, eq));
    // The order of the tests matters. Without an '=' the key is empty and the first test already
    // refuses it, before eq + 1 would wrap from npos to 0. The second test refuses NAME= with
    // nothing after it.
    if (key.empty() || eq + 1 >= v.size())
      return UsageError("--var '" + v +
                        "' is not NAME=VALUE (a name, and a literal: \"text\", "
                        "12.5, {^2024-01-31}, .T.)");
    // A name given twice keeps its last value, provided MemoryVariableKey makes the same key of
    // both spellings.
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
  // Written with its dashes, exactly as the commands ask for it in TArgs::Has and TArgs::Value;
  // renaming an option here means changing those strings too.
  const char* Name;
  const char* Value;  // the value's name in the help; null for a flag
  const char* Help;
};

// Whether Value is null decides an option's shape in three places: how TParser declares it,
// whether OperandsAfterOptions joins the next word to it, and whether RunCommand files it under
// Flags or Values. One entry serves all the commands that list the option, so its help has to fit
// each of them.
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
    {"--jobs", "N",
     "threads the tags are evaluated, sorted and written on (default 0: one per processor; "
     "1: all on one thread); the files are the same whatever N"},
    {"--guess", nullptr,
     "with a table or folder: NTX and NDX files of other names whose expressions name only "
     "fields of one table are taken as its indexes (reported as guesses)"},
    {"--recursive", nullptr, "with a folder: its subfolders too"},
};

// Options given more than once keep every value (the others the last).
bool Repeatable(std::string_view name) {
  // Asked twice, and both uses must agree: TParser makes CLI11 keep all values of these options,
  // and RunCommand copies them to TArgs::Repeated. For other options TArgs::List gives an empty
  // list, even when a value was given.
  return name == "--var" || name == "--index";
}

// The options of the forms over tables and folders.
std::vector<std::string> WithTables(std::vector<std::string> options) {
  // The list passed in must not hold one of these three already, because CLI11 throws when an
  // option is added twice to one command, and TParser is built outside the try block of
  // RunCommand. That is why export, which lists --index itself, is wrapped in WithSettings alone.
  for (const char* o : {"--index", "--guess", "--recursive"}) options.push_back(o);
  return options;
}

// The options of the SET commands that change keys, taken by every command
// that evaluates expressions.
std::vector<std::string> WithSettings(std::vector<std::string> options) {
  // A command whose list lacks these options still passes through ApplyExpressionSettings, which
  // then finds none of them given. The rule against listing a name twice holds here as well.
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
    // A name without dashes is what makes CLI11 treat it as a positional argument; it also serves
    // as the label in the help.
    const char* Name;
    int Count;  // -1: one or more; -2: any number
    const char* Help;
  };
  // Their order is the order of TArgs::Positional, which the commands index by number: index reads
  // its table from Positional[0] and its index file from Positional[1]. An argument that takes
  // several words should come last, since it shifts the positions of those after it.
  std::vector<TArgument> Arguments;
  // The options; a name ending in '!' is required.
  std::vector<std::string> Options;
  // Called after parsing and after the settings are applied, so it can rely on its required
  // arguments and options being present. A required option can still have been given an empty
  // value, which CmdIndex tests for --key.
  int (*Run)(const TArgs& args);
};

// Built on the first call and const from then on, so the pointers that FindCommand and TParser
// take into the vector stay valid until the program ends.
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
       {{"INDEXFILE", -1,
         "the index file rebuilt (several index files of one table: the table is read once for "
         "all their tags), a table (.dbf) or a folder"}},
       WithTables(WithSettings(
           {"--table", "--backup", "--salvage", "--quiet", "--lock-scheme", "--wait", "--jobs"})),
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
       "CDX or MDX, NTX and NDX files of its name beside it, those named as INDEX or with "
       "--index, and with --guess NTX and NDX files of other names whose expressions name only "
       "its fields) up to date in place: deletes the "
       "entries whose record no longer has that key or no longer passes the FOR expression and "
       "inserts the missing ones. For rows another program wrote. Works while an application "
       "has the files open, under its locks: the records whose entries change are read under "
       "their record locks (a record the application is writing is waited for), each file is "
       "changed under its write lock and never replaced. A "
       "line a tag says how many entries it deleted and inserted; a tag whose expression cannot "
       "be evaluated is left untouched (exit status 3). --dry-run writes nothing (exit status 1 "
       "when something would change). With --json one document a file: {\"keyscope\", "
       "\"file\", \"format\", \"table\", \"dry_run\", \"tags\": [{\"name\", \"deleted\", "
       "\"inserted\", \"untouched\"}]}. TABLE may be a folder: each table in it (--recursive: "
       "in its subfolders too) with its index files, the index files that no table claims "
       "listed, and a summary; the exit status is the worst of the files', and --json gives one "
       "document for the run (see check), each index file's own document as its result.",
       {{"TABLE", 1, "the table (.dbf) or a folder"},
        {"INDEX", -2, "index files besides the production index"}},
       WithTables(WithSettings({"--dry-run", "--json"})),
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

// Exact match, letter case included, and without the trailing '!' of a required option; callers
// strip that mark first. The pointer leads into kOptions and so does not expire.
const TOptionDef* FindOption(const std::string& name) {
  for (const TOptionDef& o : kOptions)
    if (name == o.Name) return &o;
  return nullptr;
}

// RunCommand also uses the null result as its test of whether a word is a command at all.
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
    // The 1 is the blank before the word: a line of 70 characters takes a word of 7 (70 + 1 + 7 =
    // 78), while one of 8 starts a new line. A word longer than 78 characters is not split; it
    // gets a line of its own, as the test for an empty line keeps a blank line from being written
    // before it.
    if (!line.empty() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    // Steps over the blank. After the last word this is one past the size of the text, which ends
    // the loop.
    at = end + 1;
  }
  // The last line is returned without a newline.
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
    // CLI11 holds references to these vectors, and OrderLists holds pointers to them, so the outer
    // vector must not reallocate once the first argument is declared.
    std::vector<std::vector<std::string>> Lists;  // arguments that repeat
    // A list rather than a vector, because its strings do not move when another is added, and
    // CLI11 and Order refer to them by address.
    std::list<std::string> Ones;                  // arguments given once
    // Runs in step with OrderLists: at each index exactly one of the two is non-null, and which
    // one tells whether the argument is a single word or a list.
    std::vector<const std::string*> Order;        // each argument, declared order
    std::vector<const std::vector<std::string>*> OrderLists;
    // Pairs each definition with CLI11's option object, through which RunCommand reads back what
    // was given after the parse.
    std::vector<std::pair<const TOptionDef*, CLI::Option*>> Options;
  };
  CLI::App App{
      "Inspects xBase index files (.cdx, .ndx, .mdx, .ntx); the format comes from the "
      "file's extension. Every file is opened read-only, except by index and reindex.",
      "keyscope"};
  // Keyed by the address of the CLI11 subcommand, which is how RunCommand gets from the command
  // parsed to its TSub. Entries of a std::map do not move on insertion, so the references taken
  // into a TSub stay good while later commands are added.
  std::map<const CLI::App*, TSub> Subs;

  TParser() {
    App.footer(kFooter);
    App.get_formatter()->column_width(26);
    App.get_formatter()->label("SUBCOMMAND", "COMMAND");
    // At most one command per run. Zero is allowed here, but RunCommand puts a command name in
    // front of the words before it parses, so one is there.
    App.require_subcommand(0, 1);
    // A name such as /data/cust.cdx is a file on Windows too, never an
    // option (CLI11 takes /NAME for one there by default); subcommands
    // inherit this.
    App.allow_windows_style_options(false);
    App.add_flag("--version")->description("the program's version");  // answered before parsing
    for (const TCommandDef& def : Commands()) {
      CLI::App* app = App.add_subcommand(def.Name, def.Summary)->group("Commands");
      // The long description goes in the footer, below the options; the one-line Summary is what
      // the list of commands shows.
      app->footer(Wrapped(def.Description));
      TSub& sub = Subs[app];
      sub.Def = &def;
      // Room for the most lists this command can need, so that no emplace_back below moves those
      // already bound.
      sub.Lists.reserve(def.Arguments.size());
      for (auto [name, count, help] : def.Arguments) {
        CLI::Option* o;
        // A negative count binds a vector, which makes CLI11 take as many words as there are;
        // otherwise a single string is bound. Both branches push to Order and to OrderLists, to
        // keep the two in step.
        if (count < 0) {
          o = app->add_option(name, sub.Lists.emplace_back(), help);
          sub.Order.push_back(nullptr);
          sub.OrderLists.push_back(&sub.Lists.back());
        } else {
          o = app->add_option(name, sub.Ones.emplace_back(), help);
          sub.Order.push_back(&sub.Ones.back());
          sub.OrderLists.push_back(nullptr);
        }
        // Drops the type word that CLI11 would otherwise print after the argument's name in the
        // help.
        o->type_name("");
        // Only -2 may be left out, as INDEX of sync is; its list then stays empty and adds nothing
        // to Positional.
        if (count != -2) o->required();
      }
      // Taken by value because the '!' is cut off the copy; the definition keeps its mark.
      for (std::string name : def.Options) {
        bool required = name.back() == '!';
        if (required) name.pop_back();
        // Each name in a command's list needs an entry in kOptions, since the result is used at
        // once without a null test.
        const TOptionDef* o = FindOption(name);
        // A flag refuses the form --json=VALUE, so its presence alone counts. An option with a
        // value keeps its last one when repeated, or all of them when Repeatable says so.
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

// An argument that begins with one '-' and is no option of the command is
// an operand: an expression such as -AMOUNT, a negative number. When there
// is one, the operands go after "--" in their order, and each option's
// value is joined to it, so that the parser takes them as they are meant.
std::vector<std::string> OperandsAfterOptions(const TCommandDef& def,
                                              const std::vector<std::string>& args) {
  // True when name is an option of this command that takes a value. An option known only to other
  // commands gives false, so the word after it is not joined to it, and the parser is left to
  // refuse the option.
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
  // args[0] is the command's name and must stay in front, so args may not be empty. For eval t.dbf
  // -AMOUNT --record 3 the result is eval --record=3 -- t.dbf -AMOUNT.
  std::vector<std::string> options = {args[0]}, operands;
  bool dashed = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // What follows a "--" is operands as it stands, whatever it begins with. This alone does not
    // set dashed: the parser understands "--" itself.
    if (a == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" fails the size test and becomes an ordinary operand below, which does not force
    // the reordering; seek takes it as standard input.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a != "-h") {
      dashed = true;
      operands.push_back(a);
    } else if (a.rfind("--", 0) == 0 || a == "-h") {
      // A next word that begins with "--" is not taken as the value but read as an option of its
      // own. A value with a single dash is joined, so --key -AMOUNT becomes --key=-AMOUNT, and
      // sets dashed, because the parser would take the separate word for an option.
      if (valueOption(a) && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        const std::string& value = args[++i];
        if (value.size() > 1 && value[0] == '-') dashed = true;
        options.push_back(a + "=" + value);
      } else {
        // Flags, options unknown to the command, and options already written as --name=value pass
        // through unchanged.
        options.push_back(a);
      }
    } else {
      operands.push_back(a);
    }
  }
  // Without a word that needs it, the line goes to the parser just as it was typed.
  if (!dashed) return args;
  options.push_back("--");
  options.insert(options.end(), operands.begin(), operands.end());
  return options;
}

}  // namespace

int RunCommand(const std::vector<std::string>& given) {
  BeginOutput();
  // Has to come before args[0] is read below.
  if (given.empty()) return UsageError("no index file given");
  std::vector<std::string> args = given;
  const std::string first = args[0];
  if (first == "--version") {
    if (args.size() != 1) return UsageError("--version takes no arguments");
    std::printf("keyscope %s\n", KEYSCOPE_VERSION);
    return kExitOk;
  }
  TParser parser;
  // The help word may name a command, while --help and -h are answered here only when they stand
  // alone. After a command, as in check --help, they reach the parser, which throws CallForHelp.
  if (first == "help" || ((first == "--help" || first == "-h") && args.size() == 1)) {
    if (args.size() > 2) return UsageError("help: give one command");
    if (args.size() == 2) {
      // Tested first because get_subcommand throws for a name it does not know, and no try block
      // surrounds this call. Nothing has been parsed at this point, so the program's name is
      // passed in to make the usage line read keyscope and then the command.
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
    // So cust.cdx becomes tags cust.cdx, and --json cust.cdx becomes tags --json cust.cdx. A
    // folder given as the bare word data is refused above as an unknown command, while ./data,
    // which has a dot, gets here.
    args.insert(args.begin(), "tags");
  }
  // FindCommand cannot return null here: args[0] is either the command found above or the tags
  // just inserted.
  args = OperandsAfterOptions(*FindCommand(args[0]), args);
  // A copy, since CLI11 consumes the vector it parses, and args[0] is still needed for the error
  // message below.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them so
  try {
    parser.App.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 hands this call on to the subcommand already parsed, so check --help shows the help of
    // check. CallForHelp derives from ParseError and must be caught before it, or a request for
    // help would end as a usage error.
    std::fputs(parser.App.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // Some CLI11 messages span several lines; blanks in place of the breaks keep the error on one.
    for (char& c : what)
      if (c == '\n') c = ' ';
    return UsageError(args[0] + ": " + what);
  }
  const TParser::TSub& sub = parser.Subs.at(parser.App.get_subcommands().at(0));
  TArgs parsed;
  // Flattens the arguments in declared order: sync t.dbf a.ntx b.ntx gives Positional t.dbf,
  // a.ntx, b.ntx, with the table at index 0 whatever follows.
  for (size_t i = 0; i < sub.Order.size(); ++i) {
    if (sub.Order[i] != nullptr)
      parsed.Positional.push_back(*sub.Order[i]);
    else
      parsed.Positional.insert(parsed.Positional.end(), sub.OrderLists[i]->begin(),
                               sub.OrderLists[i]->end());
  }
  for (const auto& [def, o] : sub.Options) {
    // An option not given leaves no entry, which is how Has and Value tell the commands that it is
    // absent and a default applies.
    if (o->count() == 0) continue;
    if (def->Value == nullptr) {
      parsed.Flags.insert(def->Name);
    } else {
      // Repeatable options are entered here too, with their last value, so Value works for them as
      // well as List.
      parsed.Values[def->Name] = o->results().back();
      if (Repeatable(def->Name)) parsed.Repeated[def->Name] = o->results();
    }
  }
  // Must precede the run, because the commands evaluate expressions and take locks under these
  // global settings. A bad setting returns its status here and the command does not start.
  if (int settings = ApplyExpressionSettings(parsed); settings != kExitOk) return settings;
  return RunAndWrite(sub.Def->Run, parsed);
}

}  // namespace keyscope
