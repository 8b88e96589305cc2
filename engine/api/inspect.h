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
#include "engine/base/dbf_table.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"

namespace keyscope {

// Open modes of the lock policy. Every file opens for shared use (the share
// mode the applications that have it open take beside it), except that
// writing an index file anew or replacing it first opens the index and its
// table for exclusive use.
inline constexpr uint8_t kModeRead = 0;                // read, shared use
inline constexpr uint8_t kModeSharedReadWrite = 0x42;  // read and write, deny none: shared use
inline constexpr uint8_t kModeExclusiveRead = 0x10;    // read, deny all: exclusive use
inline constexpr uint8_t kModeExclusiveWrite = 0x12;   // read and write, deny all: exclusive use

// The open of an index that a caller holds while it uses it, taken before
// anything of the file is read: shared use for reading (and for changes
// made in place under the lock scheme), exclusive use for writing the file
// anew or replacing it, refused (32/1117, in use by another program) while
// another program has it open, unless ExclusiveWaitSeconds lets it wait. A
// shared open behind another program's exclusive use (a rebuild) waits for
// the timed retry; a file that a rebuild renamed into place meanwhile is the
// one opened. The index file objects opened on the path share its handle.
// Nothing for a missing file (lock stays null); false after a report.
[[nodiscard]] bool HoldIndex(const std::string& full, bool exclusive,
                             std::unique_ptr<TDiskFile>& lock);

// The lock policy of writing an index file anew or replacing it. An index
// path that names the table's own file (the same name, a hard link) is
// refused, as writing the index would overwrite the table: SameFile,
// nothing opened or reported. Else an existing index is held for exclusive
// use (lock; null for a missing file): Failed after a report.
enum class TBuildHold { Held, SameFile, Failed };
[[nodiscard]] TBuildHold HoldBuildIndex(const std::string& full, const std::string& tableFull,
                                        std::unique_ptr<TDiskFile>& lock);

// The refusal of SameFile: "INDEX: names the same file as the table TABLE".
std::string SameFileText(const std::string& indexShown, const std::string& tableShown);

// The table of a build, opened after HoldBuildIndex: for exclusive use when
// an existing index is replaced (replacing), as that needs, else shared.
// Null after a report, or for a missing file (not reported).
std::unique_ptr<TDbfTable> OpenBuildTable(const std::string& tableFull, bool replacing);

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
// (kModeRead, or a writing mode) under HoldIndex's open (exclusive use for
// a writing mode other than kModeSharedReadWrite), owner the table or null. A missing file is
// reported as 2/kSubOpen naming shown.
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
