// Damaged and hostile MDX files: every fault is reported as a damaged index
// with the file name, nothing crashes or hangs, and a read-only open writes
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/mdx/mdx.h"
#include "mdx_support.h"

namespace keyscope {
namespace {

using testing::CopyFixture;
using testing::FixtureDir;
using testing::ReadByteVector;
using testing::ScratchDir;
using testing::Walk;
using testing::WriteBytes;

uint32_t Dword(const std::vector<uint8_t>& b, size_t at) {
  return GetLe32(&b[at]);
}
void SetDword(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  PutLe32(&b[at], v);
}
void SetWord(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  PutLe16(&b[at], v);
}

class MdxDamageTest : public testing::MdxTest {
 protected:
  void SetUp() override {
    MdxTest::SetUp();
    if (!testing::HaveFixtures()) GTEST_SKIP() << "no fixtures";
  }

  // A copy of a fixture, changed by edit, opened read-only; every tag walked
  // both ways and sought. Returns whether the open succeeded.
  bool OpenDamaged(const std::string& fixture,
                   const std::function<void(std::vector<uint8_t>&)>& edit) {
    std::string path = CopyFixture(dir, FixtureDir() / "peer" / fixture, "DAMAGED.MDX");
    std::vector<uint8_t> bytes = ReadByteVector(path);
    edit(bytes);
    WriteBytes(path, bytes);
    reports.clear();
    bool opened = false;
    {
      auto file = TMdxFile::Init(nullptr, path, 0);
      opened = file != nullptr;
      if (file != nullptr) {
        for (int i = 0; i < file->TagCount(); ++i) {
          TIndexTag& tag = *file->TagAt(i);
          Walk(tag, true, 100000);
          Walk(tag, false, 100000);
          tag.Seek("A");
          tag.Seek("1");
        }
      }
    }
    EXPECT_EQ(ReadByteVector(path), bytes) << "a read-only open wrote to the file";
    for (const auto& r : reports)
      if (r.code == kErrDamagedIndex) {
        EXPECT_EQ(r.name, std::filesystem::absolute(path).string());
      }
    return opened;
  }

  ScratchDir dir{"mdx-damage"};
};

// Offsets in mdx_t5.mdx: the tag table entry of the first tag (NAME, C20)
// and the fifth (BORN, D8); H() is the first tag's header block.
constexpr size_t kEntry1 = 544;
size_t Header(const std::vector<uint8_t>& b, int tag = 1) {
  return Dword(b, 512 + 32 * static_cast<size_t>(tag)) * 512;
}

TEST_F(MdxDamageTest, BadHeadersFailTheOpen) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    int16_t subCode;
  };
  const std::vector<Case> cases = {
      {"shorter than the header area", [](auto& b) { b.resize(1000); }, kSubMdxHeader},
      {"block size 0", [](auto& b) { SetWord(b, 22, 0); }, kSubMdxBlockSize},
      {"block size 1000", [](auto& b) { SetWord(b, 22, 1000); }, kSubMdxBlockSize},
      {"pages and bytes disagree", [](auto& b) { SetWord(b, 20, 3); }, kSubMdxBlockSize},
      // A block that large is allowed, but the tag header block runs past the end.
      {"block of 64 pages", [](auto& b) { SetWord(b, 20, 64), SetWord(b, 22, 32768); },
       kSubMdxTagEntry},
      {"block of 65 pages", [](auto& b) { SetWord(b, 20, 65), SetWord(b, 22, 33280); },
       kSubMdxBlockSize},
      {"48 tags", [](auto& b) { SetWord(b, 28, 48); }, kSubMdxTagCount},
      {"65535 tags", [](auto& b) { SetWord(b, 28, 65535); }, kSubMdxTagCount},
      {"header page beyond the end", [](auto& b) { SetDword(b, kEntry1, 0x7FFFFFFF); },
       kSubMdxTagEntry},
      {"header page in the header area", [](auto& b) { SetDword(b, kEntry1, 1); }, kSubMdxTagEntry},
      {"unterminated tag name", [](auto& b) { std::fill(&b[kEntry1 + 4], &b[kEntry1 + 15], 'A'); },
       kSubMdxTagName},
      {"key length 0", [](auto& b) { SetWord(b, Header(b) + 12, 0); }, kSubMdxKeyLength},
      {"key length 300", [](auto& b) { SetWord(b, Header(b) + 12, 300); }, kSubMdxKeyLength},
      {"date key of 12 bytes", [](auto& b) { SetWord(b, Header(b, 5) + 12, 12); },
       kSubMdxKeyLength},
      {"key type X", [](auto& b) { b[Header(b) + 9] = 'X'; }, kSubMdxKeyType},
      {"500 keys per block", [](auto& b) { SetWord(b, Header(b) + 14, 500); }, kSubMdxNodeShape},
      {"one key per block", [](auto& b) { SetWord(b, Header(b) + 14, 1); }, kSubMdxNodeShape},
      {"entry size below the key", [](auto& b) { SetWord(b, Header(b) + 18, 8); },
       kSubMdxNodeShape},
      {"unterminated key expression",
       [](auto& b) { std::fill(&b[Header(b) + 24], &b[Header(b) + 245], 'A'); }, kSubMdxKeyExpr},
      {"unterminated FOR expression",
       [](auto& b) {
         b[Header(b) + 245] = 1;
         std::fill(&b[Header(b) + 762], &b[Header(b) + 1024], 'A');
       },
       kSubMdxForExpr},
      {"root beyond the end", [](auto& b) { SetDword(b, Header(b), 100000); }, kSubMdxRootPage},
      {"root in the header area", [](auto& b) { SetDword(b, Header(b), 2); }, kSubMdxRootPage},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(OpenDamaged("mdx_t5.mdx", c.edit)) << c.what;
    EXPECT_TRUE(Reported(kErrDamagedIndex, c.subCode)) << c.what << ": " << ReportText();
  }
}

