// keyscope check on copies of fixtures damaged in known ways.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/run_cli.h"
#include "engine/api/inspect.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// An NDX file: 512-byte blocks; the header holds the root block at 0 and the
// entry size at 18; a node holds its count at 0 and entries from 4 on, each
// a child block, a record number and the key.
struct NdxImage {
  std::string bytes;
  size_t entrySize() const { return Le16(bytes, 18); }
  size_t keyLength() const { return Le16(bytes, 12); }
  size_t Block(uint32_t n) const { return size_t{n} * 512; }
  size_t Entry(uint32_t block, size_t i) const { return Block(block) + 4 + i * entrySize(); }
  uint32_t Root() const { return Le32(bytes, 0); }
  uint32_t FirstLeaf() const {
    uint32_t b = Root();
    while (Le32(bytes, Entry(b, 0)) != 0) b = Le32(bytes, Entry(b, 0));
    return b;
  }
};

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFixtures()) GTEST_SKIP() << "no fixtures";
    index_ = (FixtureDir() / "peer" / "ndx_t2k_upname.ndx").string();
    table_ = (FixtureDir() / "peer" / "ndx_t2k.dbf").string();
    image_.bytes = ReadBytes(index_);
    ASSERT_GT(image_.bytes.size(), 1024u);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = scratch_.file(name);
    WriteBytes(path, bytes);
    return path;
  }

  ScratchDir scratch_{"check"};
  std::string index_, table_;
  NdxImage image_;
};

