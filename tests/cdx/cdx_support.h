// Shared helpers of the CDX tests: error capture, walks, fixture copies and a
// raw page reader for checking what reached the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope::testing {

using CdxReport = Report;

// Starts the engine and collects every report instead of halting.
class CdxTest : public ::testing::Test {
 protected:
  bool Reported(int16_t code, int16_t subCode) const { return errors_.Reported(code, subCode); }
  std::string ReportText() const { return errors_.Text(); }

  ErrorCapture errors_{kStartEngine};
  std::vector<Report>& reports = errors_.reports;
};

struct WalkEntry {
  int32_t recNo;
  std::string key;
};

// Every entry of a walk from the first key to the last (or the reverse), at
// most limit steps.
inline std::vector<WalkEntry> WalkKeys(TIndexTag& tag, bool forward, size_t limit = 2000000) {
  std::vector<WalkEntry> out;
  tag.Reset(false);
  for (int32_t r = tag.Move(forward ? kMoveFirst : kMoveLast); r != 0 && out.size() < limit;
       r = tag.Move(forward ? kMoveNext : kMovePrior)) {
    out.push_back({r, tag.CurKey});
  }
  return out;
}

inline std::vector<int32_t> RecNos(const std::vector<WalkEntry>& walk) {
  std::vector<int32_t> out;
  for (const WalkEntry& e : walk) out.push_back(e.recNo);
  return out;
}

inline std::vector<int32_t> Walk(TIndexTag& tag, bool forward) {
  return RecNos(WalkKeys(tag, forward));
}

inline std::vector<std::string> TagNames(const TIndexFile& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.TagCount(); ++i) names.push_back(file.TagAt(i)->TagName);
  return names;
}

inline uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return GetLe32(b.data() + at);
}
inline uint16_t LE16(const std::vector<uint8_t>& b, size_t at) {
  return GetLe16(b.data() + at);
}

// Checks the shape of a tag's tree straight from the file's bytes: every page
// on a level links to its neighbours, each level's chain starts and ends
// with -1, the root alone carries the root bit. Returns the tree's depth.
inline int CheckTreeShape(const std::vector<uint8_t>& file, uint32_t root,
                          const TCdxKeyForm& form) {
  int depth = 0;
  std::vector<uint32_t> level{root};
  while (!level.empty()) {
    ++depth;
    std::vector<uint32_t> next;
    for (size_t i = 0; i < level.size(); ++i) {
      const uint32_t page = level[i];
      EXPECT_EQ(page % kCdxPageSize, 0u);
      EXPECT_LE(page + kCdxPageSize, file.size());
      if (page % kCdxPageSize != 0 || page + kCdxPageSize > file.size()) return depth;
      const TCdxPageHeader h = ReadPageHeader(file.data() + page);
      EXPECT_EQ((h.Attributes & kCdxAttrRoot) != 0, depth == 1) << "page " << page;
      EXPECT_EQ(h.Left, i == 0 ? -1 : static_cast<int32_t>(level[i - 1])) << "page " << page;
      EXPECT_EQ(h.Right, i + 1 == level.size() ? -1 : static_cast<int32_t>(level[i + 1]))
          << "page " << page;
      if ((h.Attributes & kCdxAttrLeaf) == 0) {
        std::vector<TNodeEntry> entries;
        EXPECT_EQ(DecodeBranchPage(file.data() + page, form, entries), 0);
        for (const TNodeEntry& e : entries) next.push_back(static_cast<uint32_t>(e.Ref));
      }
    }
    level = next;
    if (depth > kMaxTreeDepth) break;
  }
  return depth;
}

// Deterministic names: two letters, a blank, more letters.
inline std::string NameKey(uint32_t i) {
  uint32_t x = i * 2654435761u + 12345u;
  std::string s;
  s += static_cast<char>('A' + x % 26);
  s += static_cast<char>('a' + (x / 26) % 26);
  s += ' ';
  for (int k = 0; k < 5; ++k) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

}  // namespace keyscope::testing
