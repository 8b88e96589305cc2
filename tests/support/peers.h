// The peer programs beside the fixtures (../shared/peers/bin): Harbour's
// hb-walk and hb-idxone, xBase64's xb64-walk. Tests skip what needs them when
// they are absent.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/fixtures.h"

extern char** environ;

namespace keyscope::testing {

inline std::filesystem::path PeerBin(const std::string& name) {
  return FixtureDir().parent_path() / "peers" / "bin" / name;
}

inline bool HavePeer(const std::string& name) {
  return ::access(PeerBin(name).c_str(), X_OK) == 0;
}

struct PeerRun {
  int status = -1;  // -1: did not exit normally, or killed after the time allowed
  std::string out;
};

// Runs the peer with args (HOME set to home when given), at most ms
// milliseconds; standard error is dropped.
inline PeerRun RunPeer(const std::string& name, const std::vector<std::string>& args,
                       const std::string& home = "", int ms = 60000) {
  static int serial = 0;
  const std::string outPath = std::string(KEYSCOPE_BINARY_DIR) + "/peer-run-" +
                              std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string program = PeerBin(name).string();
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (home.empty() || std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
  if (!home.empty()) env.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  PeerRun result;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    pid_t done = 0;
    for (int waited = 0; (done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && waited < ms;
         waited += 5)
      ::usleep(5000);
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
    } else if (WIFEXITED(wstatus)) {
      result.status = WEXITSTATUS(wstatus);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadBytes(outPath);
  ::unlink(outPath.c_str());
  return result;
}

// The record numbers of each order a walk peer (hb-walk, xb64-walk) printed,
// by order name upper-cased; an "error" line gives the name "error".
inline std::map<std::string, std::vector<int32_t>> PeerOrders(const std::string& out) {
  std::map<std::string, std::vector<int32_t>> orders;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) continue;
    if (doc.contains("error")) {
      orders["error"] = {};
      continue;
    }
    std::string name = doc.value("name", "");
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::vector<int32_t>& recNos = orders[name];
    if (doc.contains("recnos"))
      for (const auto& r : doc["recnos"]) recNos.push_back(r.get<int32_t>());
  }
  return orders;
}

}  // namespace keyscope::testing
