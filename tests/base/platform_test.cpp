// The POSIX platform: names, DOS error numbers, locks between handles.
#include "engine/base/platform.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "engine/base/errors.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using keyscope::testing::ScratchDir;

// Exercises the platform returned by Env() against real files in scratch directories: name
// expansion, DOS error numbers, attributes, file identity, region locks and transfers. A failing
// call gives -1 or the error number and leaves the reason in LastError, so a check of LastError
// has to come before the next platform call. Valid handles are greater than zero, and the tests
// close the ones they open. Expectations that differ between systems sit under _WIN32 conditions.
TEST(PlatformNames, ExpandNameNormalisesWithoutChangingCase) {
  Platform& env = Env();
  // The root of the current drive ("/" on POSIX, "C:\\" on Windows) and the
  // separator names are given back with.
  const std::string root = std::filesystem::current_path().root_path().string();
  const std::string sep(1, std::filesystem::path::preferred_separator);
  // The doubled separator and "." vanish, and "x/.." cancels out, while "Sub" keeps its case.
  EXPECT_EQ(env.ExpandName("/data//Sub/./x/../Cust.ntx"),
            root + "data" + sep + "Sub" + sep + "Cust.ntx");
  // A ".." at the root has nowhere to go and is dropped.
  EXPECT_EQ(env.ExpandName("/../a"), root + "a");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(env.ExpandName("a.NTX"), cwd + sep + "a.NTX");
  // No such file exists, and 300 characters is more than common file systems allow for one name,
  // so the expansion may neither need the file nor shorten the text.
  std::string longName(300, 'n');
  EXPECT_EQ(env.ExpandName("/d/" + longName), root + "d" + sep + longName);
}

TEST(PlatformNames, PartsOfNames) {
  EXPECT_EQ(DirectoryOf("/data/CUST.NTX"), "/data/");
  EXPECT_EQ(DirectoryOf("CUST.NTX"), "");
  EXPECT_EQ(NameOf("/data/CUST.NTX"), "CUST.NTX");
  EXPECT_EQ(BaseName("/data/CUST.NTX", ".NTX"), "CUST");
  EXPECT_EQ(BaseName("/data/cust.ntx", ".NTX"), "cust");
  // Only the extension asked for is removed; another one stays part of the name.
  EXPECT_EQ(BaseName("/data/CUST.IDX", ".NTX"), "CUST.IDX");
  EXPECT_TRUE(HasExtension("/a.b/c.d"));
  EXPECT_FALSE(HasExtension("/a.b/c"));
}

TEST(PlatformNames, DefaultExtensionPrefersUpperCase) {
  ScratchDir dir("platform-ext");
  // With neither spelling on disk the upper-case extension is chosen, even though the caller
  // passed it in lower case.
  EXPECT_EQ(AddDefaultExtension(dir.file("a"), ".ntx"), dir.file("a.NTX"));
  std::ofstream(dir.file("b.ntx")).put('x');
  // Either spelling names that file where names compare without case.
  EXPECT_TRUE(SameFileName(AddDefaultExtension(dir.file("b"), ".NTX"), dir.file("b.ntx")));
#ifndef _WIN32
  EXPECT_EQ(AddDefaultExtension(dir.file("b"), ".NTX"), dir.file("b.ntx"));
#endif
  // Where names are case-sensitive both spellings now exist, and the upper-case one wins.
  std::ofstream(dir.file("b.NTX")).put('x');
  EXPECT_EQ(AddDefaultExtension(dir.file("b"), ".NTX"), dir.file("b.NTX"));
  EXPECT_EQ(AddDefaultExtension(dir.file("c.idx"), ".NTX"), dir.file("c.idx"));
}

