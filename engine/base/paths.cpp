// Path rules and the name helpers over them; no system calls here.
#include "engine/base/paths.h"

#include "engine/base/ascii.h"
#include "engine/base/platform.h"

namespace keyscope {

// Splits, joins and compares path names, and completes a name with a default extension. The rules
// that take a PathStyle work on text alone, and DirectoryOf and NameOf cut a path where
// DirectoryLength says. FileExists asks the platform, and AddDefaultExtension uses it to choose
// between two spellings.
bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

size_t DirectoryLength(std::string_view path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1], style)) return i;
  }
  // Reached without a separator only: "C:CUST" gives 2, while "C:/CUST" has already given 3.
  if (style == PathStyle::Windows && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  return 0;
}

std::string WithSeparator(std::string dir, PathStyle style) {
  // A bare "C:" stays as it is, because "C:/" would mean the drive's root instead of its current
  // directory.
  if (!dir.empty() && !IsSeparator(dir.back(), style) &&
      !(style == PathStyle::Windows && dir.size() == 2 && dir[1] == ':'))
    dir.push_back('/');
  return dir;
}

bool SameFileName(std::string_view a, std::string_view b, PathStyle style) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (style == PathStyle::Windows) {
      if (AsciiUpper(a[i]) != AsciiUpper(b[i]) &&
          !(IsSeparator(a[i], style) && IsSeparator(b[i], style)))
        return false;
    } else if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

bool FileExists(const std::string& path) {
  // True for a directory too.
  return Env().GetAttributes(path) >= 0;
}

std::string DirectoryOf(const std::string& path) {
  return path.substr(0, DirectoryLength(path));
}

std::string NameOf(const std::string& path) {
  return path.substr(DirectoryLength(path));
}

std::string BaseName(const std::string& path, const std::string& ext) {
  std::string name = NameOf(path);
  // A name shorter than ext would make start wrap below zero.
  if (ext.empty() || name.size() < ext.size()) return name;
  std::string::size_type start = name.size() - ext.size();
  for (std::string::size_type i = 0; i < ext.size(); ++i) {
    if (AsciiUpper(name[start + i]) != AsciiUpper(ext[i])) return name;
  }
  return name.substr(0, start);
}

bool HasExtension(const std::string& path) {
  std::string name = NameOf(path);
  std::string::size_type dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension.
  return dot != std::string::npos && dot > 0;
}

std::string AddDefaultExtension(const std::string& name, const std::string& ext) {
  if (HasExtension(name)) return name;
  std::string upper = name, lower = name;
  for (char c : ext) {
    upper += AsciiUpper(c);
    lower += AsciiLower(c);
  }
  // Upper case wins unless only the lower-case file exists; with neither on disk, "CUST" and
  // ".ntx" give "CUST.NTX".
  if (upper != lower && !FileExists(upper) && FileExists(lower)) return lower;
  return upper;
}

}  // namespace keyscope
