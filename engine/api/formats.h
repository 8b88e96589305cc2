// The format table that every caller shares: the format of a file name,
// what each format's files can hold, and its driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/index_file.h"

namespace keyscope {

// The index formats, in the order of the format table (CDX, NDX, MDX, NTX).
enum class TIndexFormat { None, Cdx, Ndx, Mdx, Ntx };

// The directory is removed, then everything up to and including the first
// dot (a name without a dot keeps its whole text); the rest is upper-cased
// (a to z only) and compared with CDX, NDX, MDX and NTX. A.B.NTX matches none.
TIndexFormat ChooseFormat(std::string_view path);

// The format from a plain extension ("cdx", ".NTX"): the text after the
// name's last dot, letter case ignored; None when unknown.
TIndexFormat FormatFromExtension(std::string_view path);

// False for None.
bool IsIndexFormat(TIndexFormat format);

// The extensions of the formats, for messages: ".cdx, .ndx, .mdx or .ntx".
std::string IndexExtensions();

// "CDX", "NDX", "MDX", "NTX", or "" for None.
const char* FormatName(TIndexFormat format);

// The position of the format in the table, from 1 (CDX 1, NDX 2, MDX 3,
// NTX 4); 0 for None.
int FormatPosition(TIndexFormat format);

// The code page of the format's character keys (437 for None).
int DefaultCodepage(TIndexFormat format);

// What a format's files can hold, for the checks before a build.
struct TFormatTraits {
  bool SingleOrder = false;  // one order, named after the file
  bool ForCondition = true;  // a FOR expression
  bool Descending = true;    // a descending order
};
// The defaults for None.
TFormatTraits TraitsOf(TIndexFormat format);

// Opens path with the format's driver: owner (null for none) and mode (0 is
// read access without sharing). Null when the format is None, or when the
// driver's constructor fails (a missing file); engine errors on the way go
// to the error handler.
std::unique_ptr<TIndexFile> OpenIndex(TIndexFormat format, std::string_view path,
                                      TTableFile* owner = nullptr, uint8_t mode = 0);

// Creates path as a new, empty index file of the format (mode 15); null when
// the format is None, or when creation fails.
std::unique_ptr<TIndexFile> CreateIndex(TIndexFormat format, std::string_view path,
                                        TTableFile* owner);

}  // namespace keyscope
