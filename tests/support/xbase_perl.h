// Perl's XBase::Index (Debian libdbd-xbase-perl) as a second reader of
// index files: the record numbers of a walk from the first stored key to the
// last. Tests skip this check when the module is not installed.
//
// Known habits of this reader: it walks the keys in stored order (a
// descending CDX tag from its lowest key), it reports some NTX branch entries
// twice, and it cannot open an NTX file that holds a FOR expression.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace keyscope::testing {

inline bool HavePerlXBase() {
  static const bool have = std::system("perl -MXBase::Index -e 1 >/dev/null 2>&1") == 0;
  return have;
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
