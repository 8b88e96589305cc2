// The fixtures' manifests in the shape the inspection tests compare with: for
// every index file its format, its table and its tags with their definitions
// and the record numbers of a walk in logical order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "engine/api/inspect.h"
#include "support/fixtures.h"
#include "support/json.h"
#include "support/manifest.h"

namespace keyscope::testing {

struct ManifestTag {
  std::string name;  // empty when the manifest does not say
  std::string key, forExpr;
  int keyLength = 0;
  bool unique = false, descending = false;
  int64_t keyCount = -1;
  std::vector<int32_t> recnos;  // logical order; possibly only the first ones
};

struct ManifestIndex {
  std::string path;   // full path of the index file
  std::string table;  // full path of its table, empty when none
  TIndexFormat format = TIndexFormat::None;
  bool odd = false;  // stale, damaged or otherwise special
  std::vector<ManifestTag> tags;
};

inline TIndexFormat FormatOfName(std::string f) {
  for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (f == "CDX") return TIndexFormat::Cdx;
  if (f == "NDX") return TIndexFormat::Ndx;
  if (f == "MDX") return TIndexFormat::Mdx;
  if (f == "NTX") return TIndexFormat::Ntx;
  return TIndexFormat::None;
}

// Every index file of the three manifests (none when the fixtures are absent),
// with each tag's record numbers in logical order: complete, or for a long
// tag of the real set only its first ones.
inline std::vector<ManifestIndex> LoadManifests() {
  std::vector<ManifestIndex> all;
  for (const FixtureIndex& x : AllFixtureIndexes()) {
    ManifestIndex mi;
    mi.path = x.IndexFile.string();
    mi.table = x.TableFile.string();
    mi.format = FormatOfName(x.Format);
    mi.odd = x.Odd;
    for (const FixtureTag& t : x.Tags) {
      // A descending CDX tag of the real set lists its keys as stored: the
      // logical order is the reverse.
      const bool reversed = t.StoredOrderReversed;
      ManifestTag mt{t.Name,     t.KeyExpr,
                     t.ForExpr,  t.KeyLength,
                     t.Unique,   t.Descending,
                     t.KeyCount, t.OrderComplete ? t.Order : reversed ? t.OrderTail : t.OrderHead};
      if (reversed) std::reverse(mt.recnos.begin(), mt.recnos.end());
      mi.tags.push_back(mt);
    }
    all.push_back(mi);
  }
  return all;
}

// Expressions compared without the blanks outside quotes (CDX files give
// them back compacted).
inline std::string Compact(std::string s) {
  std::string out;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ') {
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace keyscope::testing
