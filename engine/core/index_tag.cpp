// The tag object's own parts: construction, release, the stored definition and
// the base conversion of date values into key text. The tree operations live
// in tag_navigation.cpp.

#include "engine/core/index_tag.h"

#include <charconv>
#include <cmath>

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/key_text.h"
#include "engine/core/page_cache.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

constexpr int kWideNumber = 40;  // wider than any number STR can show in full

}  // namespace

TIndexTag::TIndexTag(TIndexFile* file, std::string_view name, int32_t headerPos)
    : TagName(name), TagFile(file), HeaderPos(headerPos) {
  CurKey.reserve(256);
}

TIndexTag::~TIndexTag() {
  // A format that did not call Release leaves its path unsaved: its slots are
  // gone by now, so dirty nodes must not try to write themselves.
  for (TIndexNode* node = Root.get(); node; node = node->Child.get()) node->Dirty = false;
  Root.reset();
}

void TIndexTag::Release() {
  // A destructor has no one to tell; callers that care Flush first.
  ReleasePath();
}

bool TIndexTag::OpenHeader(int pages) {
  if (HeaderPos != -1) {
    if (ReadHeader()) return true;
    HeaderDirty = false;
    return false;
  }
  HeaderPos = TagFile->AllocPage();
  for (int i = 1; i < pages && HeaderPos != kNoPage; ++i) {
    if (TagFile->AllocPage() == kNoPage) HeaderPos = kNoPage;
  }
  HeaderDirty = HeaderPos != kNoPage;
  return HeaderDirty;
}

bool TIndexTag::ReleaseNode(TIndexNode& node) {
  return TagFile == nullptr || TagFile->FreePage(node.PageNo);
}

bool TIndexTag::Damaged(int16_t subCode) const {
  if (TagFile != nullptr) return TagFile->Damaged(subCode);
  ReportError(kErrDamagedIndex, subCode, nullptr);
  return false;
}

bool TIndexTag::NoteParent(int32_t page, int32_t parent, int16_t sharedSub) {
  const auto [it, added] = parents_.emplace(page, parent);
  return added || it->second == parent || Damaged(sharedSub);
}

bool TIndexTag::NoteSeekParent(int32_t page, uint32_t position, const uint8_t* bytes,
                               const TSeekFrame* parent, int16_t sharedSub) {
  if (parent == nullptr) return true;
  if (bytes == nullptr) return NoteParent(page, parent->Page, sharedSub);
  // The cache keeps the record with the page, so the seeks' pages need no
  // entry of their own; only a parent a walk noted is looked up.
  TPageParent& seen = TagFile->SeekCache.Parent(position);
  if (seen.Epoch == parentsEpoch_) return seen.Parent == parent->Page || Damaged(sharedSub);
  const auto noted = parents_.find(page);
  if (noted != parents_.end() && noted->second != parent->Page) return Damaged(sharedSub);
  seen = {parent->Page, parentsEpoch_};
  return true;
}

void TIndexTag::ForgetParents() {
  parents_.clear();
  ++parentsEpoch_;
}

void TIndexTag::StoreDefinition(std::string_view keyExpr, std::string_view forExpr, bool ascending,
                                bool unique) {
  KeyExpr = keyExpr;
  ForExpr = forExpr;
  Ascending = ascending;
  Unique = unique;
  HasFor = !ForExpr.empty();
}

int TIndexTag::OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) {
  (void)frame;
  (void)parent;
  rawSeekOff_ = true;
  return kSeekSlow;
}

std::unique_ptr<TSeekFrame> TIndexTag::NewSeekFrame() {
  return std::make_unique<TSeekFrame>();
}

TSeekEntry TIndexTag::SeekEntry(TSeekFrame& frame, int index) {
  (void)frame;
  (void)index;
  return {};
}

