// Perl's XBase::Index (Debian libdbd-xbase-perl) as a second reader of
// index files: the record numbers of a walk from the first stored key to the
// last. Tests skip this check when the module is not installed.
//
// Known habits of this reader: it walks the keys in stored order (a
// descending CDX tag from its lowest key), it reports some NTX branch entries
// twice, it cannot open an NTX file that holds a FOR expression, and it reads
// every MDX node as 1024 bytes, so that in a file of smaller blocks a node in
// the last block is lost: such a file is handed to it as a copy with a
// block of zeros appended.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace keyscope::testing {

inline bool HavePerlXBase() {
  static const bool have = std::system("perl -MXBase::Index -e 1 >/dev/null 2>&1") == 0;
  return have;
}

// The reader's walk of the file as it is (see PerlXBaseWalk).
inline std::vector<int32_t> PerlXBaseRun(const std::string& path, const std::string& tag, bool& ok);

// The block size word of an MDX file's header (bytes 22-23); 0 when unread.
inline uint16_t MdxBlockSizeOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return 0;
  return static_cast<uint16_t>(head[22] | head[23] << 8);
}

// The walk of tag (empty: the file's only tag) of the file at path; ok false
// when the reader failed. The key type is named for every file (NTX and CDX
// files need it; the walk itself follows the stored order whatever it is).
inline std::vector<int32_t> PerlXBaseWalk(const std::string& path, const std::string& tag,
                                          bool& ok) {
  std::vector<int32_t> out;
  ok = false;
  if (!HavePerlXBase() || path.find('\'') != std::string::npos ||
      tag.find('\'') != std::string::npos) {
    return out;
  }
  const std::filesystem::path file(path);
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mdx") {
    const uint16_t block = MdxBlockSizeOf(path);
    if (block != 0 && block < 1024) {
      const std::string padded = path + ".perl.mdx";
      std::filesystem::copy_file(path, padded, std::filesystem::copy_options::overwrite_existing);
      std::ofstream(padded, std::ios::binary | std::ios::app)
          .write(std::string(1024 - block, '\0').data(), 1024 - block);
      out = PerlXBaseRun(padded, tag, ok);
      std::error_code ec;
      std::filesystem::remove(padded, ec);
      return out;
    }
  }
  return PerlXBaseRun(path, tag, ok);
}

inline std::vector<int32_t> PerlXBaseRun(const std::string& path, const std::string& tag,
                                         bool& ok) {
  std::vector<int32_t> out;
  ok = false;
  const std::string open = tag.empty()
                               ? "XBase::Index->new($ARGV[0], type => q(C))"
                               : "XBase::Index->new($ARGV[0], tag => $ARGV[1], type => q(C))";
  const std::string cmd = "perl -MXBase::Index -e 'my $i = " + open +
                          " or exit 3; $i->prepare_select; "
                          "while (my ($k, $v) = $i->fetch) { print \"$v\\n\" }' '" +
                          path + "' '" + tag + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[64];
  while (std::fgets(line, sizeof line, p) != nullptr) out.push_back(std::atoi(line));
  ok = pclose(p) == 0;
  return out;
}

}  // namespace keyscope::testing
