// Shared helpers of the NDX tests: captured reports, walks, file bytes and
// the fixture manifests in one form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/core/index_tag.h"
#include "engine/ndx/ndx.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"
#include "support/manifest.h"

namespace keyscope::testing {

// Starts the engine and captures every report instead of halting.
class NdxTest : public ::testing::Test {
 protected:
  bool Reported(int16_t code, int16_t subCode) const { return errors_.Reported(code, subCode); }
  std::string ReportList() const { return errors_.Text(); }
  // Returned by reference and not const, so a test that loops over cases can clear the list
  // between them.
  std::vector<Report>& Reports() { return errors_.reports; }

  // GoogleTest builds a new fixture object for each test, so the engine start and the list of
  // reports are not shared between tests.
  ErrorCapture errors_{kStartEngine};
};

struct WalkEntry {
  int32_t recNo;
  std::string key;
  // Compares the record number and the key, which lets tests check a whole step of a walk at once.
  bool operator==(const WalkEntry&) const = default;
};

// First to last (or last to first) on a fresh path; stops after limit steps.
inline std::vector<WalkEntry> Walk(TIndexTag& tag, bool forward, size_t limit = 2000000) {
  std::vector<WalkEntry> out;
  // Walks start from a dropped path, so an earlier Seek or Move on the same tag does not affect
  // the result.
  tag.Reset(false);
  // Record number 0 ends the walk, whether at the end of the tree or because damage stopped it.
  // Tests tell the two apart by the reports. CurKey belongs to the last move, so it is stored
  // before the next one.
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

// Each byte goes through uint8_t first, because char may be signed and 0xFF would then spread ones
// over the higher bytes. The caller makes sure that four bytes follow at.
inline int32_t Le32(const std::string& b, size_t at) {
  return static_cast<int32_t>(uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
                              uint32_t(uint8_t(b[at + 2])) << 16 |
                              uint32_t(uint8_t(b[at + 3])) << 24);
}
// The result is signed like the fields it reads: the bytes FF FF give -1.
inline int16_t Le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
// Takes an int so that tests can store values a sound file would not have. -8 is written as F8 FF.
inline void SetLe16(std::string& b, size_t at, int v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void SetLe32(std::string& b, size_t at, int32_t v) {
  // The shift works on the unsigned value, so negative block numbers are stored as their two's
  // complement bytes.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}

// The little-endian double of 8 stored key bytes, as a text the engine reads.
inline std::string DoubleText(const std::string& le) {
  uint64_t bits = 0;
  // Starts at the last byte because it is the highest one in little-endian order. The text must
  // hold at least 8 bytes.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | uint8_t(le[static_cast<size_t>(i)]);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  char buf[64];
  // 17 significant digits are enough to get the same double back from the text. 0.55 becomes
  // 0.55000000000000004.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// One NDX fixture as both manifests describe it.
struct NdxFixture {
  std::string path;
  std::string keyExpr;
  int keyLength = 0;
  char keyType = 'C';
  bool unique = false;
  std::vector<int32_t> recNos;
  struct Sample {
    int32_t recNo;
    std::string stored;  // the key bytes as stored in the file
    std::string value;   // the peer manifest's text of the value, or empty
  };
  std::vector<Sample> samples;
};

// The NDX files of the peer and real manifests.
inline std::vector<FixtureIndex> NdxManifestEntries() {
  std::vector<FixtureIndex> out;
  for (auto* set : {&Xbase64Indexes, &ProductIndexes}) {
    for (FixtureIndex& x : set()) {
      if (x.Format == "NDX" && !x.Tags.empty()) out.push_back(std::move(x));
    }
  }
  return out;
}

inline std::vector<NdxFixture> NdxFixtures() {
  std::vector<NdxFixture> out;
  for (const FixtureIndex& f : NdxManifestEntries()) {
    const FixtureTag& t = f.Tags[0];
    NdxFixture x{f.IndexFile.string(), t.KeyExpr, t.KeyLength, t.KeyType, t.Unique, t.Order, {}};
    for (const FixtureTag::KeySample& k : t.Keys) x.samples.push_back({k.RecNo, k.Bytes, k.Value});
    out.push_back(std::move(x));
  }
  return out;
}

// The record numbers Perl's XBase::Index reads, first to last; empty when
// it is not installed.
inline std::vector<int32_t> PerlWalk(const std::string& path, bool& available) {
  std::vector<int32_t> out;
  // Loading the module and running an empty program shows whether both Perl and XBase::Index are
  // there. available lets the caller skip the comparison and not take an empty result for an empty
  // index.
  available = std::system("perl -MXBase::Index -e 1 >/dev/null 2>&1") == 0;
  if (!available) return out;
  // The script prints one record number per line, and the path reaches it as its first argument.
  std::string cmd =
      "perl -MXBase::Index -e 'my $i = XBase::Index->new($ARGV[0]) or die; "
      "$i->prepare_select; while (my ($k, $v) = $i->fetch) { print \"$v\\n\" }' '" +
      path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // available stays true here, so a command that could not be started shows up as an empty list.
  if (p == nullptr) return out;
  char line[64];
  while (std::fgets(line, sizeof line, p) != nullptr) out.push_back(std::atoi(line));
  pclose(p);
  return out;
}

}  // namespace keyscope::testing
