// The forms of tags, check and reindex over tables and folders: a table
// stands for its index files, a folder for its tables and the index files
// that no table claims.
#pragma once

#include <string>
#include <vector>

#include "app/cli/cli_shared.h"

namespace keyscope {

struct TTableCommand {
  const char* Name;  // "check", ...
  TCommandFn
      PerFile;     // the command on one index file (Positional: the file; --table or --no-table)
  bool Json;       // the command writes --json documents
  bool Unclaimed;  // it runs on index files that no table claims, without a table
};

// True when some name is a table (.dbf) or a folder.
bool NamesTablesOrFolders(const std::vector<std::string>& names);

// Runs the command on every name in turn: an index file as the command
// alone would; a table on each of its index files, with the table; a folder
// on each of its tables (and with --recursive its subfolders') and on the
// index files no table claims. Each file's result goes under its name, then
// a summary; with --json one document for the whole run. The output is
// written whatever the status, the worst of the files'.
int RunOverTables(const TArgs& args, const TTableCommand& command);

}  // namespace keyscope
