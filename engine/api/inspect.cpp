/*
 * Opens index files under the lock policy and turns their tags and keys into the form that callers
 * show. An open first takes a handle through HoldIndex, which stays with the caller, and then
 * builds the file object through the format's driver. Key decoding lets ShowKeyInto produce the
 * text and then sorts the result into bytes, number, date or plain text.
 */
#include "engine/api/inspect.h"

#include <charconv>

#include "engine/base/ascii.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/expr/dates.h"

namespace keyscope {

bool HoldIndex(const std::string& full, bool exclusive, std::unique_ptr<TDiskFile>& lock) {
  if (!FileExists(full)) return true;
  lock = std::make_unique<TDiskFile>(full, exclusive ? kModeExclusiveWrite : kModeRead);
  // When the open fails, lock still holds the unopened object, so callers must go by the result
  // and not by the pointer.
  return lock->Open();
}

TBuildHold HoldBuildIndex(const std::string& full, const std::string& tableFull,
                          std::unique_ptr<TDiskFile>& lock) {
  const FileInfo index = Env().Examine(full), table = Env().Examine(tableFull);
  // Device and inode identify the file itself, so another spelling of the path or a hard link
  // matches too. Both files must exist before their identities mean anything.
  if (index.Kind != FileKind::Missing && table.Kind != FileKind::Missing &&
      index.Device == table.Device && index.Inode == table.Inode)
    return TBuildHold::SameFile;
  return HoldIndex(full, true, lock) ? TBuildHold::Held : TBuildHold::Failed;
}

std::string SameFileText(const std::string& indexShown, const std::string& tableShown) {
  return indexShown + ": names the same file as the table " + tableShown;
}

std::unique_ptr<TDbfTable> OpenBuildTable(const std::string& tableFull, bool replacing) {
  return TDbfTable::Init(tableFull, replacing ? kModeExclusiveRead : kModeRead);
}

TOpenOutcome OpenHeldIndex(TIndexFormat format, const std::string& full, const std::string& shown,
                           TTableFile* owner, uint8_t mode, TOpenedIndex& opened, bool emptyFound) {
  opened.Format = format;
  // Every mode but these two counts as exclusive.
  const bool exclusive = mode != kModeRead && mode != kModeSharedReadWrite;
  if (!HoldIndex(full, exclusive, opened.Lock)) return TOpenOutcome::Failed;
  // Lock is null for a missing file, which goes on to the driver and is reported below.
  if (emptyFound && opened.Lock != nullptr && opened.Lock->FileSize() == 0) {
    opened.Empty = true;
    return TOpenOutcome::Empty;
  }
  opened.File = OpenIndex(format, full, owner, mode);
  if (opened.File == nullptr) {
    // The constructor fails without a report for a missing file.
    ReportError(dos::kFileNotFound, kSubOpen, shown);
    return TOpenOutcome::Failed;
  }
  return TOpenOutcome::Opened;
}

std::vector<std::string> ListTags(const TIndexFile& file) {
  std::vector<std::string> names;
  // Positions without a tag are left out, so an index into the result is a tag position only when
  // TagAt gives a tag for each.
  for (int i = 0; i < file.TagCount(); ++i)
    if (TIndexTag* tag = file.TagAt(i)) names.push_back(tag->TagName);
  return names;
}

std::optional<TTagDetails> TagDetails(const TIndexFile& file, int p) {
  TIndexTag* tag = file.TagAt(p);
  if (tag == nullptr) return std::nullopt;
  return TTagDetails{tag->KeyExpr, tag->ForExpr, std::to_string(tag->KeyLength)};
}

TIndexTag* FindTag(const TIndexFile& file, std::string_view name) {
  const std::string wanted = AsciiUpper(name);
  for (int i = 0; i < file.TagCount(); ++i)
    if (TIndexTag* tag = file.TagAt(i); tag && AsciiUpper(tag->TagName) == wanted) return tag;
  return nullptr;
}

char TypeLetter(const TIndexTag& tag, const TTableFile* table) {
  switch (KindOf(tag, table)) {
    case TKeyKind::Number:
      return tag.KeyType == 'F' ? 'F' : 'N';
    case TKeyKind::Date:
      return 'D';
    case TKeyKind::Unknown:
      return '?';
    case TKeyKind::Text:
      break;
  }
  return tag.KeyType ? tag.KeyType : 'C';
}

bool IsDescending(const TIndexTag& tag) {
  // One of the three flags is enough; they are not weighed against each other.
  return !tag.Ascending || tag.Descending || tag.ReverseNav;
}

int32_t WalkStart(TIndexTag& tag, bool reverse) {
  tag.Reset(false);
  return tag.Move(reverse ? kMoveLast : kMoveFirst);
}

namespace {

// "YYYY-MM-DD" as a Julian day number; nullopt for any other text.
std::optional<int32_t> IsoDateJulian(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // For "2024-03-15" this reads 2024 at 0, 3 at 5 and 15 at 8. Four digits give at most 9999,
  // which fits uint16_t.
  const auto digits = [&text](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return static_cast<uint16_t>(v);
  };
  const uint16_t year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!IsValidDate(month, day, year)) return std::nullopt;
  return DateToJulian(month, day, year);
}

}  // namespace

void DecodeKeyInto(const TKeyDisplay& display, TKeyKind kind, std::string_view key, int codepage,
                   TDecodedKey& out) {
  TKeyView view;
  // The string is lent to the view and taken back after the call, which is how its storage is
  // reused.
  view.Text = std::move(out.Text);
  ShowKeyInto(display, kind, key, codepage, view);
  out.Text = std::move(view.Text);
  // Cleared for each key, as out may still hold the number of the key before.
  out.Number = 0;
  std::optional<int32_t> julian;
  if (view.Hex) {
    out.As = TShownAs::Bytes;
  } else if (kind == TKeyKind::Number && view.Number) {
    // The key's own value where the format gives one, else its text's.
    out.As = TShownAs::Number;
    // from_chars leaves Number at 0 when the text does not start with a number.
    if (!display.NumberValue(key, out.Number))
      std::from_chars(out.Text.data(), out.Text.data() + out.Text.size(), out.Number);
  } else if (kind == TKeyKind::Date && out.Text.empty()) {
    out.As = TShownAs::Date;
  } else if (kind == TKeyKind::Date && (julian = IsoDateJulian(out.Text))) {
    out.As = TShownAs::Date;
    out.Number = *julian;
  } else {
    // A date key whose text is no valid YYYY-MM-DD ends here too, as does a number key that the
    // view does not mark as a number.
    out.As = TShownAs::Text;
  }
}

TDecodedKey DecodeKey(const TKeyDisplay& display, TKeyKind kind, std::string_view key,
                      int codepage) {
  TDecodedKey out;
  DecodeKeyInto(display, kind, key, codepage, out);
  return out;
}

}  // namespace keyscope
