// What the command line's files share: a command's parsed arguments, the
// output held until the command ends, and the running of one command on one
// file of many (the table and folder forms of the commands).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope {

// What the parser found for one command.
struct TArgs {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;                 // the last value of each option
  std::map<std::string, std::vector<std::string>> Repeated;  // every value of a repeatable option
  std::set<std::string> Flags;
  bool Has(const std::string& flag) const { return Flags.count(flag) > 0; }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = Values.find(name);
    if (it == Values.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> List(const std::string& name) const {
    auto it = Repeated.find(name);
    return it == Repeated.end() ? std::vector<std::string>{} : it->second;
  }
};

using TCommandFn = int (*)(const TArgs& args);

// What tags, check and reindex tell of the one file they ran on, for the
// summary of a run over many.
struct TFileReport {
  std::string Format;  // "CDX", ...; empty when the file was not opened
  int Tags = 0;
  int64_t Keys = 0;
  std::vector<std::string> Findings;
  std::vector<std::string> Notes;
  int NotCompared = 0;                // tags not compared with the table
  int64_t Deleted = 0, Inserted = 0;  // entries a sync changed (or would)
};

// The output held for standard output; OutText adds to it (and writes out
// what is held once it is large, while a run over many files streams).
std::string& HeldOutput();
void OutText(std::string_view text);
// Writes out the warnings and the output held so far, whatever the status.
void WriteHeldOutput();

// Runs command on one file of many: the engine's reports that would fail
// the command are kept in error (the first one's line) instead of being
// shown, the output it held is dropped when it fails, and report receives
// what the command tells of the file. Its exit status.
int RunForFile(TCommandFn command, const TArgs& args, TFileReport& report, std::string& error);

// Progress bars of single files are not drawn while set (a run over many
// draws its own); a bar line is open on standard error.
void SetFileBarsShown(bool shown);
void SetBarOpen(bool open);

}  // namespace keyscope
