// Collecting the engine's error reports in a test instead of halting.
//
// An ErrorCapture installs a handler that records every report, for as long
// as it lives, and puts the handler it found back when it goes. Declare one
// in a test, or as a fixture's member made with kStartEngine: starting the
// engine installs the default handler, so it must come first.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/api/engine_start.h"
#include "engine/base/errors.h"

namespace keyscope::testing {

struct Report {
  int16_t code = 0;
  int16_t subCode = 0;
  std::string name;
  bool operator==(const Report&) const = default;
  // "code/subCode name"
  std::string Line() const {
    return std::to_string(code) + "/" + std::to_string(subCode) + " " + name;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.Line();
}

struct StartEngineFirst {};
constexpr StartEngineFirst kStartEngine;

class ErrorCapture {
 public:
  ErrorCapture() : saved_(ErrorHandler) { Install(); }
  // Starts the engine's units, then captures.
  explicit ErrorCapture(StartEngineFirst) : saved_((StartEngine(), ErrorHandler)) { Install(); }
  ~ErrorCapture() { ErrorHandler = saved_; }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // Whether code was reported, with subCode (any subcode when it is 0).
  bool Reported(int16_t code, int16_t subCode = 0) const {
    for (const Report& r : reports) {
      if (r.code == code && (subCode == 0 || r.subCode == subCode)) return true;
    }
    return false;
  }
  // "code/subCode name; " for each report, for failure messages.
  std::string Text() const {
    std::string s;
    for (const Report& r : reports) s += r.Line() + "; ";
    return s;
  }
  // "code/subCode name" for each report, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Report& r : reports) out.push_back(r.Line());
    return out;
  }
  bool Empty() const { return reports.empty(); }
  void Clear() { reports.clear(); }

  std::vector<Report> reports;  // in the order they were made

 private:
  void Install() {
    ErrorHandler = [this](int16_t code, int16_t subCode, const char* name) {
      reports.push_back({code, subCode, name != nullptr ? name : ""});
    };
  }
  TErrorHandler saved_;
};

}  // namespace keyscope::testing
