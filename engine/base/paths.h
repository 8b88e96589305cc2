// Path rules of the file system the engine runs on, without system calls.
//
// POSIX takes only '/' as a separator and compares names exactly. Windows
// takes '/' and '\\', a drive prefix ("C:") ends a directory part as well,
// and names compare without case. Each rule takes the style as an argument
// so that both can be tested anywhere; kPathStyle is the running system's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keyscope {

enum class PathStyle { Posix, Windows };
#ifdef _WIN32
constexpr PathStyle kPathStyle = PathStyle::Windows;
#else
constexpr PathStyle kPathStyle = PathStyle::Posix;
#endif

bool IsSeparator(char c, PathStyle style = kPathStyle);
// Length of path's directory part: up to and including its last separator,
// or its drive prefix when it has no separator; 0 when path is a bare name.
size_t DirectoryLength(std::string_view path, PathStyle style = kPathStyle);
// dir with a separator at its end (an empty dir stays empty).
std::string WithSeparator(std::string dir, PathStyle style = kPathStyle);
// Two file names (or paths) name the same entry by this file system's case rule.
bool SameFileName(std::string_view a, std::string_view b, PathStyle style = kPathStyle);

}  // namespace keyscope
