// How the inspection front ends show keys: the kind of a tag's keys, key
// bytes as UTF-8 text through a code page, numbers and dates decoded from the
// engine's byte-comparable key forms, and the bytes the file stores.
//
// What differs between formats (how a number or date key is written, the
// code page, the bytes on disk) is each format's TKeyDisplay, which its tag
// gives through TIndexTag::KeyDisplay; the rest is shared here. The Append
// forms write into a caller's buffer, so that a walk over a whole tag needs
// no new string per key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/index_tag.h"

namespace keyscope {

class TTableFile;

// Unknown: the file does not record the type and no table gives it; such
// keys are shown as their bytes.
enum class TKeyKind { Text, Number, Date, Unknown };

// How one format writes its number and date keys, for showing them. The
// base is the engine's own form: numbers and dates as the 8-byte
// order-preserving image of a double (OrderedDoubleKey; a shorter image is
// zero-extended), dates as Julian days, character keys in code page 437.
class TKeyDisplay {
 public:
  virtual ~TKeyDisplay() = default;
  // The code page the format's character keys are written in.
  virtual int Codepage() const;
  // Appends the number a key (engine form, as in CurKey) holds as decimal
  // text; false when the key is no number of the format (out may then hold
  // part of it).
  virtual bool AppendNumber(std::string_view key, std::string& out) const;
  // The double that a number key holds, where the format keeps numbers as
  // doubles (AppendNumber writes its shortest text); false when the key is
  // no such number, or the format keeps numbers in another form.
  virtual bool NumberValue(std::string_view key, double& value) const;
  // Appends a date key as YYYY-MM-DD, nothing for the empty date; false when
  // the key is no date of the format.
  virtual bool AppendDate(std::string_view key, std::string& out) const;
  // Appends a number or date key as the file stores it; false when the file
  // stores it as it stores character keys (the key padded to its length).
  virtual bool AppendStored(TKeyKind kind, std::string_view key, std::string& out) const;
  // True when the files record no type, so that a character key may hold a
  // number or date: the kind then comes from the owner table's field.
  virtual bool KindFromTable() const { return false; }
};

// Code pages that DecodeText knows: 437, 850, 1252, 28591 (ISO-8859-1), and
// the double-byte 932 (Shift-JIS), 936 (GBK), 949 (Korean) and 950 (Big5),
// which the system's converter turns into UTF-8 and back.
bool CodepageKnown(int codepage);
bool DoubleByteCodepage(int codepage);
// The double-byte code page that byte 29 of a FoxPro table's header marks
// (0x7B 932, 0x7A 936, 0x79 949, 0x78 950); 0 for any other table.
int TableCodepage(const TTableFile* table);

// The bytes as UTF-8 through the code page; nullopt when a byte is a control
// character or has no character in the code page.
std::optional<std::string> DecodeText(std::string_view bytes, int codepage);
// DecodeText appending to out; false (out then holds part of it) where
// DecodeText gives nullopt.
bool AppendDecoded(std::string_view bytes, int codepage, std::string& out);

// UTF-8 text as bytes of the code page; nullopt when the text is not UTF-8
// or holds a character that the code page cannot (bad then names the first
// such character, as UTF-8). ASCII comes out as it is, in every code page.
std::optional<std::string> EncodeText(std::string_view utf8, int codepage, std::string& bad);
// EncodeText appending to out; false (out then holds part of it) where
// EncodeText gives nullopt.
bool AppendEncoded(std::string_view utf8, int codepage, std::string& out, std::string& bad);

// Upper-case hexadecimal digits, two per byte.
std::string HexOf(std::string_view bytes);
void AppendHex(std::string_view bytes, std::string& out);
// The hexadecimal of bytes written at to (2 characters a byte); the end.
char* WriteHex(std::string_view bytes, char* to);

// A number's shortest text that reads back as the same double ("0" for
// zero); a Julian day as YYYY-MM-DD.
void AppendShortestDouble(double d, std::string& out);
void AppendJulianDate(int32_t julian, std::string& out);
// An image of at most 8 bytes as the double it holds, in the 8 bytes of an
// IEEE double, least significant first; a longer key as it is.
void AppendImageAsDouble(std::string_view key, std::string& out);

// Number or date when the tag's KeyType says so, or, where the format's
// files record no type (KindFromTable), when the key expression is one
// numeric or date field of the table. Unknown when !KeyTypeKnown. Text
// otherwise.
TKeyKind KindOf(const TIndexTag& tag, const TTableFile* table);

struct TKeyView {
  std::string Text;     // the shown text; hexadecimal digits when Hex
  bool Number = false;  // Text is a decimal number
  bool Hex = false;     // the key is not printable text
};

// The key (engine form, as in CurKey) as it is shown: a number or date of
// the format as such, else its text through the code page, else its bytes
// in hexadecimal; an Unknown key always in hexadecimal.
TKeyView ShowKey(const TKeyDisplay& display, TKeyKind kind, std::string_view key, int codepage);
// ShowKey into view, whose text keeps its storage from key to key.
void ShowKeyInto(const TKeyDisplay& display, TKeyKind kind, std::string_view key, int codepage,
                 TKeyView& view);

// The key bytes as the file stores them: character keys padded with fill
// to keyLength, numbers and dates in the format's on-disk form.
std::string StoredBytes(const TKeyDisplay& display, TKeyKind kind, int keyLength,
                        std::string_view key, char fill = ' ');
void AppendStoredBytes(const TKeyDisplay& display, TKeyKind kind, int keyLength,
                       std::string_view key, char fill, std::string& out);
// StoredBytes with the tag's display, key length and filler.
std::string StoredBytes(const TIndexTag& tag, TKeyKind kind, std::string_view key);

// A value typed by a user (a text, a number, a date as YYYY-MM-DD or
// YYYYMMDD) as the key text that the tag's Seek takes; nullopt for a date
// that does not parse.
std::optional<std::string> SeekText(TIndexTag& tag, TKeyKind kind, std::string_view value);

}  // namespace keyscope