// Damage inside the tree is found while walking: reported, and the walk ends.
TEST_F(MdxDamageTest, BadNodesAreReportedWhileWalking) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    int16_t subCode;
  };
  // In mdx_t2k.mdx the first tag (NAME) is three levels deep.
  auto root = [](const std::vector<uint8_t>& b) { return Dword(b, Header(b)) * 512; };
  auto child = [root](const std::vector<uint8_t>& b) { return Dword(b, root(b) + 8) * 512; };
  const std::vector<Case> cases = {
      {"key count beyond the block", [root](auto& b) { SetDword(b, root(b), 0xFFFF); },
       kSubMdxKeyCount},
      {"key count near 2^32", [root](auto& b) { SetDword(b, root(b), 0xFFFFFFF0u); },
       kSubMdxKeyCount},
      {"child is the node itself",
       [root](auto& b) { SetDword(b, root(b) + 8, static_cast<uint32_t>(root(b) / 512)); },
       kSubMdxChildRef},
      {"child in the header area", [root](auto& b) { SetDword(b, root(b) + 8, 2); },
       kSubMdxChildRef},
      {"two entries for one child",
       [root](auto& b) { SetDword(b, root(b) + 8 + 24, Dword(b, root(b) + 8)); }, kSubMdxChildRef},
      {"child beyond the end", [root](auto& b) { SetDword(b, root(b) + 8, 0x003FFFF0); },
       kSubMdxNodePage},
      {"grandchild is the root",
       [root, child](auto& b) { SetDword(b, child(b) + 8, static_cast<uint32_t>(root(b) / 512)); },
       kSubTreeShape},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(OpenDamaged("mdx_t2k.mdx", c.edit)) << c.what << ": " << ReportText();
    EXPECT_TRUE(Reported(kErrDamagedIndex, c.subCode)) << c.what << ": " << ReportText();
  }
}

// A chain of 40 branch blocks above the first tag's leaf: deeper than any tree.
TEST_F(MdxDamageTest, TreeDeeperThan32LevelsIsRefused) {
  EXPECT_TRUE(OpenDamaged("mdx_t5.mdx", [](std::vector<uint8_t>& b) {
    size_t header = Header(b);
    uint32_t leaf = Dword(b, header);
    uint32_t first = static_cast<uint32_t>(b.size() / 512);
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> block(1024, 0);
      uint32_t next = i == 39 ? leaf : first + 2 * static_cast<uint32_t>(i + 1);
      SetDword(block, 8, next);  // no keys, one child
      b.insert(b.end(), block.begin(), block.end());
    }
    SetDword(b, header, first);
  }));
  EXPECT_TRUE(Reported(kErrDamagedIndex, kSubTreeShape)) << ReportText();
}

// Random byte changes anywhere in small files: whatever happens is reported
// or harmless, and the walks end.
TEST_F(MdxDamageTest, RandomDamageNeverCrashes) {
  std::mt19937 rng(2024);
  for (const char* fixture : {"mdx_t5.mdx", "mdx_tags46.mdx"}) {
    for (int round = 0; round < 60; ++round) {
      OpenDamaged(fixture, [&](std::vector<uint8_t>& b) {
        int flips = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < flips; ++i) {
          size_t at = rng() % b.size();
          // Mostly where the structure lives: the header area and block heads.
          if (rng() % 2 == 0) at = (rng() % (b.size() / 512)) * 512 + rng() % 32;
          b[at] = static_cast<uint8_t>(rng());
        }
      });
    }
  }
}

}  // namespace
}  // namespace keyscope
