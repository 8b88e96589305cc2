// Child processes for the tests that run programs, on POSIX (posix_spawn)
// and on Windows (CreateProcessW): standard streams from files, the null
// device or pipes, a working directory, added environment variables, a
// bounded wait and a kill.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace keyscope::testing {

// A name part that differs between calls and between test processes.
std::string ScratchToken();

struct ChildIo {
  std::string cwd;       // working directory; empty: this one
  std::string in;        // standard input from this file; empty: the null device
  std::string out, err;  // standard output and error to these files; empty: the null device
  bool pipeIn = false, pipeOut = false;  // pipes instead of in and out (Write, ReadLine)
  std::vector<std::pair<std::string, std::string>> env;  // set for the child
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    CloseInput();
    CloseOutput();
  }

  // Starts program (argument 0 is program itself); false when it cannot.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const ChildIo& io = {});
  bool Started() const { return started_; }
  // The exit status: waits at most ms milliseconds, then kills the child.
  // -1 when it was killed or did not exit normally.
  int Wait(int ms);
  // Ends the child at once (a kill that cannot be caught).
  void Kill();
  // Writes to the child's input pipe; false when it is gone.
  bool Write(const std::string& bytes);
  void CloseInput();
  // One line of the child's output pipe, newline included, waiting at most
  // ms milliseconds for it; empty when none came.
  std::string ReadLine(int ms);

 private:
  // Reads what the output pipe holds into pending_, waiting at most ms;
  // false at its end.
  bool ReadSome(int ms);
  void CloseOutput();

  bool started_ = false, ended_ = false;
  int status_ = -1;
  std::string pending_;
#ifdef _WIN32
  void* process_ = nullptr;
  void* inWrite_ = nullptr;
  void* outRead_ = nullptr;
#else
  int pid_ = -1, inWrite_ = -1, outRead_ = -1;
#endif
};

// Runs program to its end, at most ms milliseconds (then killed): its exit
// status, -1 when it was killed, did not exit normally or did not start.
int RunBounded(const std::string& program, const std::vector<std::string>& args, const ChildIo& io,
               int ms);

}  // namespace keyscope::testing
