// The inspection operations that the command line and the window share:
// the format table (the format of a file name, what each format can hold,
// its driver), opening a file, listing its tags, and one tag's details.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/disk_file.h"
#include "engine/core/index_tag.h"

namespace keyscope {

// The index formats of the format table below.
enum class TIndexFormat { None, Cdx, Ndx, Mdx, Ntx };

// The open dialog's filter: four pairs of description and mask.
inline constexpr const char* kOpenDialogFilter =
    "FoxPro Index (*.CDX)|*.CDX|DBase 3 Index (*.NDX)|*.NDX|"
    "DBase 4 Index (*.MDX)|*.MDX|Clipper Index (*.NTX)|*.NTX";

// The directory is removed, then everything up to and including the first
// dot (a name without a dot keeps its whole text); the rest is upper-cased
// (a to z only) and compared with CDX, NDX, MDX and NTX. A.B.NTX matches none.
TIndexFormat ChooseFormat(std::string_view path);

// The format from a plain extension ("cdx", ".NTX"), for names that the
// window's rule would not match; None when unknown.
TIndexFormat FormatFromExtension(std::string_view path);

// False for None.
bool IsIndexFormat(TIndexFormat format);

// The extensions of the formats, for messages: ".cdx, .ndx, .mdx or .ntx".
std::string IndexExtensions();

// "CDX", "NDX", "MDX", "NTX", or "" for None.
const char* FormatName(TIndexFormat format);

// The code page of the format's character keys (437 for None).
int DefaultCodepage(TIndexFormat format);

// The open dialog's filter index of the format (CDX 1, NDX 2, MDX 3, NTX 4);
// 0 for None.
int FilterIndexOf(TIndexFormat format);

// What a format's files can hold, for the checks before a build.
struct TFormatTraits {
  bool SingleOrder = false;  // one order, named after the file
  bool ForCondition = true;  // a FOR expression
  bool Descending = true;    // a descending order
};
// The defaults for None.
TFormatTraits TraitsOf(TIndexFormat format);

// Opens path with the format's driver: owner (null for none) and mode (0 is
// read access without sharing). Null when the format is None or not built in,
// or when the driver's constructor fails (a missing file); engine errors on
// the way go to the error handler.
std::unique_ptr<TIndexFile> OpenIndex(TIndexFormat format, std::string_view path,
                                      TTableFile* owner = nullptr, uint8_t mode = 0);

// Creates path as a new, empty index file of the format (mode 15); null when
// the format is None or not built in, or when creation fails.
std::unique_ptr<TIndexFile> CreateIndex(TIndexFormat format, std::string_view path,
                                        TTableFile* owner);

// TagName of every tag of the file, in tag order.
std::vector<std::string> ListTags(const TIndexFile& file);

struct TTagDetails {
  std::string KeyExpr;    // empty when the tag has none
  std::string ForExpr;    // empty when the tag has none
  std::string KeyLength;  // decimal
};

// The details of the tag at position p; nullopt for p outside 0..TagCount-1.
std::optional<TTagDetails> TagDetails(const TIndexFile& file, int p);

// Builds the tag's search path and goes to its first entry (its last with
// reverse) in the logical order; the record number, 0 for an empty tag.
// Step on with tag.Move(kMoveNext) (kMovePrior) and release the path with
// tag.Flush().
int32_t WalkStart(TIndexTag& tag, bool reverse = false);

}  // namespace keyscope
