// Shared pieces of the NTX tests: captured error reports, walks, file copies,
// a scripted owner table and the second reader (Perl's XBase::Index).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/table_file.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope::testing {

// Starts the engine and captures every report instead of halting.
class NtxTest : public ::testing::Test {
 protected:
  // Any subcode when subCode is 0.
  bool Reported(int16_t code, int16_t subCode = 0) const { return errors_.Reported(code, subCode); }
  std::string ReportText() const { return errors_.Text(); }

  ErrorCapture errors_{kStartEngine};
  std::vector<Report>& reports = errors_.reports;
};

struct Entry {
  int32_t recNo;
  std::string key;
  bool operator==(const Entry& o) const { return recNo == o.recNo && key == o.key; }
};

// Every entry first to last (forward) or last to first; at most limit steps.
inline std::vector<Entry> Walk(TIndexTag& tag, bool forward, size_t limit = 10'000'000) {
  std::vector<Entry> out;
  tag.Reset(false);
  int32_t rec = tag.Move(forward ? kMoveFirst : kMoveLast);
  while (rec != 0 && out.size() < limit) {
    out.push_back({rec, tag.CurKey});
    rec = tag.Move(forward ? kMoveNext : kMovePrior);
  }
  return out;
}

inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.recNo << ":'" << e.key << "'";
}

inline std::vector<int32_t> RecNos(const std::vector<Entry>& entries) {
  std::vector<int32_t> out;
  for (const Entry& e : entries) out.push_back(e.recNo);
  return out;
}

inline std::string TrimBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | (Le16(b, at + 2) << 16);
}
inline void PutLe16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void PutLe32(std::string& b, size_t at, uint32_t v) {
  PutLe16(b, at, v & 0xFFFF);
  PutLe16(b, at + 2, v >> 16);
}

// An owner table whose records are scripted values: the key expression
// evaluates to Keys[RecNo - 1] with KeyTypeLetter, the FOR expression to
// "T" or "F" from Wanted. Progress calls are recorded.
class ScriptTable : public TTableFile {
 public:
  explicit ScriptTable(const std::string& path) : TTableFile(path, 0) {}

  int32_t Move(int32_t code) override {
    if (code == kMoveFirst) {
      RecNo = 1;
    } else if (code == kMoveNext) {
      ++RecNo;
    }
    Eof = RecNo < 1 || RecNo > RecCount;
    if (Eof) RecNo = 0;
    return RecNo;
  }
  int16_t Evaluate(std::string_view tagName, std::string_view expr, std::string& out, char& keyType,
                   bool& isVolatile) override {
    (void)tagName;
    isVolatile = false;
    if (expr == ForExpr) {
      keyType = 'L';
      size_t i = static_cast<size_t>(RecNo - 1);
      out = RecNo >= 1 && i < Wanted.size() && !Wanted[i] ? "F" : "T";
      return 0;
    }
    keyType = KeyTypeLetter;
    out = RecNo >= 1 && static_cast<size_t>(RecNo) <= Keys.size()
              ? Keys[static_cast<size_t>(RecNo - 1)]
              : Sample;
    return 0;
  }
  void Progress(int32_t code, int32_t value, int32_t total) override {
    ProgressCalls.push_back({code, value, total});
    if (OnProgress) OnProgress();
  }

  void SetKeys(std::vector<std::string> keys) {
    Keys = std::move(keys);
    RecCount = static_cast<int32_t>(Keys.size());
    if (!Keys.empty()) Sample = Keys[0];
  }

  std::vector<std::string> Keys;
  std::vector<bool> Wanted;
  std::string Sample = "SAMPLEKEY ";  // value when no record is current
  std::string ForExpr = "WANTED()";
  char KeyTypeLetter = 'C';
  struct Call {
    int32_t code, value, total;
  };
  std::vector<Call> ProgressCalls;
  std::function<void()> OnProgress;
};

// Perl's XBase::Index, where installed: the record numbers of a full walk.
// It repeats some branch entries; a record's first appearance counts.
inline bool HavePerlXBase() {
  return std::system("perl -MXBase::Index -e 1 >/dev/null 2>&1") == 0;
}

inline bool PerlWalk(const std::string& path, std::vector<int32_t>& out) {
  std::string script =
      "perl -MXBase::Index -e '"
      "my $i = XBase::Index->new($ARGV[0], type => q(C)) or die; $i->prepare_select; "
      "while (my ($k, $v) = $i->fetch) { print \"$v\\n\" }' '" +
      path + "' 2>/dev/null";
  FILE* pipe = popen(script.c_str(), "r");
  if (pipe == nullptr) return false;
  std::map<int32_t, bool> seen;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    int32_t rec = static_cast<int32_t>(std::strtol(line, nullptr, 10));
    if (seen.emplace(rec, true).second) out.push_back(rec);
  }
  return pclose(pipe) == 0;
}

}  // namespace keyscope::testing
