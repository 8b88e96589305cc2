// Child processes of the tests: posix_spawn on POSIX, CreateProcessW on
// Windows; and the Windows read of a file the engine holds.
#include "support/process.h"

#include "support/file_bytes.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Runs child programs for the tests with their standard streams tied to files, the null device or
// pipes, and bounds how long they may take. Start prepares streams, command line and environment
// and launches the child; Write and ReadLine then talk to it over the pipes, and Wait or Kill ends
// it. The started_, ended_ and status_ fields carry the outcome between these calls, so a finished
// child is not waited for or killed twice. The Windows and POSIX halves define the same members,
// on which ReadLine and RunBounded are built once for both.
extern char** environ;
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace keyscope::testing {

// A name part that differs between calls and between test processes.
std::string ScratchToken() {
  // Seeded once per process; later calls go on along the same sequence, so names differ within a
  // run as well as between runs.
  static std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  static const char* const kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string token;
  // Ten base-36 digits, lowest first: a value of 37 would give "1100000000". The part of the
  // number above 36^10 is dropped.
  for (uint64_t v = gen(), i = 0; i < 10; ++i, v /= 36) token += kDigits[v % 36];
  return token;
}

#ifdef _WIN32
namespace {

std::wstring WideText(const std::string& text) {
  // MultiByteToWideChar fails on a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes directly before a quote are doubled and one more escapes the quote, so one
    // backslash and a quote become three and a quote. Before other characters they stay as they
    // are.
    quoted.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    quoted += c;
  }
  // The closing quote follows these, so they are doubled too; otherwise the last one would escape
  // it and the argument would run on into the next.
  quoted.append(slashes * 2, L'\\');
  return quoted + L"\"";
}

}  // namespace

std::string ReadSharedBytes(const std::string& path) {
  // All three share modes are granted, since the open fails if another handle already has an
  // access that is not shared here. A failed open gives the same empty string as an empty file.
  HANDLE h = CreateFileW(WideText(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buf[65536];
  for (DWORD n = 0; ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0;) bytes.append(buf, n);
  CloseHandle(h);
  return bytes;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const ChildIo& io) {
  // The child can use only inheritable handles as its standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto openFile = [&](const std::string& path, bool write) {
    return CreateFileW(path.empty() ? L"NUL" : WideText(path).c_str(),
                       write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE childIn = INVALID_HANDLE_VALUE, childOut = INVALID_HANDLE_VALUE;
  if (io.pipeIn) {
    if (!CreatePipe(&childIn, &inWrite_, &inherit, 0)) return false;
    // If the child inherited this end, it would hold its own input open and never see end of file
    // after CloseInput.
    SetHandleInformation(inWrite_, HANDLE_FLAG_INHERIT, 0);
  } else {
    childIn = openFile(io.in, false);
  }
  if (io.pipeOut) {
    if (!CreatePipe(&outRead_, &childOut, &inherit, 0)) return false;
    SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
  } else {
    childOut = openFile(io.out, true);
  }
  HANDLE childErr = openFile(io.err, true);

  std::wstring command = QuotedArgument(WideText(program));
  for (const std::string& a : args) command += L" " + QuotedArgument(WideText(a));
  // This process's environment with io.env's names replaced or added.
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, hence the step of
    // length plus one.
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      bool replaced = false;
      // Names compare without regard to case, as Windows treats them. The '=' test keeps a
      // whole-name match: PATH replaces "Path=..." but not "PATHEXT=...".
      for (const auto& [name, value] : io.env)
        replaced |= CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()),
                                         WideText(name).c_str(), static_cast<int>(name.size()),
                                         TRUE) == CSTR_EQUAL &&
                    entry.size() > name.size() && entry[name.size()] == L'=';
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : io.env) block += WideText(name + "=" + value) + L'\0';
  block += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = WideText(io.cwd);
  // The command goes in as a writable buffer because CreateProcessW may modify it, and handle
  // inheritance must be on for the three streams to reach the child.
  started_ = CreateProcessW(WideText(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, block.data(),
                            cwd.empty() ? nullptr : cwd.c_str(), &si, &pi) != 0;
  // The child has its own copies now. Were the parent to keep the output's write end, ReadSome
  // would never see the pipe break.
  for (HANDLE h : {childIn, childOut, childErr})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!started_) return false;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  return true;
}

int ChildProcess::Wait(int ms) {
  if (!started_ || ended_) return status_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  ended_ = true;
  // An exception's code (0xC0000005 and the like) is no normal exit.
  status_ = code >= 0xC0000000u ? -1 : static_cast<int>(code);
  return status_;
}

void ChildProcess::Kill() {
  if (!started_ || ended_) return;
  TerminateProcess(process_, 1);
  // Termination is only requested by the call above; waiting makes sure the process is really gone
  // before its handle is closed.
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  ended_ = true;
  status_ = -1;
}

