// The command line's output of keys and seeks: the listing of a tag's keys
// that `keyscope keys` prints (each entry as the walk reaches it, written
// into a buffer that goes out in large blocks, so that neither time nor
// memory grows with anything but the entry count), and the lines that
// answer `keyscope seek`. Keys are decoded by the engine's front
// (DecodeKeyInto); only their layout is made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"

namespace keyscope {

struct TKeyListing {
  TKeyKind Kind = TKeyKind::Text;  // KindOf the tag
  int Codepage = 437;              // of character keys
  bool Json = false;
  bool Reverse = false;  // from the last entry back
};

// A string quoted as the JSON library writes it: control characters,
// quote and backslash escaped, every other byte as it is (the text is UTF-8,
// as shown keys are).
void AppendJsonString(std::string_view s, std::string& out);

// A decimal number's text as a JSON number: a whole value within 2^53 as an
// integer ("1200.00" as 1200), any other as the JSON library writes a double.
void AppendJsonNumber(std::string_view text, std::string& out);
void AppendJsonNumber(double d, std::string& out);

// Walks the tag in its logical order and appends each entry to out: as text
// the record number right-aligned in 10 columns, two blanks, the key ("0x"
// and hexadecimal digits when it is no text) and a newline; as JSON the
// objects {"recno":N,"key":K,"hex":"..."} separated by commas (the caller
// writes what surrounds them), K a number for a number key, else a string.
// Whenever out holds at least flushAt bytes, flush is called with it (and
// is to empty it). The tag's path is released at the end; the number of
// entries.
int64_t ListKeys(TIndexTag& tag, const TKeyListing& how, std::string& out,
                 const std::function<void(std::string&)>& flush, size_t flushAt = 64 * 1024);

// Appends the line answering value: the record number, or - when there is
// none (recNo 0); as JSON {"value":...,"recno":...}, null when there is none.
void AppendSeekAnswer(std::string_view value, int32_t recNo, bool json, std::string& out);

}  // namespace keyscope
