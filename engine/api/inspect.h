// What every caller does with an open index file: opening it under the
// lock policy, listing its tags, one tag's details, its type letter and
// order, walking it, and decoding its keys for display. The command line,
// the window and the embedding API all go through here, so that a file
// reads and shows the same through each of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/formats.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"

namespace keyscope {

// Open modes of the lock policy.
inline constexpr uint8_t kModeRead = 0;
inline constexpr uint8_t kModeSharedReadWrite = 0x42;  // read and write, deny none: locks are taken

// The whole-file lock held over an index while a caller uses it, taken
// before anything of the file is read: shared for reading, exclusive for
// writing. Another process's lock is waited for (the timed retry); then the
// open fails with 33/1112. A file that another process renamed into place
// meanwhile is the one locked. Nothing for a missing file (lock stays null);
// false after a report.
[[nodiscard]] bool HoldIndex(const std::string& full, bool write, std::unique_ptr<TDiskFile>& lock);

// An index file open under its lock.
struct TOpenedIndex {
  TIndexFormat Format = TIndexFormat::None;
  std::unique_ptr<TDiskFile> Lock;  // released after File
  std::unique_ptr<TIndexFile> File;
  bool Empty = false;  // the file has no bytes at all
};

enum class TOpenOutcome {
  Opened,
  Empty,   // a file of 0 bytes, when asked to find one: nothing reported, File null
  Failed,  // reported through the error channel
};

// Opens full (shown in reports as shown) with the format's driver and mode
// (kModeRead, or a writing mode) under HoldIndex's lock (exclusive for a
// writing mode), owner the table or null. A missing file is reported as
// 2/kSubOpen naming shown.
TOpenOutcome OpenHeldIndex(TIndexFormat format, const std::string& full, const std::string& shown,
                           TTableFile* owner, uint8_t mode, TOpenedIndex& opened,
                           bool emptyFound = false);

// TagName of every tag of the file, in tag order.
std::vector<std::string> ListTags(const TIndexFile& file);

struct TTagDetails {
  std::string KeyExpr;    // empty when the tag has none
  std::string ForExpr;    // empty when the tag has none
  std::string KeyLength;  // decimal
};

// The details of the tag at position p; nullopt for p outside 0..TagCount-1.
std::optional<TTagDetails> TagDetails(const TIndexFile& file, int p);

// The tag of the file named name, letter case ignored; null when none is.
TIndexTag* FindTag(const TIndexFile& file, std::string_view name);

// The key type letter shown for the tag: N or F for numbers, D for dates,
// ? when the kind is unknown, else the tag's own letter (C when it has none).
char TypeLetter(const TIndexTag& tag, const TTableFile* table);

// True when the tag's logical order runs from high to low.
bool IsDescending(const TIndexTag& tag);

// Builds the tag's search path and goes to its first entry (its last with
// reverse) in the logical order; the record number, 0 for an empty tag.
// Step on with tag.Move(kMoveNext) (kMovePrior) and release the path with
// tag.Flush().
int32_t WalkStart(TIndexTag& tag, bool reverse = false);

// What a decoded key is shown as.
enum class TShownAs {
  Text,    // Text is UTF-8 through the code page
  Number,  // Text is the decimal number, Number its value
  Date,    // Text is YYYY-MM-DD ("" for an empty date), Number the Julian day (0 when empty)
  Bytes,   // not printable as text: Text holds upper-case hexadecimal digits
};

struct TDecodedKey {
  TShownAs As = TShownAs::Text;
  std::string Text;
  double Number = 0;
};

// The key (engine form, as in CurKey) of a tag of the given kind as every
// caller shows it: a number or date of the format as such, else its text
// through the code page, else its bytes in hexadecimal. out keeps its
// storage from key to key.
void DecodeKeyInto(const TKeyDisplay& display, TKeyKind kind, std::string_view key, int codepage,
                   TDecodedKey& out);
TDecodedKey DecodeKey(const TKeyDisplay& display, TKeyKind kind, std::string_view key,
                      int codepage);

}  // namespace keyscope
