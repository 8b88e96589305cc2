// tags, keys and seek: the commands that read an index file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/opening.h"
#include "app/cli/output.h"
#include "app/cli/table_commands.h"
#include "app/output/key_listing.h"
#include "engine/api/inspect.h"
#include "engine/api/seek_values.h"
#include "engine/base/platform.h"
#include "engine/core/index_file.h"

namespace keyscope {

namespace {

// ---------------------------------------------------------------------------
// tags

std::string Padded(const std::string& s, size_t width) {
  // Widths count characters, not the bytes of their UTF-8 form.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return s + std::string(width > chars ? width - chars : 0, ' ');
}

size_t Chars(const std::string& s) {
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars;
}

void PrintTagsTable(const std::string& path, TIndexFormat format, const TIndexFile& file,
                    const TTableFile* table, int codepage) {
  int n = file.TagCount();
  Line(path + ": " + FormatName(format) + ", " + std::to_string(n) + (n == 1 ? " tag" : " tags"));
  if (n == 0) return;
  std::vector<std::vector<std::string>> rows = {
      {"Name", "Key", "For", "Length", "Type", "Unique", "Descending"}};
  // A column of collations where the format names them (CDX).
  bool collations = false;
  for (int i = 0; i < n; ++i)
    if (const TIndexTag* tag = file.TagAt(i); tag != nullptr && !tag->CollationLabel().empty())
      collations = true;
  if (collations) rows[0].push_back("Collation");
  for (int i = 0; i < n; ++i) {
    TIndexTag* tag = file.TagAt(i);
    if (tag == nullptr) continue;
    rows.push_back({AsText(tag->TagName, codepage), AsText(tag->KeyExpr, codepage),
                    AsText(tag->ForExpr, codepage), std::to_string(tag->KeyLength),
                    std::string(1, TypeLetter(*tag, table)), tag->Unique ? "yes" : "no",
                    IsDescending(*tag) ? "yes" : "no"});
    if (collations) rows.back().push_back(AsText(tag->CollationLabel(), 1252));
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], Chars(row[c]));
  for (const auto& row : rows) {
    std::string line = "  ";
    for (size_t c = 0; c < row.size(); ++c) {
      bool last = c + 1 == row.size();
      if (c == 3)  // the length right-aligned
        line += std::string(width[c] - Chars(row[c]), ' ') + row[c];
      else
        line += last ? row[c] : Padded(row[c], width[c]);
      if (!last) line += "  ";
    }
    Line(line);
  }
}

void PrintTagsJson(const std::string& path, TIndexFormat format, const TIndexFile& file,
                   const TTableFile* table, int codepage) {
  TJson doc = JsonDocument();
  doc["file"] = path;
  doc["format"] = FormatName(format);
  doc["tags"] = TJson::array();
  for (int i = 0; i < file.TagCount(); ++i) {
    TIndexTag* tag = file.TagAt(i);
    if (tag == nullptr) continue;
    doc["tags"].push_back({{"name", AsText(tag->TagName, codepage)},
                           {"key", AsText(tag->KeyExpr, codepage)},
                           {"for", AsText(tag->ForExpr, codepage)},
                           {"key_length", tag->KeyLength},
                           {"key_type", std::string(1, TypeLetter(*tag, table))},
                           {"unique", tag->Unique},
                           {"descending", IsDescending(*tag)}});
    // The collation's name where the format has them (CDX), else null.
    const std::string collation = tag->CollationLabel();
    doc["tags"].back()["collation"] =
        collation.empty() ? TJson(nullptr) : TJson(AsText(collation, 1252));
  }
  JsonLine(doc);
}

// tags over index files.
int CmdTagsOfFiles(const TArgs& args) {
  int status = kExitOk;
  if (!CodepageUsable(args, status)) return status;
  for (const std::string& path : args.Positional) {
    TTableHolder table;
    std::string tableShown;
    if (!OpenTable(args, path, table, tableShown, status)) return status;
    TOpened opened;
    if (!OpenIndexFile(path, table.get(), opened, status)) return status;
    int codepage = CodepageOf(args, opened.Format, status);
    if (status != kExitOk) return status;
    if (TFileReport* report = FileReport()) {
      report->Format = FormatName(opened.Format);
      report->Tags += opened.File->TagCount();
    }
    if (args.Has("--json"))
      PrintTagsJson(path, opened.Format, *opened.File, table.get(), codepage);
    else
      PrintTagsTable(path, opened.Format, *opened.File, table.get(), codepage);
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// seek

// A value as the user typed it, as the tag's seek text (see SeekTextOf);
// nullopt after a usage error (status set).
std::optional<std::string_view> SeekValue(std::string_view value, const TOpenedTag& open,
                                          std::string& key, int& status) {
  std::string error;
  std::optional<std::string_view> text =
      SeekTextOf({open.Tag, open.Kind, open.Codepage}, value, key, error);
  if (!text) status = UsageError("seek: " + error);
  return text;
}

// One answer of seek into the output.
void SeekAnswer(std::string_view value, int32_t recNo, bool json) {
  AppendSeekAnswer(value, recNo, json, HeldOutput());
  Stream();
}

// Seeks of values from standard input made under one index lock.
constexpr int kSeeksPerLock = 64;

// Lines of standard input, read in large blocks (as std::getline splits
// them: a last line without its newline still counts). Before it waits for
// more input, the answers so far go out: a program that writes a line and
// reads its answer gets it.
class TLineReader {
 public:
  // The next line, valid until the next call.
  bool Next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.data() + pos_;
      const void* newline = std::memchr(start, '\n', buffer_.size() - pos_);
      if (newline != nullptr) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
        line = std::string_view(start, length);
        pos_ += length + 1;
        return true;
      }
      if (end_) {
        if (pos_ == buffer_.size()) return false;
        line = std::string_view(start, buffer_.size() - pos_);
        pos_ = buffer_.size();
        return true;
      }
      buffer_.erase(0, pos_);
      pos_ = 0;
      const size_t kept = buffer_.size();
      buffer_.resize(kept + kBlock);
      StreamNow();
      const int32_t got = Env().ReadInput(buffer_.data() + kept, kBlock);
      buffer_.resize(kept + static_cast<size_t>(std::max(got, 0)));
      if (got <= 0) end_ = true;
      if (got < 0) failed_ = true;
    }
  }
  // A whole line is in hand: Next returns it without waiting for input.
  bool Buffered() const {
    return end_ ? pos_ < buffer_.size()
                : std::memchr(buffer_.data() + pos_, '\n', buffer_.size() - pos_) != nullptr;
  }
  // Reading standard input failed (what came before was read).
  bool Failed() const { return failed_; }

