// Number fields whose texts hold more digits than a double shows in 16:
// every format's build keys them from the correctly rounded double (binary
// keys the double itself, MDX its shortest exact digits, NTX the STR text),
// a seek with the field's own text finds each record, and check finds the
// index it built sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/core/tag_check.h"
#include "engine/mdx/mdx.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/index_formats.h"

namespace keyscope {
namespace {

using testing::IndexFormat;

struct NumberField {
  const char* Name;
  int Length, Decimals;
  std::vector<const char*> Texts;  // one record each, right-aligned by the writer
};

const NumberField kFields[] = {
    // The N(19,16) values of a peer table: 17 significant digits, a text
    // that rounds up to the next power of ten, a negative zero.
    {"PREC",
     19,
     16,
     {"1.0000000000000002", "1.0000000000000000", "0.9999999999999999", "9.9999999999999999",
      "-0.0000000000000000", "0.1234567890123456", "-1.0000000000000002"}},
    // N(20,4): 15 integer places with their decimals.
    {"WIDE",
     20,
     4,
     {"419432601629965.0000", "99999999999999.9900", "-0.0000", "123456789012345.6789", "0.0001",
      "0.0000"}},
    // 2^53 - 1, 2^53, 2^53 + 1 and 17 digits.
    {"INTG",
     17,
     0,
     {"9007199254740993", "9007199254740992", "9007199254740991", "-9007199254740993",
      "12345678901234567", "-0"}},
};

double Correct(const char* text) {
  std::string s(text);
  const bool negative = !s.empty() && s[0] == '-';
  double v = 0;
  std::from_chars(s.data() + (negative ? 1 : 0), s.data() + s.size(), v);
  return negative ? -v : v;
}

class ExactNumbers : public ::testing::TestWithParam<IndexFormat> {
 protected:
  testing::ErrorCapture errors_{testing::kStartEngine};
  testing::ScratchDir dir_{"exact-numbers"};
};

TEST_P(ExactNumbers, BuildSeekAndCheckKeepEveryDigit) {
  const IndexFormat& format = GetParam();
  for (const NumberField& f : kFields) {
    testing::DbfWriter w;
    w.Field(f.Name, 'N', f.Length, f.Decimals);
    for (const char* t : f.Texts) w.Record({t});
    const std::string table = dir_.file(std::string(f.Name) + ".DBF");
    w.Write(table);
    auto t = TDbfTable::Init(table, 0);
    ASSERT_NE(t, nullptr);
    const std::string path = dir_.file(std::string(f.Name) + format.Extension);
    {
      auto file = format.Init(t.get(), path, testing::kOpenCreate);
      ASSERT_NE(file, nullptr);
      ASSERT_NE(file->AddTag(f.Name, f.Name, "", true, false), nullptr) << errors_.Text();
    }
    auto file = format.Init(t.get(), path, testing::kOpenReadOnly);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = testing::FindTag(format, *file, f.Name);
    ASSERT_NE(tag, nullptr);

    // The order of the values themselves (NTX: of their STR texts, which
    // keep 16 digits), equal values by record number.
    if (format.Name != "NTX") {
      std::vector<int32_t> expected;
      for (size_t i = 0; i < f.Texts.size(); ++i) expected.push_back(static_cast<int32_t>(i + 1));
      // -0 and 0 are equal keys everywhere (xBase64 compares NDX doubles).
      std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
        return Correct(f.Texts[a - 1]) < Correct(f.Texts[b - 1]);
      });
      std::vector<int32_t> walk;
      tag->Reset(false);
      for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) walk.push_back(r);
      EXPECT_EQ(walk, expected) << format.Name << " " << f.Name;
    }
    for (size_t i = 0; i < f.Texts.size(); ++i) {
      const auto recNo = static_cast<int32_t>(i + 1);
      EXPECT_EQ(tag->Seek(f.Texts[i], recNo), recNo) << format.Name << " seek " << f.Texts[i];
    }
    if (format.Name == "NDX") {
      // A negative zero's leaf entry keeps the sign, as xBase64 stores it:
      // child 0, the record number, the double's bytes.
      const std::string bytes = testing::ReadBytes(path);
      for (size_t i = 0; i < f.Texts.size(); ++i) {
        const double v = Correct(f.Texts[i]);
        if (v != 0) continue;
        std::string entry(8, '\0');
        entry[4] = static_cast<char>(i + 1);
        entry += std::string(7, '\0') + (std::signbit(v) ? '\x80' : '\0');
        EXPECT_NE(bytes.find(entry), std::string::npos) << f.Name << " record " << i + 1;
      }
    }
    TCheckResult result;
    CheckTag(*file, *tag, true, result);
    std::string findings;
    for (const std::string& x : result.Findings) findings += x + "\n";
    EXPECT_EQ(findings, "") << format.Name << " " << f.Name;
    EXPECT_EQ(result.NotCompared, 0);
  }
}

