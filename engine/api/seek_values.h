// Typed values read for a tag: the text a caller was given (a value for
// `keyscope seek`, the API's Tag::Seek) made into the tag's seek text, or
// refused with the same words through every caller. Nothing here allocates
// per value once the buffers have grown, so that a batch of values costs the
// seeks and little besides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"

namespace keyscope {

// The tag sought, and how values typed for it are read.
struct TSeekInput {
  TIndexTag* Tag = nullptr;
  TKeyKind Kind = TKeyKind::Text;  // KindOf the tag
  int Codepage = 437;              // of character keys
};

// The value (UTF-8; a number as the user may type it; a date as YYYY-MM-DD
// or YYYYMMDD) as the text that the tag's Seek takes: the value itself where
// it is ASCII text, else held in key, whose storage is kept from value to
// value. nullopt when the value is not of the key's type or the code page
// cannot hold it; error then says so, naming the value.
std::optional<std::string_view> SeekTextOf(const TSeekInput& in, std::string_view value,
                                           std::string& key, std::string& error);

// A value as an error line shows it, in single quotes: the first 200 bytes
// of a longer one (whole characters), followed by its length.
std::string QuotedValue(std::string_view value);

// Why text cannot be typed into the code page: bad, the first character the
// code page cannot hold, or the first bytes that are not UTF-8.
std::string NotInCodepage(std::string_view bad, std::string_view text, int codepage);

}  // namespace keyscope