std::string TIndexTag::ValueText(const TExprValue& value) {
  // A number whatever its width: the stored forms keep its digits, not its
  // text. A value with more digits than its decimals show is written with
  // the shortest digits that read back as the same double; a negative zero
  // keeps its sign.
  if (value.Type == 'N') {
    int64_t scaled = 0;
    if (std::isfinite(value.Number) && !(value.Number == 0 && std::signbit(value.Number)) &&
        !expr::ExactDecimal(value.Number, value.Decimals, scaled)) {
      char text[64];
      const auto [end, ec] = std::to_chars(text, text + sizeof text, value.Number);
      if (ec == std::errc()) return std::string(text, end);
    }
    if (value.Number == 0 && std::signbit(value.Number)) return "-0";
    return TrimLeftStr(NumberToStr(value.Number, kWideNumber, value.Decimals));
  }
  std::string text = KeyText(value);
  return value.Type == 'D' ? DateToKey(text) : text;
}

const TKeyDisplay& TIndexTag::KeyDisplay() const {
  static const TKeyDisplay kEngineForms;
  return kEngineForms;
}

std::string TIndexTag::DateToKey(std::string_view s) {
  std::string text = TrimRightStr(TrimLeftStr(s));
  if (text.size() > 8) text.resize(8);
  int64_t value = 0;
  if (text.size() == 8) {
    value = DateTextToJulian(text);
    if (value < 0) value = 0;
  } else {
    // A day number; anything that is not a whole number counts as 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) value = 0;
  }
  if (value == 0) return std::string(8, ' ');
  std::string digits = std::to_string(value);
  if (digits.size() >= 8) return digits;
  return std::string(8 - digits.size(), ' ') + digits;
}

bool KeepsWritersTieOrder(const TIndexTag& tag) {
  // Where the format orders equal keys by record number, its own rule holds.
  if (tag.TagFile != nullptr && tag.TagFile->RecNoOrdered) return false;
  return !tag.Unique && tag.TreeUncheckable().empty();
}

int8_t WalkTieOrder(TIndexTag& tag) {
  const uint32_t reports = ReportCount;
  int64_t lowFirst = 0, highFirst = 0;
  std::string prev;
  int32_t prevRecNo = 0;
  tag.Reset(false);
  for (int32_t r = tag.Move(kMoveFirst); r != 0; r = tag.Move(kMoveNext)) {
    if (prevRecNo != 0 && tag.CurKey == prev) ++(r > prevRecNo ? lowFirst : highFirst);
    prev = tag.CurKey;
    prevRecNo = r;
  }
  (void)tag.Flush();  // a walk writes nothing
  if (ReportCount != reports) return 0;
  if (lowFirst > 0 && highFirst == 0) return 1;
  if (highFirst > 0 && lowFirst == 0) return -1;
  return 0;
}

void ReadTieOrder(TIndexTag& tag) {
  tag.TieOrder = 0;
  if (!KeepsWritersTieOrder(tag)) return;
  // Quietly: a tree that cannot be walked is rebuilt by the usual rule,
  // its damage being what the rebuild mends.
  TErrorHandler handler = std::move(ErrorHandler);
  const int16_t lastError = LastError;
  const uint32_t reports = ReportCount;
  ErrorHandler = [](int16_t, int16_t, const char*) {};
  tag.TieOrder = WalkTieOrder(tag);
  ErrorHandler = std::move(handler);
  LastError = lastError;
  ReportCount = reports;
}

bool CheckExpressions(TIndexTag& tag) {
  TTableFile* table = tag.TagFile != nullptr ? tag.TagFile->Owner : nullptr;
  if (table == nullptr) return true;
  const uint32_t reports = ReportCount;
  const bool onRecord = table->Move(kMoveFirst) != 0;
  // Compiled afresh, so that a text that failed before is reported again.
  auto check = [&](std::string_view text, bool condition) {
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return;
    std::string out;
    char type = 0;
    bool isVolatile = false;
    TExpression* compiled = nullptr;
    std::unique_ptr<TExpression> fresh;
    // The host's own evaluation is not checked.
    if (BindTagExpr(tag, tag.TagName, text, out, type, isVolatile, compiled, &fresh) !=
        TTagExprSource::Compiled)
      return;
    TExprValue value;
    if (!(onRecord ? compiled->Evaluate(value) : compiled->EvaluateBlank(value))) return;
    // A condition that is not logical admits no record: a wrong expression.
    if (condition && value.Type != 'L')
      ReportError(kErrExpression, kSubExpression, std::string(text));
  };
  check(tag.KeyExpr, false);
  check(tag.ForExpr, true);
  return ReportCount == reports;
}

}  // namespace keyscope
