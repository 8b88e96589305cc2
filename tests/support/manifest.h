// The fixture manifests in one form: every tag of the peer and real fixture
// sets with its definition, some of its keys, and the record order that the
// writing program (and the independent readers) saw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {

// One tag of a fixture index file, as its manifest records it.
struct FixtureTag {
  std::string Name;
  std::string KeyExpr;
  std::string ForExpr;
  char KeyType = 'C';
  bool Unique = false;
  bool Descending = false;
  int KeyLength = 0;
  std::string Collation;  // CDX: MACHINE, GENERAL, ...; empty elsewhere
  bool Binary = false;    // a Visual FoxPro bitmap tag
  bool Stale = false;     // the index no longer matches its table
  int64_t KeyCount = 0;
  // Record numbers in the order a walk from the first to the last key
  // visits them, complete (OrderComplete) or only its ends with the SHA-1
  // of the whole order (Sha1Order; see below).
  std::vector<int32_t> Order;
  bool OrderComplete = true;
  std::vector<int32_t> OrderHead, OrderTail;
  std::string Sha1Order;  // lower-case hex SHA-1 of the comma-joined decimal numbers
  // The real set records the order of the keys as stored; for a descending
  // CDX tag that is the reverse of the walk.
  bool StoredOrderReversed = false;
  bool NullableKey = false;  // Visual FoxPro: every key has a leading null-flag byte
  bool Candidate = false;    // Visual FoxPro candidate (primary) key
  // Some entries' keys as the writer stored them (character keys with their
  // padding; CDX numbers and dates as big-endian ordered doubles; NTX numbers
  // as their stored text; NDX and MDX numbers and dates as in their files).
  struct KeySample {
    int32_t RecNo;
    std::string Bytes;
    std::string Value = {};  // the value's text, where the manifest gives it
  };
  std::vector<KeySample> Keys;
};

struct FixtureIndex {
  std::string Set;     // "peer" or "real"
  std::string Format;  // "NTX", "NDX", "MDX", "CDX"
  std::filesystem::path IndexFile;
  std::filesystem::path TableFile;
  std::vector<FixtureTag> Tags;
  bool Odd = false;  // stale, damaged, unchecked or otherwise special (real set)
};

inline std::vector<int32_t> RecNoList(const Json& list) {
  std::vector<int32_t> out;
  for (const Json& r : list.items) out.push_back(static_cast<int32_t>(r.Int()));
  return out;
}

// The CDX form of a double given by its bits: big-endian, the sign bit set
// for values of 0 or more, every bit inverted for negative values.
inline std::string CdxOrderedDouble(uint64_t bits) {
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, bits >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(bits & 0xFF);
  return out;
}

inline uint64_t DoubleBits(double v) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// A key of the Harbour manifest as stored in a CDX or NTX file; empty when
// the entry does not give it.
inline std::string HarbourKeyBytes(const Json& k, bool cdx) {
  if (k.Has("hex")) return FromHex(k["hex"].text);
  if (k.Has("ieee")) {
    if (!cdx) return k["ntx_text"].text;
    return CdxOrderedDouble(std::strtoull(k["ieee"].text.c_str(), nullptr, 16));
  }
  if (k.Has("jd"))
    return cdx ? CdxOrderedDouble(DoubleBits(static_cast<double>(k["jd"].Int()))) : k["val"].text;
  return k["val"].text;  // logical keys
}

inline std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The index files of one manifest: Harbour's CDX and NTX files, xBase64's
// NDX and MDX files (both in peer/), or the original products' (real/).
inline std::vector<FixtureIndex> HarbourIndexes() {
  std::vector<FixtureIndex> out;
  const std::filesystem::path peer = FixtureDir() / "peer";
  const Json harbour = ReadJson((peer / "manifest.json").string());
  for (const Json& f : harbour["indexes"].items) {
    FixtureIndex x{
        "peer", UpperAscii(f["format"].text), peer / f["file"].text, peer / f["table"].text, {}};
    for (const Json& t : f["tags"].items) {
      FixtureTag tag;
      tag.Name = t["name"].text;
      tag.KeyExpr = t["key"].text;
      tag.ForExpr = t["for"].text;
      tag.KeyType = t["key_type"].text.empty() ? 'C' : t["key_type"].text[0];
      tag.Unique = t["unique"].boolean;
      tag.Descending = t["descending"].boolean;
      tag.KeyLength = static_cast<int>(t["key_size"].Int());
      tag.KeyCount = t["key_count"].Int();
      tag.Order = RecNoList(t["recnos"]);
      for (const Json& k : t["keys"].items) {
        tag.Keys.push_back({static_cast<int32_t>(k["rec"].Int()),
                            HarbourKeyBytes(k, x.Format == "CDX"), k["val"].text});
      }
      x.Tags.push_back(std::move(tag));
    }
    out.push_back(std::move(x));
  }
  return out;
}

inline std::vector<FixtureIndex> Xbase64Indexes() {
  std::vector<FixtureIndex> out;
  const std::filesystem::path peer = FixtureDir() / "peer";
  const Json xbase64 = ReadJson((peer / "manifest-ndx-mdx.json").string());
  for (const Json& f : xbase64["files"].items) {
    FixtureIndex x{
        "peer", UpperAscii(f["format"].text), peer / f["file"].text, peer / f["table"].text, {}};
    for (const Json& t : f["tags"].items) {
      FixtureTag tag;
      tag.Name = t["name"].text;
      tag.KeyExpr = t["key_expr"].text;
      tag.ForExpr = t["for_expr"].text;
      tag.KeyType = t["key_type"].text.empty() ? 'C' : t["key_type"].text[0];
      tag.Unique = t["unique"].boolean;
      tag.Descending = t["descending"].boolean;
      tag.KeyLength = static_cast<int>(t["key_length"].Int());
      tag.KeyCount = t["key_count"].Int();
      tag.Order = RecNoList(t["recnos"]);
      for (const Json& k : t["first_keys"].items) {
        tag.Keys.push_back(
            {static_cast<int32_t>(k["recno"].Int()), FromHex(k["hex"].text), k["value"].text});
      }
      x.Tags.push_back(std::move(tag));
    }
    out.push_back(std::move(x));
  }
  return out;
}