bool ChildProcess::Write(const std::string& bytes) {
  DWORD written = 0;
  return inWrite_ != nullptr &&
         WriteFile(inWrite_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

void ChildProcess::CloseInput() {
  if (inWrite_ != nullptr) CloseHandle(inWrite_);
  inWrite_ = nullptr;
}

void ChildProcess::CloseOutput() {
  if (outRead_ != nullptr) CloseHandle(outRead_);
  outRead_ = nullptr;
}

// Polls every 10 ms by peeking, so a silent child cannot block the caller. True with nothing added
// to pending_ means the time ran out; false means the pipe ended or failed.
bool ChildProcess::ReadSome(int ms) {
  for (int waited = 0;; waited += 10) {
    DWORD ready = 0;
    if (!PeekNamedPipe(outRead_, nullptr, 0, nullptr, &ready, nullptr)) return false;
    if (ready > 0) {
      char buf[256];
      DWORD n = 0;
      // Asks for no more than is ready, so the read does not block: with 1000 bytes ready it takes
      // 256 and leaves the rest for later calls.
      if (!ReadFile(outRead_, buf, std::min<DWORD>(ready, sizeof buf), &n, nullptr) || n == 0)
        return false;
      pending_.append(buf, n);
      return true;
    }
    if (waited >= ms) return true;
    ::Sleep(10);
  }
}

#else

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const ChildIo& io) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (io.pipeIn && ::pipe(inPipe) != 0) return false;
  if (io.pipeOut && ::pipe(outPipe) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Added before the opens, as actions run in order: relative stream paths resolve against io.cwd.
  if (!io.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, io.cwd.c_str());
  if (io.pipeIn)
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, io.in.empty() ? "/dev/null" : io.in.c_str(),
                                     O_RDONLY, 0);
  if (io.pipeOut)
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, io.out.empty() ? "/dev/null" : io.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, io.err.empty() ? "/dev/null" : io.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The needed ends are already duplicated onto 0 and 1. A write end of its own input left open in
  // the child would keep it from seeing end of file.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
    if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // A whole-name, case-sensitive match: HOME replaces "HOME=/x" but not "HOMEDIR=/x".
    for (const auto& [name, value] : io.env)
      replaced |= entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                  entry[name.size()] == '=';
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : io.env) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // No PATH search is done, so program must be a path. Failure comes back as a nonzero error
  // number.
  started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // With the output's write end still open here, read would never report end of file.
  for (int fd : {inPipe[0], outPipe[1]})
    if (fd >= 0) ::close(fd);
  inWrite_ = inPipe[1];
  outRead_ = outPipe[0];
  // Keeps children started later from inheriting these ends and holding the pipes open.
  if (inWrite_ >= 0) ::fcntl(inWrite_, F_SETFD, FD_CLOEXEC);
  if (outRead_ >= 0) ::fcntl(outRead_, F_SETFD, FD_CLOEXEC);
  return started_;
}

int ChildProcess::Wait(int ms) {
  if (!started_ || ended_) return status_;
  int wstatus = 0;
  pid_t done = 0;
  // A result of 0 means still running. The status is checked before the time, so ms of 0 still
  // makes one check.
  for (int waited = 0; (done = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 && waited < ms; waited += 5)
    ::usleep(5000);
  if (done == 0) {
    Kill();
    return -1;
  }
  ended_ = true;
  // Death by a signal and a failed waitpid both give -1.
  status_ = done == pid_ && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return status_;
}

void ChildProcess::Kill() {
  // Once the child is reaped its pid may belong to another process, so no signal may be sent then.
  if (!started_ || ended_) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  ended_ = true;
  status_ = -1;
}

bool ChildProcess::Write(const std::string& bytes) {
  return inWrite_ >= 0 &&
         ::write(inWrite_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void ChildProcess::CloseInput() {
  if (inWrite_ >= 0) ::close(inWrite_);
  inWrite_ = -1;
}

void ChildProcess::CloseOutput() {
  if (outRead_ >= 0) ::close(outRead_);
  outRead_ = -1;
}

// A closed pipe also wakes poll; read then returns 0 and the result is false. A timeout returns
// true with pending_ unchanged.
bool ChildProcess::ReadSome(int ms) {
  pollfd p{outRead_, POLLIN, 0};
  if (::poll(&p, 1, ms) == 0) return true;
  char buf[256];
  const ssize_t n = ::read(outRead_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

#endif

std::string ChildProcess::ReadLine(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The newline stays in the result, so a blank line is "\n" and differs from the "" of a
    // timeout or end. From "a\nb" the call returns "a\n" and keeps "b" for the next one.
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    // Waits in slices of at most 100 ms against the fixed deadline. An unfinished line stays in
    // pending_ when this gives up.
    if (left <= 0 || !ReadSome(static_cast<int>(std::min<int64_t>(left, 100)))) return "";
  }
}

// Runs program to its end, at most ms milliseconds (then killed): its exit
// status, -1 when it was killed, did not exit normally or did not start.
int RunBounded(const std::string& program, const std::vector<std::string>& args, const ChildIo& io,
               int ms) {
  ChildProcess child;
  // Nothing here reads or feeds a pipe, so io should name files: a child filling an output pipe
  // would block until the time is up.
  if (!child.Start(program, args, io)) return -1;
  return child.Wait(ms);
}

}  // namespace keyscope::testing
