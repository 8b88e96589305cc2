// The fixtures' manifests, read into one shape: for every index file its
// format, its table and its tags with their definitions and the record
// numbers of a walk in logical order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/inspect/inspect.h"
#include "app/run_cli.h"
#include "support/fixtures.h"
#include "support/json.h"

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

inline std::vector<int32_t> Recnos(const Json& list) {
  std::vector<int32_t> out;
  for (const Json& v : list.items) out.push_back(static_cast<int32_t>(v.Int()));
  return out;
}

// Every index file of the three manifests (none when the fixtures are absent).
inline std::vector<ManifestIndex> LoadManifests() {
  std::vector<ManifestIndex> all;
  auto dir = FixtureDir();
  // A missing or unreadable manifest lists nothing.
  auto load = [](const std::filesystem::path& p) { return ReadJson(p.string()); };
  // Written by a Clipper/FoxPro-compatible compiler.
  {
    const Json m = load(dir / "peer" / "manifest.json");
    for (const Json& ix : m["indexes"].items) {
      ManifestIndex mi;
      mi.path = (dir / "peer" / ix["file"].text).string();
      mi.table = (dir / "peer" / ix["table"].text).string();
      mi.format = FormatOfName(ix["format"].text);
      for (const Json& t : ix["tags"].items) {
        ManifestTag mt{t["name"].text,       t["key"].text,
                       t["for"].text,        static_cast<int>(t["key_size"].Int()),
                       t["unique"].boolean,  t["descending"].boolean,
                       t["key_count"].Int(), Recnos(t["recnos"])};
        mi.tags.push_back(mt);
      }
      all.push_back(mi);
    }
  }
  // Written by a dBase-compatible library.
  {
    const Json m = load(dir / "peer" / "manifest-ndx-mdx.json");
    for (const Json& ix : m["files"].items) {
      ManifestIndex mi;
      mi.path = (dir / "peer" / ix["file"].text).string();
      mi.table = (dir / "peer" / ix["table"].text).string();
      mi.format = FormatOfName(ix["format"].text);
      for (const Json& t : ix["tags"].items) {
        ManifestTag mt{t["name"].text,       t["key_expr"].text,
                       t["for_expr"].text,   static_cast<int>(t["key_length"].Int()),
                       t["unique"].boolean,  t["descending"].boolean,
                       t["key_count"].Int(), Recnos(t["recnos"])};
        mi.tags.push_back(mt);
      }
      all.push_back(mi);
    }
  }
  // Written by the original products; record orders are physical.
  {
    const Json m = load(dir / "real" / "manifest.json");
    for (const Json& ix : m["files"].items) {
      ManifestIndex mi;
      mi.path = (dir / "real" / ix["path"].text).string();
      mi.format = FormatOfName(ix["format"].text);
      std::string table = mi.path.substr(0, mi.path.size() - 4) + ".dbf";
      if (std::filesystem::exists(table)) mi.table = table;
      mi.odd = ix["odd"].size() > 0 || !ix["checked"].boolean;
      for (const Json& t : ix["tags"].items) {
        bool reversed = mi.format == TIndexFormat::Cdx && t["descending"].boolean;
        // Long tags list only the head and the tail of their order.
        const Json& order = t.Has("record_order") ? t["record_order"]
                            : reversed            ? t["record_order_tail"]
                                                  : t["record_order_head"];
        ManifestTag mt{t["name"].text,       t["key_expr"].text,
                       t["for_expr"].text,   static_cast<int>(t["key_length"].Int()),
                       t["unique"].boolean,  t["descending"].boolean,
                       t["key_count"].Int(), Recnos(order)};
        if (reversed) std::reverse(mt.recnos.begin(), mt.recnos.end());
        if (t.Has("signature") && t["signature"].Int() == 5) mi.odd = true;
        mi.tags.push_back(mt);
      }
      all.push_back(mi);
    }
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

inline std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace keyscope::testing
