// Runs the built keyscope program and captures what it writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/process.h"

namespace keyscope::testing {

struct CliResult {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args in directory cwd (empty: this one), input on its
// standard input (none: the null device); a run that takes longer than limitMs
// (a minute unless given) is killed and gives status -1.
inline CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd = "",
                            const std::optional<std::string>& input = std::nullopt,
                            int limitMs = 60000) {
  const std::string base = std::string(KEYSCOPE_BINARY_DIR) + "/cli-run-" + ScratchToken();
  ChildIo io;
  io.cwd = cwd;
  io.out = base + ".out";
  io.err = base + ".err";
  if (input) {
    io.in = base + ".in";
    WriteBytes(io.in, *input);
  }
  CliResult result;
  result.status = RunBounded(program, args, io, limitMs);
  result.out = ReadBytes(io.out);
  result.err = ReadBytes(io.err);
  std::error_code ec;
  for (const std::string& f : {io.in, io.out, io.err})
    if (!f.empty()) std::filesystem::remove(f, ec);
  return result;
}

// RunProgram of the built keyscope.
inline CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd = "",
                        const std::optional<std::string>& input = std::nullopt,
                        int limitMs = 60000) {
  return RunProgram(KEYSCOPE_CLI, args, cwd, input, limitMs);
}

}  // namespace keyscope::testing
