// Shared helpers of the MDX tests: error capture, walks, fixture copies.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/core/index_tag.h"
#include "engine/mdx/mdx.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope::testing {

// Starts the engine and collects every report instead of halting.
class MdxTest : public ::testing::Test {
 protected:
  bool Reported(int16_t code, int16_t subCode) const { return errors_.Reported(code, subCode); }
  std::string ReportText() const { return errors_.Text(); }

  ErrorCapture errors_{kStartEngine};
  std::vector<Report>& reports = errors_.reports;
};

// Record numbers of a walk from the first key to the last (or the reverse),
// at most limit steps.
inline std::vector<int32_t> Walk(TIndexTag& tag, bool forward, size_t limit = 1000000) {
  std::vector<int32_t> out;
  if (tag.Root == nullptr) tag.Reset(false);
  for (int32_t r = tag.Move(forward ? kMoveFirst : kMoveLast); r != 0 && out.size() < limit;
       r = tag.Move(forward ? kMoveNext : kMovePrior)) {
    out.push_back(r);
  }
  return out;
}

struct Entry {
  std::string key;
  int32_t recNo;
};

inline std::vector<Entry> WalkEntries(TIndexTag& tag, size_t limit = 1000000) {
  std::vector<Entry> out;
  if (tag.Root == nullptr) tag.Reset(false);
  for (int32_t r = tag.Move(kMoveFirst); r != 0 && out.size() < limit; r = tag.Move(kMoveNext)) {
    out.push_back({tag.CurKey, r});
  }
  return out;
}

// The bytes of a string, for the decoders that take a byte pointer.
inline const uint8_t* BytesOf(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Record numbers of a walk of tag by Perl's XBase::Index, or an empty result
// with available false when the module is missing.
inline std::vector<int32_t> PerlWalk(const std::string& file, const std::string& tag,
                                     bool& available) {
  available = std::system("perl -MXBase::Index -e 1 >/dev/null 2>&1") == 0;
  std::vector<int32_t> out;
  if (!available) return out;
  std::string cmd =
      "perl -MXBase::Index -e 'my $i = XBase::Index->new($ARGV[0], tag => $ARGV[1])"
      " or die; $i->prepare_select; while (my ($k, $v) = $i->fetch) "
      "{ print \"$v\\n\" }' '" +
      file + "' '" + tag + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[64];
  while (std::fgets(line, sizeof line, p) != nullptr) out.push_back(std::atoi(line));
  pclose(p);
  return out;
}

}  // namespace keyscope::testing
