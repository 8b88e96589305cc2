/*
 * Maps file names and format codes to drivers through one constant table, kFormats. The two name
 * parsers cut an extension out of a path and compare it with the table's names; the other
 * functions find the row of a format code and read one column of it, with a neutral answer when no
 * row matches. The order of the rows shows outside, through FormatPosition and the text of
 * IndexExtensions.
 */
#include "engine/api/formats.h"

#include <iterator>

#include "engine/base/ascii.h"
#include "engine/base/paths.h"
#include "engine/cdx/cdx.h"
#include "engine/core/key_text.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"

namespace keyscope {

namespace {

// Gives each driver's static Init the same plain function type, so that its address fits the Open
// column.
template <class File>
std::unique_ptr<TIndexFile> Make(TTableFile* owner, std::string_view path, uint8_t mode) {
  return File::Init(owner, path, mode);
}

// The formats in the order of the open dialog's filter.
struct TFormatRow {
  TIndexFormat Format;
  const char* Name;  // the extension too
  const TKeyDisplay& (*Display)();
  // Filled in the order SingleOrder, ForCondition, Descending: {true, false, false} for NDX means
  // one order, no FOR and nothing descending.
  TFormatTraits Traits;
  std::unique_ptr<TIndexFile> (*Open)(TTableFile* owner, std::string_view path, uint8_t mode);
};

const TFormatRow kFormats[] = {
    {TIndexFormat::Cdx, "CDX", CdxKeyDisplay, {false, true, true}, Make<TCdxFile>},
    {TIndexFormat::Ndx, "NDX", NdxKeyDisplay, {true, false, false}, Make<TNdxFile>},
    {TIndexFormat::Mdx, "MDX", MdxKeyDisplay, {false, true, true}, Make<TMdxFile>},
    {TIndexFormat::Ntx, "NTX", NtxKeyDisplay, {true, true, true}, Make<TNtxFile>},
};

const TFormatRow* RowOf(TIndexFormat format) {
  for (const TFormatRow& row : kFormats)
    if (row.Format == format) return &row;
  return nullptr;
}

TIndexFormat FormatOfText(const std::string& ext) {
  for (const TFormatRow& row : kFormats)
    if (ext == row.Name) return row.Format;
  return TIndexFormat::None;
}

std::string_view FileNameOf(std::string_view path) {
  return path.substr(DirectoryLength(path));
}

}  // namespace

TIndexFormat ChooseFormat(std::string_view path) {
  std::string_view name = FileNameOf(path);
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return FormatOfText(AsciiUpper(name));
}

TIndexFormat FormatFromExtension(std::string_view path) {
  std::string_view name = FileNameOf(path);
  // The last dot counts here: data.old.ntx gives NTX, while ChooseFormat compares OLD.NTX and
  // finds nothing.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return FormatOfText(AsciiUpper(name));
}

bool IsIndexFormat(TIndexFormat format) {
  return RowOf(format) != nullptr;
}

std::string IndexExtensions() {
  std::string out;
  const size_t n = std::size(kFormats);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out += "." + AsciiLower(kFormats[i].Name);
  }
  return out;
}

const char* FormatName(TIndexFormat format) {
  const TFormatRow* row = RowOf(format);
  return row ? row->Name : "";
}

int FormatPosition(TIndexFormat format) {
  const TFormatRow* row = RowOf(format);
  // The pointer difference is the row's index from 0; MDX is row 2 and so gives 3.
  return row ? static_cast<int>(row - kFormats) + 1 : 0;
}

int DefaultCodepage(TIndexFormat format) {
  const TFormatRow* row = RowOf(format);
  // Without a row, a plain TKeyDisplay supplies the code page.
  return row ? row->Display().Codepage() : TKeyDisplay().Codepage();
}

TFormatTraits TraitsOf(TIndexFormat format) {
  const TFormatRow* row = RowOf(format);
  return row ? row->Traits : TFormatTraits();
}

std::unique_ptr<TIndexFile> OpenIndex(TIndexFormat format, std::string_view path, TTableFile* owner,
                                      uint8_t mode) {
  const TFormatRow* row = RowOf(format);
  return row ? row->Open(owner, path, mode) : nullptr;
}

std::unique_ptr<TIndexFile> CreateIndex(TIndexFormat format, std::string_view path,
                                        TTableFile* owner) {
  return OpenIndex(format, path, owner, kModeCreate);
}

}  // namespace keyscope
