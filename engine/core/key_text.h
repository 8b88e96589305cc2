// How the inspection front ends show keys: the kind of a tag's keys, key
// bytes as UTF-8 text through a code page, numbers and dates decoded from the
// engine's byte-comparable key forms, and the bytes the file stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/index_tag.h"
#include "engine/core/index_format.h"

namespace keyscope {

class TTableFile;

// Unknown: the file does not record the type and no table gives it; such
// keys are shown as their bytes.
enum class TKeyKind { Text, Number, Date, Unknown };

// The code page a format's character keys are written in: 1252 for CDX, 437
// for the others.
int DefaultCodepage(TIndexFormat format);
// Code pages that DecodeText knows: 437, 850, 1252, 28591 (ISO-8859-1).
bool CodepageKnown(int codepage);

// The bytes as UTF-8 through the code page; nullopt when a byte is a control
// character or has no character in the code page.
std::optional<std::string> DecodeText(std::string_view bytes, int codepage);

// UTF-8 text as bytes of the code page; nullopt when the text is not UTF-8
// or holds a character that the code page cannot (bad then names the first
// such character, as UTF-8).
std::optional<std::string> EncodeText(std::string_view utf8, int codepage, std::string& bad);

// Upper-case hexadecimal digits, two per byte.
std::string HexOf(std::string_view bytes);

// Number or date when the tag's KeyType says so; for NTX, whose files do not
// record a type, also when the key expression is one numeric or date field
// of the table. Text otherwise.
TKeyKind KindOf(TIndexFormat format, const TIndexTag& tag, const TTableFile* table);

struct TKeyView {
  std::string Text;     // the shown text; hexadecimal digits when Hex
  bool Number = false;  // Text is a decimal number
  bool Hex = false;     // the key is not printable text
};

// The key (engine form, as in CurKey) as it is shown.
TKeyView ShowKey(TIndexFormat format, TKeyKind kind, std::string_view key, int codepage);

// The key bytes as the file stores them: character keys padded with fill
// (blanks; zero bytes in collated CDX tags) to keyLength, numbers and dates
// in the format's on-disk form.
std::string StoredBytes(TIndexFormat format, TKeyKind kind, int keyLength, std::string_view key,
                        char fill = ' ');

// The filler of a tag's character keys on disk.
char KeyFill(const TIndexTag& tag);

// A value typed by a user (a text, a number, a date as YYYY-MM-DD or
// YYYYMMDD) as the key text that the tag's Seek takes; nullopt for a date
// that does not parse.
std::optional<std::string> SeekText(TIndexFormat format, TIndexTag& tag, TKeyKind kind,
                                    std::string_view value);

}  // namespace keyscope
