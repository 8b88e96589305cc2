// keyscope export: a table's records, in file order or in a tag's order, as
// CSV, JSON lines or an SQLite database.
#pragma once

#include <map>
#include <set>
#include <string>

namespace keyscope {

struct TExportArgs {
  std::string Table;
  std::map<std::string, std::string> Values;  // options with a value
  std::set<std::string> Flags;                // options without one
};

// Runs the command; the exit status (2 after an error, whose line is on
// standard error; what was written before it stays written).
int RunExport(const TExportArgs& args);

}  // namespace keyscope