inline std::vector<FixtureIndex> ProductIndexes() {
  std::vector<FixtureIndex> out;
  const std::filesystem::path real = FixtureDir() / "real";
  const Json products = ReadJson((real / "manifest.json").string());
  for (const Json& f : products["files"].items) {
    FixtureIndex x{"real", UpperAscii(f["format"].text), real / f["path"].text, {}, {}};
    for (const Json& c : f["companions"].items) {
      const std::string& p = c["path"].text;
      if (p.size() > 4 && UpperAscii(p.substr(p.size() - 4)) == ".DBF") x.TableFile = real / p;
    }
    x.Odd = f["odd"].size() > 0 || !f["checked"].boolean;
    for (const Json& t : f["tags"].items) {
      FixtureTag tag;
      tag.Name = t["name"].text;
      tag.KeyExpr = t["key_expr"].text;
      tag.ForExpr = t["for_expr"].text;
      tag.KeyType = t["key_type"].text.empty() ? 'C' : t["key_type"].text[0];
      tag.Unique = t["unique"].boolean;
      tag.Descending = t["descending"].boolean;
      tag.KeyLength = static_cast<int>(t["key_length"].Int());
      tag.Collation = t["collation"].text;
      tag.Binary = t["signature"].Int() == 5;
      if (tag.Binary) x.Odd = true;
      tag.Stale = !t["dbf_check"]["all_match"].boolean;
      tag.KeyCount = t["key_count"].Int();
      if (t.Has("record_order")) {
        tag.Order = RecNoList(t["record_order"]);
      } else {
        tag.OrderComplete = false;
        tag.OrderHead = RecNoList(t["record_order_head"]);
        tag.OrderTail = RecNoList(t["record_order_tail"]);
      }
      tag.Sha1Order = t["record_order_sha1"].text;
      tag.StoredOrderReversed = x.Format == "CDX" && tag.Descending;
      tag.NullableKey = t["nullable_key_prefix"].boolean;
      tag.Candidate = t["candidate_or_primary"].boolean;
      for (const Json& k : t["keys_sample"].items) {
        tag.Keys.push_back({static_cast<int32_t>(k["recno"].Int()), FromHex(k["key_hex"].text)});
      }
      x.Tags.push_back(std::move(tag));
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Every index file of the three manifests (none when the fixtures are absent).
inline std::vector<FixtureIndex> AllFixtureIndexes() {
  std::vector<FixtureIndex> out = HarbourIndexes();
  for (auto* more : {&Xbase64Indexes, &ProductIndexes}) {
    for (FixtureIndex& x : more()) out.push_back(std::move(x));
  }
  return out;
}

// An index file of the fixture sets, found by listing the directories (which
// is quick; the manifests are read only by FindFixtureIndex).
struct FixtureFile {
  std::string Set;     // "peer" or "real"
  std::string Format;  // "NTX", "NDX", "MDX", "CDX"
  std::filesystem::path Path;
};

inline void PrintTo(const FixtureFile& f, std::ostream* os) {
  *os << f.Path.string();
}

inline std::vector<FixtureFile> FixtureFiles() {
  std::vector<FixtureFile> out;
  if (!HaveFixtures()) return out;
  auto scan = [&](const std::string& set, const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      const std::string ext = UpperAscii(p.extension().string());
      if (ext == ".NTX" || ext == ".NDX" || ext == ".MDX" || ext == ".CDX") {
        out.push_back({set, ext.substr(1), p});
      }
    }
  };
  scan("peer", FixtureDir() / "peer");
  for (const char* f : {"cdx", "mdx", "ndx", "ntx"}) scan("real", FixtureDir() / "real" / f);
  return out;
}

// The manifest entry of a fixture file, read from its manifest once per
// process; null when the manifest does not describe it.
inline const FixtureIndex* FindFixtureIndex(const FixtureFile& f) {
  static std::map<std::string, std::vector<FixtureIndex>> loaded;
  const std::string which = f.Set == "real"                            ? "real"
                            : (f.Format == "NDX" || f.Format == "MDX") ? "xbase64"
                                                                       : "harbour";
  auto it = loaded.find(which);
  if (it == loaded.end()) {
    it = loaded
             .emplace(which, which == "real"      ? ProductIndexes()
                             : which == "xbase64" ? Xbase64Indexes()
                                                  : HarbourIndexes())
             .first;
  }
  for (const FixtureIndex& x : it->second) {
    if (x.IndexFile == f.Path) return &x;
  }
  return nullptr;
}

// The record order the manifest gives for a tag of a fixture file (the only
// tag when name is empty); empty when it gives none.
inline std::vector<int32_t> ManifestOrder(const FixtureFile& f, const std::string& name) {
  const FixtureIndex* x = FindFixtureIndex(f);
  if (x == nullptr) return {};
  for (const FixtureTag& t : x->Tags) {
    if (name.empty() ? x->Tags.size() == 1 : t.Name == name) return t.Order;
  }
  return {};
}

}  // namespace keyscope::testing
