// Each Index has an engine context of its own: two indexes opened with
// different dialects and date forms, used at once on two threads, each give
// the answers they give alone, and the process's settings stay as they were;
// the engine's reports reach an API caller as values even where the
// process's handler would end the program.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "keyscope/keyscope.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using api::Index;

std::string WriteTable(const testing::ScratchDir& dir) {
  testing::DbfWriter w;
  w.Field("NAME", 'C', 8).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8);
  w.Record({"Novak", "12.50", "19991231"});
  w.Record({"Adams", "-3.25", "20010101"});
  w.Record({"Zimmer", "100", "19500615"});
  std::string path = dir.file("PEOPLE.DBF");
  w.Write(path);
  return path;
}

// What one index answers: its keys in order, and a seek of its first key.
struct TAnswers {
  std::vector<std::string> Keys;
  std::optional<int32_t> Found;
  bool operator==(const TAnswers&) const = default;
};

// STR() and DTOC() make different keys under each dialect and date form.
constexpr const char* kKey = "STR(AMOUNT)+DTOC(BORN)";

TAnswers BuildAndRead(const std::string& path, const std::string& table,
                      const api::Settings& settings) {
  TAnswers a;
  auto opened = Index::Open(path, {.Table = table, .Create = true, .Settings = settings});
  if (!opened.Ok()) return {{"open: " + opened.GetError().Line}, {}};
  auto built = opened.Value()->Build({.Name = "K", .KeyExpr = kKey});
  if (!built.Ok()) return {{"build: " + built.GetError().Line}, {}};
  for (const api::Entry& e : built.Value()->Entries()) a.Keys.push_back(e.Decoded.Text);
  if (!a.Keys.empty()) {
    auto found = built.Value()->Seek(a.Keys.front());
    a.Found = found.Ok() ? found.Value() : std::optional<int32_t>(-1);
  }
  return a;
}

TEST(ApiContext, TwoIndexesWithTheirOwnSettingsOnTwoThreads) {
  testing::ScratchDir dir("api-context");
  const std::string table = WriteTable(dir);
  const api::Settings clipper{.ExpressionDialect = api::Dialect::Clipper,
                              .Date = api::DateForm::American};
  const api::Settings foxpro{
      .ExpressionDialect = api::Dialect::FoxPro, .Date = api::DateForm::Ansi, .Century = true};
  const TAnswers a = BuildAndRead(dir.file("A.NTX"), table, clipper);
  const TAnswers b = BuildAndRead(dir.file("B.NTX"), table, foxpro);
  // Clipper's STR keeps the field's width and decimals; FoxPro's is 10 wide
  // without them.
  ASSERT_EQ(a.Keys,
            (std::vector<std::string>{"   -3.2501/01/01", "   12.5012/31/99", "  100.0006/15/50"}));
  ASSERT_EQ(b.Keys, (std::vector<std::string>{"        -32001.01.01", "        131999.12.31",
                                              "       1001950.06.15"}));
  EXPECT_EQ(a.Found, 2);
  EXPECT_EQ(b.Found, 2);

  constexpr int kRounds = 20;
  std::vector<TAnswers> gotA, gotB;
  std::thread ta([&] {
    for (int i = 0; i < kRounds; ++i)
      gotA.push_back(BuildAndRead(dir.file("TA" + std::to_string(i) + ".NTX"), table, clipper));
  });
  std::thread tb([&] {
    for (int i = 0; i < kRounds; ++i)
      gotB.push_back(BuildAndRead(dir.file("TB" + std::to_string(i) + ".CDX"), table, foxpro));
  });
  ta.join();
  tb.join();
  const TAnswers bAsCdx = BuildAndRead(dir.file("B.CDX"), table, foxpro);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(gotA[i], a) << "round " << i;
    EXPECT_EQ(gotB[i], bAsCdx) << "round " << i;
  }
  // The process's own settings are untouched.
  EXPECT_FALSE(ExpressionDialect.has_value());
  EXPECT_EQ(DateFormat, 0);
  EXPECT_FALSE(ShowCentury);
}

TEST(ApiContext, SettingsOutOfRangeAreAnError) {
  testing::ScratchDir dir("api-context-bad");
  const std::string table = WriteTable(dir);
  auto opened =
      Index::Open(dir.file("A.NTX"), {.Table = table, .Create = true, .Settings = {.Epoch = 50}});
  ASSERT_FALSE(opened.Ok());
  EXPECT_NE(opened.GetError().Line.find("epoch 50"), std::string::npos) << opened.GetError().Line;
  auto cp = Index::Open(dir.file("A.NTX"),
                        {.Table = table, .Create = true, .Settings = {.Codepage = 1234}});
  EXPECT_FALSE(cp.Ok());
}

// Under the process's default handler a report ends the program; through
// the API it is a value and the caller goes on (to exit with 7).
TEST(ApiContextDeathTest, TheDefaultHandlerNeverEndsAnApiCall) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  testing::ScratchDir dir("api-context-halt");
  const std::string table = WriteTable(dir);
  const std::string path = dir.file("P.NTX");
  testing::WriteBytes(path, std::string(2048, '\xE7'));
  EXPECT_EXIT(
      {
        ErrorHandler = DefaultErrorHandler;
        auto opened = Index::Open(path, {.Table = table});
        auto bad = Index::Open(dir.file("Q.NTX"), {.Table = table, .Create = true});
        bool expressionRefused = false;
        if (bad.Ok())
          expressionRefused = !bad.Value()->Build({.Name = "Q", .KeyExpr = "NAME +"}).Ok();
        std::exit(!opened.Ok() && opened.GetError().Code == kErrDamagedIndex && expressionRefused
                      ? 7
                      : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

// A file whose header reads but whose tree is damaged: reading it, seeking
// in it and checking it under the default handler give values (an error, a
// finding; the range walk throws Exception, as it says), and the caller
// goes on.
TEST(ApiContextDeathTest, ReadsOfADamagedTreeNeverEndTheProgram) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  testing::ScratchDir dir("api-context-tree");
  const std::string table = WriteTable(dir);
  const std::string path = dir.file("T.NTX");
  {
    auto opened = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    ASSERT_TRUE(opened.Value()->Build({.Name = "T", .KeyExpr = "NAME"}).Ok());
  }
  std::string bytes = testing::ReadBytes(path);
  ASSERT_GE(bytes.size(), 2048u);
  const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t root = size_t{u[4]} | size_t{u[5]} << 8 | size_t{u[6]} << 16 | size_t{u[7]} << 24;
  ASSERT_LE(root + 1024, bytes.size());
  bytes.replace(root, 1024, std::string(1024, '\xE7'));
  testing::WriteBytes(path, bytes);
  EXPECT_EXIT(
      {
        ErrorHandler = DefaultErrorHandler;
        auto opened = Index::Open(path, {.Table = table});
        bool values = false;
        if (opened.Ok() && !opened.Value()->Tags().empty()) {
          api::Tag* tag = opened.Value()->Tags().front();
          bool thrown = false;
          try {
            for (const api::Entry& e : tag->Entries()) (void)e;
          } catch (const api::Exception& e) {
            thrown = e.GetError().Code == kErrDamagedIndex;
          }
          auto read = tag->Read(nullptr, false, 10);
          auto sought = tag->Seek("Novak");
          auto checked = tag->Check();
          values = thrown && !read.Ok() && read.GetError().Code == kErrDamagedIndex &&
                   !sought.Ok() && checked.Ok() && !checked.Value().Sound();
        }
        std::exit(values ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace keyscope