// xBase64 makes an MDX number key from the value printed with %f: six
// decimals. An index written so (here: built over the values rounded to six,
// then the table of their full texts put beside it) is rebuilt in its own
// order, equal keys by record number, and checks clean; a new tag takes the
// exact values.
TEST(SixDecimalNumbers, XBase64MdxKeysAreRebuiltTheirWay) {
  testing::ErrorCapture errors(testing::kStartEngine);
  testing::ScratchDir dir("six-decimals");
  const std::vector<std::pair<const char*, const char*>> values = {
      {"1.0000000000000002", "1.0000000000000000"},
      {"1.0000000000000000", "1.0000000000000000"},
      {"0.9999999999999999", "1.0000000000000000"},
      {"-0.1234564999999999", "-0.1234560000000000"},
      {"-0.1234560000000001", "-0.1234560000000000"},
      {"5.0000004000000000", "5.0000000000000000"},
      {"4.9999996000000000", "5.0000000000000000"},
      {"0.0000001000000000", "0.0000000000000000"},
  };
  auto write = [&](bool full, const std::string& path) {
    testing::DbfWriter w;
    w.Field("PREC", 'N', 19, 16);
    for (const auto& [text, six] : values) w.Record({full ? text : six});
    w.Write(path);
  };
  const std::string table = dir.file("PREC.DBF"), path = dir.file("PREC.MDX");
  auto walk = [](TIndexFile& file) {
    TIndexTag* tag = file.TagAt(0);
    std::vector<int32_t> out;
    tag->Reset(false);
    for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) out.push_back(r);
    return out;
  };
  write(false, table);
  std::vector<int32_t> written;
  {
    auto t = TDbfTable::Init(table, 0);
    auto file = TMdxFile::Init(t.get(), path, testing::kOpenCreate);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("PREC", "PREC", "", true, false), nullptr) << errors.Text();
    written = walk(*file);
  }
  ASSERT_EQ(written, (std::vector<int32_t>{4, 5, 8, 1, 2, 3, 6, 7}));
  write(true, table);
  auto t = TDbfTable::Init(table, 0);
  {
    const uint8_t readWrite = 0x42;  // deny none
    auto file = TMdxFile::Init(t.get(), path, readWrite);
    ASSERT_NE(file, nullptr);
    TCheckResult result;
    CheckTag(*file, *file->TagAt(0), true, result);
    EXPECT_TRUE(result.Findings.empty()) << result.Findings.front();
    ASSERT_TRUE(file->Reindex()) << errors.Text();
    EXPECT_TRUE(static_cast<TMdxTag*>(file->TagAt(0))->SixDecimals);
    EXPECT_EQ(walk(*file), written);
    // A new tag keys the exact values.
    TIndexTag* exact = file->AddTag("EXACT", "PREC", "", true, false);
    ASSERT_NE(exact, nullptr) << errors.Text();
    std::vector<int32_t> order;
    exact->Reset(false);
    for (int32_t r = exact->Move(kMoveFirst); r != 0; r = exact->Move(kMoveNext))
      order.push_back(r);
    EXPECT_EQ(order, (std::vector<int32_t>{4, 5, 8, 3, 2, 1, 7, 6}));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ExactNumbers, ::testing::ValuesIn(testing::IndexFormats()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace keyscope