TEST(PlatformFiles, DosErrorNumbers) {
  ScratchDir dir("platform-err");
  Platform& env = Env();
  EXPECT_EQ(env.OpenFile(dir.file("missing"), 0), -1);
  EXPECT_EQ(LastError, dos::kFileNotFound);
  // POSIX reports ENOENT for a missing file and a missing directory alike, yet the two DOS numbers
  // must stay distinct.
  EXPECT_EQ(env.OpenFile(dir.file("nodir/missing"), 0), -1);
  EXPECT_EQ(LastError, dos::kPathNotFound);
  // A read-only open() of a directory succeeds on POSIX, so the refusal cannot be left to the
  // system there.
  EXPECT_EQ(env.OpenFile(dir.path().string(), 0), -1);
  EXPECT_EQ(LastError, dos::kAccessDenied);
  EXPECT_EQ(env.GetAttributes(dir.file("missing")), -1);
  EXPECT_FALSE(FileExists(dir.file("missing")));
  int32_t h = env.CreateFile(dir.file("f"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(LastError, 0);
  env.Close(h);
  EXPECT_EQ(env.CreateExclusive(dir.file("f")), -1);
  EXPECT_EQ(LastError, dos::kFileExists);
  h = env.OpenFile(dir.file("f"), kAccessRead);
  ASSERT_GT(h, 0);
  EXPECT_EQ(env.Write(h, "x", 1), -1);
  EXPECT_EQ(LastError, dos::kAccessDenied);
  env.Close(h);
  char c;
  // h still holds the number of the closed handle. Nothing may be opened between the close and
  // this read, or the number could be in use again.
  EXPECT_EQ(env.Read(h, &c, 1), -1);
  EXPECT_EQ(LastError, dos::kInvalidHandle);
}

TEST(PlatformFiles, ReadOnlyAttribute) {
  ScratchDir dir("platform-attr");
  std::ofstream(dir.file("ro")).put('x');
  // A failed call would give -1, which has all bits set, so this check also catches an unreadable
  // attribute.
  EXPECT_EQ(Env().GetAttributes(dir.file("ro")) & kAttrReadOnly, 0);
  std::filesystem::permissions(
      dir.file("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_NE(Env().GetAttributes(dir.file("ro")) & kAttrReadOnly, 0);
}

TEST(PlatformFiles, ExamineTellsKindsAndIdentityWithoutOpening) {
  ScratchDir dir("platform-examine");
  std::ofstream(dir.file("f")).put('x');
  std::filesystem::create_hard_link(dir.file("f"), dir.file("hard"));
#ifdef _WIN32
  // Symbolic links need a privilege there (and wine makes none).
  const char* const others[] = {"hard"};
#else
  std::filesystem::create_symlink(dir.file("f"), dir.file("soft"));
  const char* const others[] = {"hard", "soft"};
#endif
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
#endif
  Platform& env = Env();
  FileInfo f = env.Examine(dir.file("f"));
  EXPECT_EQ(f.Kind, FileKind::Regular);
  for (const char* other : others) {
    FileInfo o = env.Examine(dir.file(other));
    EXPECT_EQ(o.Kind, FileKind::Regular) << other;
    // Device and inode together identify a file, so a hard link and a followed symbolic link must
    // match the original in both.
    EXPECT_EQ(o.Device, f.Device) << other;
    EXPECT_EQ(o.Inode, f.Inode) << other;
  }
  std::ofstream(dir.file("g")).put('y');
  EXPECT_NE(env.Examine(dir.file("g")).Inode, f.Inode);
  EXPECT_EQ(env.Examine(dir.path().string()).Kind, FileKind::Directory);
#ifndef _WIN32  // no FIFOs in the file system there
  EXPECT_EQ(env.Examine(dir.file("fifo")).Kind, FileKind::Fifo);  // would block an open
  EXPECT_EQ(env.Examine("/dev/null").Kind, FileKind::Device);
#endif
  EXPECT_EQ(env.Examine(dir.file("missing")).Kind, FileKind::Missing);
  EXPECT_EQ(LastError, dos::kFileNotFound);
}

TEST(PlatformFiles, TwoHandlesOfOneProcessExcludeEachOther) {
  ScratchDir dir("platform-lock");
  Platform& env = Env();
  int32_t a = env.CreateFile(dir.file("f"));
  int32_t b = env.OpenFile(dir.file("f"), kAccessReadWrite);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(env.LockRegion(a, 0, 10), 0);
  EXPECT_EQ(env.LockRegion(a, 0, 10), 0);  // again through the same handle
  // The handles hold bytes 0 to 9 and ask for 5 to 14, which overlap. Classic POSIX record locks
  // belong to the process and would let this pass.
  EXPECT_EQ(env.LockRegion(b, 5, 10), dos::kLockViolation);
  EXPECT_EQ(LastError, dos::kLockViolation);
  // Bytes 10 to 19 only touch the first region, so they are free.
  EXPECT_EQ(env.LockRegion(b, 10, 10), 0);
  // One unlock is enough although the region was locked twice; the wide lock below depends on it.
  EXPECT_EQ(env.UnlockRegion(a, 0, 10), 0);
#ifndef _WIN32
  // A lock around one the same handle holds: granted by POSIX, refused by
  // LockFileEx: a difference the Win32 layer does not hide.
  EXPECT_EQ(env.LockRegion(b, 0, 0xFFFFFFFF), 0);
  // This offset lies 256 bytes below 4 GiB, inside the other handle's lock, so offsets must be
  // treated as unsigned 32-bit values.
  EXPECT_EQ(env.LockRegion(a, 0xFFFFFF00, 1), dos::kLockViolation);
#endif
  env.Close(a);
  env.Close(b);
}

TEST(PlatformFiles, TransfersAndEndOfFile) {
  ScratchDir dir("platform-io");
  Platform& env = Env();
  int32_t h = env.CreateFile(dir.file("f"));
  ASSERT_GT(h, 0);
  std::string data(70000, 'q');
  EXPECT_EQ(env.Write(h, data.data(), 70000), 65535);  // one call moves at most 65535 bytes
  // Origin 2 counts from the end, so the result is the file size. It shows that the rest of the
  // 70000 bytes was not written: callers must look at the returned count.
  EXPECT_EQ(env.Seek(h, 0, 2), 65535);
  EXPECT_TRUE(env.SetEndOfFile(h, 10));
  EXPECT_EQ(env.Seek(h, 0, 2), 10);
  EXPECT_EQ(env.Seek(h, 4, 0), 4);
  char buf[16];
  // From position 4 of a 10-byte file only 6 bytes remain; a short read is a result, not an error.
  EXPECT_EQ(env.Read(h, buf, 16), 6);
  EXPECT_EQ(env.Commit(h), 0);
  env.Close(h);
}

}  // namespace
}  // namespace keyscope
