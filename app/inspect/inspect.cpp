/*
 * Maps a file name to one of four index formats and a format to its driver, then reads tags from
 * the opened file. The two name rules cut the name differently but share one upper-casing step and
 * one comparison. Opening and creating share a single switch, so a format added there serves both.
 * No state is kept between calls; a caller picks the format, opens the file and then lists,
 * describes or walks its tags.
 */
#include "app/inspect/inspect.h"

#include "app/inspect/formats.h"

namespace keyscope {

namespace {

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Matches exactly, so callers must upper-case first: "cdx" would give None.
TIndexFormat FormatOfText(const std::string& ext) {
  if (ext == "CDX") return TIndexFormat::Cdx;
  if (ext == "NDX") return TIndexFormat::Ndx;
  if (ext == "MDX") return TIndexFormat::Mdx;
  if (ext == "NTX") return TIndexFormat::Ntx;
  return TIndexFormat::None;
}

template <class File>
std::unique_ptr<TIndexFile> Make(TTableFile* owner, std::string_view path, uint8_t mode) {
  return File::Init(owner, path, mode);
}

}  // namespace

TIndexFormat ChooseFormat(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The first dot counts: "data.ntx" leaves "ntx" and matches, "a.b.ntx" leaves "b.ntx" and gives
  // None. The directory is cut before this, so a dot in a folder name has no effect.
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return FormatOfText(AsciiUpper(name));
}

TIndexFormat FormatFromExtension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot counts here, so "a.b.ntx" gives Ntx. A bare "cdx" has no dot and is compared
  // whole.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return FormatOfText(AsciiUpper(name));
}

const char* FormatName(TIndexFormat format) {
  switch (format) {
    case TIndexFormat::Cdx:
      return "CDX";
    case TIndexFormat::Ndx:
      return "NDX";
    case TIndexFormat::Mdx:
      return "MDX";
    case TIndexFormat::Ntx:
      return "NTX";
    case TIndexFormat::None:
      break;
  }
  return "";
}

int FilterIndexOf(TIndexFormat format) {
  switch (format) {
    case TIndexFormat::Cdx:
      return 1;
    case TIndexFormat::Ndx:
      return 2;
    case TIndexFormat::Mdx:
      return 3;
    case TIndexFormat::Ntx:
      return 4;
    case TIndexFormat::None:
      break;
  }
  return 0;
}

TFormatTraits TraitsOf(TIndexFormat format) {
  switch (format) {
    case TIndexFormat::Ntx:
      // The values are in member order: SingleOrder, ForCondition, Descending.
      return {true, true, true};
    case TIndexFormat::Ndx:
      return {true, false, false};
    case TIndexFormat::Cdx:
    case TIndexFormat::Mdx:
    case TIndexFormat::None:
      break;
  }
  // Empty braces take the member defaults, so CDX and MDX get false, true, true.
  return {};
}

std::unique_ptr<TIndexFile> OpenIndex(TIndexFormat format, std::string_view path, TTableFile* owner,
                                      uint8_t mode) {
  switch (format) {
    case TIndexFormat::Cdx:
      return Make<TCdxFile>(owner, path, mode);
    case TIndexFormat::Ndx:
      return Make<TNdxFile>(owner, path, mode);
    case TIndexFormat::Mdx:
      return Make<TMdxFile>(owner, path, mode);
    case TIndexFormat::Ntx:
      return Make<TNtxFile>(owner, path, mode);
    default:
      break;
  }
  return nullptr;
}

std::unique_ptr<TIndexFile> CreateIndex(TIndexFormat format, std::string_view path,
                                        TTableFile* owner) {
  return OpenIndex(format, path, owner, kModeCreate);
}

std::vector<std::string> ListTags(const TIndexFile& file) {
  std::vector<std::string> names;
  // Null tags are skipped, so a place in names equals the tag's position only while no earlier tag
  // is null.
  for (int i = 0; i < file.TagCount(); ++i)
    if (TIndexTag* tag = file.TagAt(i)) names.push_back(tag->TagName);
  return names;
}

std::optional<TTagDetails> TagDetails(const TIndexFile& file, int p) {
  TIndexTag* tag = file.TagAt(p);
  // The range check for p rests on TagAt giving null.
  if (tag == nullptr) return std::nullopt;
  return TTagDetails{tag->KeyExpr, tag->ForExpr, std::to_string(tag->KeyLength)};
}

int32_t WalkStart(TIndexTag& tag, bool reverse) {
  tag.Reset(false);
  return tag.Move(reverse ? kMoveLast : kMoveFirst);
}

}  // namespace keyscope
