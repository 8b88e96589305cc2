// keyscope check on whole files: stubs and waste in files the engine made
// and then damaged, and what real files of other programs hold.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/run_cli.h"
#include "engine/api/inspect.h"
#include "engine/base/platform.h"
#include "engine/cdx/cdx.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope::testing {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the production-index flag in a table's header.
void FlagProduction(const std::string& table) {
  std::fstream f(table, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(28);
  char flags = 0;
  f.read(&flags, 1);
  flags = static_cast<char>(flags | 1);
  f.seekp(28);
  f.write(&flags, 1);
}

struct FormatCase {
  const char* name;  // the index file
  int page;          // bytes of one page
  bool keepsOld;     // unreached pages are normal for the format
};
const FormatCase kFormats[] = {
    {"T.NTX", 1024, false},
    {"T.NDX", 512, false},
    {"T.CDX", 512, true},
    {"T.MDX", 512, true},
};

class CheckLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    DbfWriter w;
    w.Field("NAME", 'C', 12).Field("AMOUNT", 'N', 8, 2);
    for (int i = 0; i < 300; ++i)
      w.Record({"N" + std::to_string((i * 37) % 300), std::to_string(i) + ".50"});
    table_ = scratch_.file("T.DBF");
    w.Write(table_);
  }
  // A file of one tag over NAME, built by the command line.
  std::string Build(const std::string& name) {
    const std::string path = scratch_.file(name);
    CliResult r = RunCli({"index", table_, path, "--tag", "NAME", "--key", "NAME", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }
  CliResult Check(const std::string& path) { return RunCli({"check", path, "--table", table_}); }

  ScratchDir scratch_{"check-layout"};
  std::string table_;
};

TEST_F(CheckLayout, FilesTheEngineBuildsHaveNoWaste) {
  for (const FormatCase& c : kFormats) {
    CliResult r = Check(Build(c.name));
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "no findings")) << r.out;
    EXPECT_FALSE(Has(r.out, "reached by no tag")) << r.out;
  }
}

TEST_F(CheckLayout, AFileCutInsideAPageIsAFinding) {
  for (const FormatCase& c : kFormats) {
    const std::string path = Build(c.name);
    Append(path, std::string(100, '\0'));
    CliResult r = Check(path);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "not a whole number of " + std::to_string(c.page) + "-byte pages"))
        << r.out;
  }
}

TEST_F(CheckLayout, APageNoTagReachesIsWasteOrANote) {
  for (const FormatCase& c : kFormats) {
    const std::string path = Build(c.name);
    // Not zeroed: an NDX file's zeroed blocks are what deletions leave.
    Append(path, std::string(static_cast<size_t>(c.page) * 2, 'x'));
    CliResult r = Check(path);
    EXPECT_TRUE(Has(r.out, "2 of ")) << c.name << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "pages are reached by no tag")) << r.out;
    if (c.keepsOld) {
      // Writers of the format leave replaced tags' pages: no damage.
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
      EXPECT_TRUE(Has(r.out, "of replaced or deleted tags in place")) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    }
  }
}

TEST_F(CheckLayout, PagesOnAnNtxFreeListAreReached) {
  const std::string path = Build("F.NTX");
  const auto size = static_cast<uint32_t>(ReadBytes(path).size());
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The header names the first added page; the child of its item slot 0
  // names the second, whose zero ends the list.
  std::string first(1024, '\0');
  first[2] = 16;
  first.replace(16, 4, le32(size + 1024));
  Append(path, first + std::string(1024, '\0'));
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(8);
    f.write(le32(size).data(), 4);
  }
  CliResult r = Check(path);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "reached by no tag")) << r.out;
  // A third page nothing names is waste again.
  Append(path, std::string(1024, 'x'));
  r = Check(path);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "1 of ")) << r.out;
}

TEST_F(CheckLayout, AnEmptyFileIsAFinding) {
  for (const char* name : {"E.NTX", "E.NDX", "E.CDX", "E.MDX"}) {
    const std::string path = scratch_.file(name);
    std::ofstream(path, std::ios::binary).close();
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"check", path};
      if (json) args.push_back("--json");
      CliResult r = RunCli(args);
      EXPECT_EQ(r.status, 1) << name << "\n" << r.out << r.err;
      EXPECT_TRUE(Has(r.out, "the file is empty (0 bytes)")) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(CheckLayout, AFileWithoutTagsNamedAsTheProductionIndexIsAStub) {
  for (TIndexFormat format : {TIndexFormat::Cdx, TIndexFormat::Mdx}) {
    const std::string path = scratch_.file(std::string("T.") + FormatName(format));
    {
      ErrorCapture errors(kStartEngine);
      ASSERT_NE(CreateIndex(format, path, nullptr), nullptr) << errors.Text();
    }
    // Without the table's flag the file is only noted as empty of tags.
    CliResult plain = Check(path);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_TRUE(Has(plain.out, "the file holds no tags")) << plain.out;

    FlagProduction(table_);
    CliResult r = Check(path);
    EXPECT_EQ(r.status, 1) << FormatName(format) << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "holds no tags, but its table names it as its production index"))
        << r.out;
    SetUp();  // the table again without the flag
  }
}

TEST_F(CheckLayout, TwoDirectoryEntriesNamingOneTagHeader) {
  const std::string path = Build("T.CDX");
  {
    ErrorCapture errors(kStartEngine);
    std::unique_ptr<TCdxFile> file = TCdxFile::Init(nullptr, path, kAccessReadWrite);
    ASSERT_NE(file, nullptr) << errors.Text();
    ASSERT_EQ(file->TagCount(), 1);
    // A second name for the same header, as a damaged directory holds it.
    ASSERT_TRUE(file->TagDirectory->AddKey("TWIN", file->TagAt(0)->HeaderPos, 0));
    if (file->TagDirectory->Root) file->TagDirectory->Root->Dirty = true;
    ASSERT_TRUE(file->TagDirectory->Flush()) << errors.Text();
  }
  CliResult r = Check(path);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "names the same tag header")) << r.out;
  EXPECT_TRUE(Has(r.out, "2 tags")) << r.out;
}

// FoxPro leaves a replaced tag's header and tree where they were: the check
// tells of them without calling the file damaged.
TEST(CheckLayoutFixtures, PagesOfAReplacedFoxProTagAreANote) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const std::string dir = (FixtureDir() / "real" / "cdx").string();
  CliResult r = RunCli({"check", dir + "/calls__infused-dbf.cdx"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out,
                  "3 of 12 512-byte pages are reached by no tag (at byte offsets 3072, "
                  "3584, 4096)"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "no findings")) << r.out;
}

// A CDX free list other programs keep: its pages are reached, not waste.
TEST(CheckLayoutFixtures, PagesOnTheFreeListAreReached) {
  KEYSCOPE_REQUIRE_FIXTURES();
  CliResult r = RunCli({"check", (FixtureDir() / "peer" / "a_incr.cdx").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "reached by no tag")) << r.out;
}

}  // namespace
}  // namespace keyscope::testing
