// The keyscope commands: tags, keys, seek, check, index and reindex, eval,
// sync and export.
#pragma once

#include <string>
#include <vector>

#include "app/cli/cli_shared.h"

namespace keyscope {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFindings = 1;     // check found damage, seek found nothing
constexpr int kExitFailure = 2;      // bad usage or an engine error
constexpr int kExitNotVerified = 3;  // check --table: no findings, but a tag not compared

// The version of the --json documents' format (their "keyscope" member).
constexpr int kJsonVersion = 1;

// The command line's error handler: a key expression error is shown once
// per text as a warning on standard error and the work goes on; while a
// check collects findings every other report becomes one; any other report
// prints its "Ordix Error" line on standard error and ends the program with
// status 2 (nothing has been written to standard output by then).
void InstallCliErrorHandler();

// Runs the command line (without the program name); the exit status.
// Standard output is written only when the command succeeds.
int RunCommand(const std::vector<std::string>& args);

// The commands, each run with its parsed arguments (command_table.cpp
// declares them); the exit status.
int CmdTags(const TArgs& args);     // read_commands.cpp
int CmdKeys(const TArgs& args);     // read_commands.cpp
int CmdSeek(const TArgs& args);     // read_commands.cpp
int CmdCheck(const TArgs& args);    // check_command.cpp
int CmdIndex(const TArgs& args);    // build_commands.cpp
int CmdReindex(const TArgs& args);  // build_commands.cpp
int CmdEval(const TArgs& args);     // eval_command.cpp
int CmdSync(const TArgs& args);     // sync_command.cpp

}  // namespace keyscope
