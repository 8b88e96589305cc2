// The peer programs beside the fixtures (../shared/peers/bin): Harbour's
// hb-walk and hb-idxone, xBase64's xb64-walk. Tests skip what needs them when
// they are absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace keyscope::testing {

inline std::filesystem::path PeerBin(const std::string& name) {
  return FixtureDir().parent_path() / "peers" / "bin" / name;
}

// The peers are Linux programs: none runs in a Windows build.
inline bool HavePeer(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return false;
#else
  const std::filesystem::perms exec = std::filesystem::perms::owner_exec |
                                      std::filesystem::perms::group_exec |
                                      std::filesystem::perms::others_exec;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(PeerBin(name), ec);
  return std::filesystem::is_regular_file(st) &&
         (st.permissions() & exec) != std::filesystem::perms::none;
#endif
}

struct PeerRun {
  int status = -1;  // -1: did not exit normally, or killed after the time allowed
  std::string out;
};

// Runs the peer with args (HOME set to home when given), at most ms
// milliseconds; standard error is dropped.
inline PeerRun RunPeer(const std::string& name, const std::vector<std::string>& args,
                       const std::string& home = "", int ms = 60000) {
  ChildIo io;
  io.out = std::string(KEYSCOPE_BINARY_DIR) + "/peer-run-" + ScratchToken() + ".out";
  if (!home.empty()) io.env.emplace_back("HOME", home);
  PeerRun result;
  result.status = RunBounded(PeerBin(name).string(), args, io, ms);
  result.out = ReadBytes(io.out);
  std::error_code ec;
  std::filesystem::remove(io.out, ec);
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
