// Runs the built keyscope program and captures what it writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"

extern char** environ;

namespace keyscope::testing {

struct CliResult {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Waits at most ms milliseconds for pid to end, killing it after that: its
// exit status, or -1 when it did not exit normally (or was killed).
inline int WaitBounded(pid_t pid, int ms) {
  int wstatus = 0;
  pid_t done = 0;
  for (int waited = 0; (done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && waited < ms; waited += 5)
    ::usleep(5000);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    return -1;
  }
  return done == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Runs program with args in directory cwd (empty: this one), input on its
// standard input (none: /dev/null); a run that takes longer than a minute is
// killed and gives status -1.
inline CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd = "",
                            const std::optional<std::string>& input = std::nullopt) {
  static int serial = 0;
  std::string base = std::string(KEYSCOPE_BINARY_DIR) + "/cli-run-" + std::to_string(::getpid()) +
                     "-" + std::to_string(serial++);
  std::string outPath = base + ".out", errPath = base + ".err", inPath = base + ".in";
  if (input) WriteBytes(inPath, *input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, input ? inPath.c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  CliResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    result.status = WaitBounded(pid, 60000);
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadBytes(outPath);
  result.err = ReadBytes(errPath);
  if (input) ::unlink(inPath.c_str());
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

// RunProgram of the built keyscope.
inline CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd = "",
                        const std::optional<std::string>& input = std::nullopt) {
  return RunProgram(KEYSCOPE_CLI, args, cwd, input);
}

}  // namespace keyscope::testing