 private:
  static constexpr uint32_t kBlock = kMaxTransfer;
  std::string buffer_;
  size_t pos_ = 0;
  bool end_ = false;
  bool failed_ = false;
};

}  // namespace

int CmdTags(const TArgs& args) {
  if (NamesTablesOrFolders(args.Positional))
    return RunOverTables(args, {"tags", CmdTagsOfFiles, true, true});
  return CmdTagsOfFiles(args);
}

// ---------------------------------------------------------------------------
// keys

int CmdKeys(const TArgs& args) {
  const std::string& path = args.Positional[0];
  int status = kExitOk;
  TOpenedTag open;
  if (!OpenTag(args, path, open, status)) return status;
  TIndexTag* tag = open.Tag;
  const int codepage = open.Codepage;
  const bool json = args.Has("--json");
  StartStreaming();
  if (json) {
    // The document is written as the walk goes: its head, each entry, the end.
    TJson head = JsonDocument();
    head["tag"] = AsText(tag->TagName, codepage);
    std::string text = JsonText(head);
    text.pop_back();  // the closing brace
    Out(text + ",\"entries\":[");
  }
  const TKeyListing how{open.Kind, codepage, json, args.Has("--reverse")};
  ListKeys(
      *tag, how, HeldOutput(),
      [](std::string& out) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      },
      kStreamChunk);
  if (json) Line("]}");
  return kExitOk;
}

int CmdSeek(const TArgs& args) {
  const std::string& path = args.Positional[0];
  const std::string& value = args.Positional[1];
  int status = kExitOk;
  TOpenedTag open;
  if (!OpenTag(args, path, open, status)) return status;
  TIndexTag* tag = open.Tag;
  const bool json = args.Has("--json");
  std::string key;
  if (value != "-") {
    std::optional<std::string_view> text = SeekValue(value, open, key, status);
    if (!text) return status;
    int32_t recNo = tag->Seek(*text);
    (void)tag->Flush();  // a seek writes nothing
    if (json || recNo != 0) SeekAnswer(value, recNo, json);
    return recNo != 0 ? kExitOk : kExitFindings;
  }
  // Values from standard input, one a line; one line of output for each.
  // The values already read are sought under one read lock of the index, a
  // few dozen at a time: each seek then does not lock, read the change marks
  // and unlock on its own. The lock is never held while input is awaited.
  StartStreaming();
  bool missing = false;
  std::string_view line;
  TLineReader input;
  std::optional<TIndexLock> batch;
  int batchSeeks = 0;
  for (;;) {
    if (batch && (batchSeeks >= kSeeksPerLock || !input.Buffered())) {
      (void)batch->Release();  // a read lock: a failed release was reported
      batch.reset();
    }
    if (!input.Next(line)) break;
    if (!batch) {
      batch.emplace(tag->TagFile, false);
      batchSeeks = 0;
      if (!batch->Held()) batch.reset();  // reported; each seek tries again
    }
    ++batchSeeks;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<std::string_view> text = SeekValue(line, open, key, status);
    if (!text) {
      (void)tag->Flush();
      return status;
    }
    const int32_t recNo = tag->Seek(*text);
    if (recNo == 0) missing = true;
    SeekAnswer(line, recNo, json);
  }
  (void)tag->Flush();  // a seek writes nothing
  if (input.Failed()) return UsageError("seek: standard input could not be read");
  return missing ? kExitFindings : kExitOk;
}

}  // namespace keyscope