TEST_F(Check, UndamagedFilePassesAlsoAgainstItsTable) {
  CliResult r = RunCli({"check", index_, "--table", table_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no findings"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("compared with"), std::string::npos) << r.out;
}

TEST_F(Check, FindsASwappedPairOfKeys) {
  NdxImage bad = image_;
  uint32_t leaf = bad.FirstLeaf();
  size_t n = Le16(bad.bytes, bad.Block(leaf));
  size_t k = bad.keyLength();
  size_t i = 0;
  while (i + 1 < n && bad.bytes.compare(bad.Entry(leaf, i) + 8, k, bad.bytes,
                                        bad.Entry(leaf, i + 1) + 8, k) == 0)
    ++i;
  ASSERT_LT(i + 1, n);
  std::string a = bad.bytes.substr(bad.Entry(leaf, i) + 8, k);
  bad.bytes.replace(bad.Entry(leaf, i) + 8, k, bad.bytes.substr(bad.Entry(leaf, i + 1) + 8, k));
  bad.bytes.replace(bad.Entry(leaf, i + 1) + 8, k, a);
  CliResult r = RunCli({"check", Write("swapped.ndx", bad.bytes)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("sorts before"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Check, FindsAPageReferenceOutsideTheFile) {
  NdxImage bad = image_;
  uint32_t root = bad.Root();
  ASSERT_NE(Le32(bad.bytes, bad.Entry(root, 0)), 0u) << "the root is a leaf";
  Put32(bad.bytes, bad.Entry(root, 0), 0x00FFFFFF);
  CliResult r = RunCli({"check", Write("outside.ndx", bad.bytes)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Found by the check itself or reported by the driver while reading.
  EXPECT_TRUE(r.out.find("outside the file") != std::string::npos ||
              r.out.find("Ordix Error 1020, SubCode 6105") != std::string::npos)
      << r.out;
}

TEST_F(Check, FindsATableRecordWithoutItsKey) {
  // One record more in a copy of the table: the index has no key for it.
  std::string dbf = ReadBytes(table_);
  uint32_t count = Le32(dbf, 4);
  size_t headerLength = Le16(dbf, 8), recordLength = Le16(dbf, 10);
  std::string record = dbf.substr(headerLength, recordLength);
  record[0] = ' ';
  std::string grown = dbf.substr(0, headerLength + size_t{count} * recordLength) + record + "\x1A";
  Put32(grown, 4, count + 1);
  std::string table = Write("grown.dbf", grown);
  CliResult r = RunCli({"check", index_, "--table", table});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("record " + std::to_string(count + 1) + " has no key"), std::string::npos)
      << r.out;
  // And a key that points past a table cut short by one record.
  std::string cut = dbf.substr(0, headerLength + size_t{count - 1} * recordLength) + "\x1A";
  Put32(cut, 4, count - 1);
  CliResult c = RunCli({"check", index_, "--table", Write("cut.dbf", cut)});
  EXPECT_EQ(c.status, 1) << c.out << c.err;
  EXPECT_NE(c.out.find("past the table"), std::string::npos) << c.out;
  // --json: the same status, the findings as a list of the same lines.
  CliResult j = RunCli({"check", index_, "--table", table, "--json"});
  EXPECT_EQ(j.status, 1) << j.err;
  auto doc = ParseJson(j.out);
  ASSERT_TRUE(doc.has_value()) << j.out;
  EXPECT_EQ((*doc)["keyscope"].Int(), 1);
  EXPECT_EQ((*doc)["table"].text, table);
  const Json& findings = (*doc)["findings"];
  ASSERT_EQ(findings.kind, Json::kArray);
  ASSERT_FALSE(findings.items.empty());
  for (const Json& f : findings.items)
    EXPECT_NE(r.out.find(f.text + "\n"), std::string::npos) << f.text;
  EXPECT_EQ((*doc)["notes"].kind, Json::kArray);
}

TEST_F(Check, CheckWritesNothing) {
  std::string copy = Write("copy.ndx", image_.bytes);
  auto before = std::filesystem::last_write_time(copy);
  CliResult r = RunCli({"check", copy, "--table", table_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(copy), image_.bytes);
  EXPECT_EQ(std::filesystem::last_write_time(copy), before);
}

// One rule admits a record through a FOR expression, in the builder and in
// the check: its logical value is true (T, t, Y or y). A table whose logical
// field holds each other form too is indexed, then checked against itself
// (NDX files hold no FOR expression).
TEST(CheckFor, LogicalFieldAdmitsTheSameRecordsInTheBuildAndTheCheck) {
  ScratchDir scratch("check-for");
  DbfWriter w;
  w.Field("NAME", 'C', 8).Field("ACTIVE", 'L', 1);
  const std::vector<std::string> values = {"T", "Y", "F", "", "t", "y", "N", "n", "?"};
  for (size_t i = 0; i < values.size(); ++i) w.Record({"N" + std::to_string(i + 1), values[i]});
  const std::string table = scratch.file("active.dbf");
  w.Write(table);
  const std::vector<int64_t> admitted = {1, 2, 5, 6};
  for (const char* ext : {"cdx", "mdx", "ntx"}) {
    SCOPED_TRACE(ext);
    const std::string index = scratch.file(std::string("active.") + ext);
    CliResult built =
        RunCli({"index", table, index, "--tag", "NAME", "--key", "NAME", "--for", "ACTIVE"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    CliResult keys = RunCli({"keys", index, "--json", "--table", table});
    ASSERT_EQ(keys.status, 0) << keys.err;
    std::vector<int64_t> recnos;
    if (auto doc = ParseJson(keys.out))
      for (const Json& e : (*doc)["entries"].items) recnos.push_back(e["recno"].Int());
    EXPECT_EQ(recnos, admitted);
    CliResult check = RunCli({"check", index, "--table", table});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("FOR"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("has no key"), std::string::npos) << check.out;
  }
}

}  // namespace
}  // namespace keyscope::testing

namespace keyscope::testing {
namespace {

// An NTX file: the header holds the root page's offset at 4 and the key
// length at 14; a page holds its count at 0 and a table of item offsets at
// 2; an item is a child page offset, a record number and the key.
struct NtxImage {
  std::string bytes;
  size_t keyLength() const { return Le16(bytes, 14); }
  size_t Item(uint32_t page, size_t i) const { return page + Le16(bytes, page + 2 + 2 * i); }
  uint32_t FirstLeaf() const {
    uint32_t p = Le32(bytes, 4);
    while (Le32(bytes, Item(p, 0)) != 0) p = Le32(bytes, Item(p, 0));
    return p;
  }
};

TEST(CheckNtx, FindsASwappedPairAndABadChildAndPassesTheOriginal) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures";
  ScratchDir scratch("check-ntx");
  std::string original = (FixtureDir() / "peer" / "a_nm_name.ntx").string();
  CliResult ok = RunCli({"check", original});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;

  NtxImage image{ReadBytes(original)};
  uint32_t leaf = image.FirstLeaf();
  size_t n = Le16(image.bytes, leaf), k = image.keyLength();
  size_t i = 0;
  while (i + 1 < n && image.bytes.compare(image.Item(leaf, i) + 8, k, image.bytes,
                                          image.Item(leaf, i + 1) + 8, k) == 0)
    ++i;
  ASSERT_LT(i + 1, n);
  NtxImage swapped = image;
  std::string a = swapped.bytes.substr(swapped.Item(leaf, i) + 8, k);
  swapped.bytes.replace(swapped.Item(leaf, i) + 8, k,
                        swapped.bytes.substr(swapped.Item(leaf, i + 1) + 8, k));
  swapped.bytes.replace(swapped.Item(leaf, i + 1) + 8, k, a);
  std::string path = scratch.file("swapped.ntx");
  WriteBytes(path, swapped.bytes);
  CliResult r = RunCli({"check", path});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("sorts before"), std::string::npos) << r.out;

  NtxImage outside = image;
  uint32_t root = Le32(outside.bytes, 4);
  Put32(outside.bytes, outside.Item(root, 0), 0x7FFFFC00);
  path = scratch.file("outside.ntx");
  WriteBytes(path, outside.bytes);
  CliResult o = RunCli({"check", path});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(o.out.find("outside the file") != std::string::npos ||
              o.out.find("Ordix Error 1020") != std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace keyscope::testing
