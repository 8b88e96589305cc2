/*
 * Serves a view a sliding window of one tag's entries, one row per entry, read in batches as the
 * view asks for more. SetTag starts the window at one end of the tag, fetchMore extends it
 * downward and FetchBefore upward, and each trims the opposite end past kMaxRows. The flags
 * atStart_ and atEnd_ say whether a direction is exhausted; trimming an end clears its flag so the
 * dropped rows can be read again. Anchor and Locate rebuild the window around a given entry.
 */
#include "app/gui/key_model.h"

namespace keyscope {

TKeyModel::TKeyModel(QObject* parent) : QAbstractTableModel(parent) {}

void TKeyModel::SetTag(api::Tag* tag, bool reverse) {
  beginResetModel();
  tag_ = tag;
  reverse_ = reverse;
  rows_.clear();
  atStart_ = true;
  atEnd_ = tag == nullptr;
  endResetModel();
  if (tag_ != nullptr && !frozen_) fetchMore({});
}

std::optional<std::vector<api::Entry>> TKeyModel::Read(const api::Entry* from, bool down,
                                                       int count) {
  // Neither case touches the end flags, so fetching can resume once frozen_ clears; an engine
  // error goes through Fail instead.
  if (tag_ == nullptr || frozen_) return std::nullopt;
  // Down the rows is the tag's order, or backward through it with reverse.
  api::Result<std::vector<api::Entry>> got =
      tag_->Read(from, down == reverse_, static_cast<size_t>(count));
  if (!got) {
    Fail(got.GetError());
    return std::nullopt;
  }
  return std::move(got).Value();
}

// Marking both ends reached stops the view from repeating the failing read; rows already loaded
// stay.
void TKeyModel::Fail(const api::Error& error) {
  atStart_ = true;
  atEnd_ = true;
  if (OnError) OnError(error);
}

bool TKeyModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && !atEnd_ && !frozen_ && tag_ != nullptr;
}

void TKeyModel::fetchMore(const QModelIndex& parent) {
  if (parent.isValid() || atEnd_) return;
  std::optional<std::vector<api::Entry>> got =
      Read(rows_.empty() ? nullptr : &rows_.back(), true, kBatch);
  if (!got) return;
  // A short batch means the tag ran out. If it ends exactly on a batch boundary, the next read
  // comes back empty and sets the flag.
  if (got->size() < static_cast<size_t>(kBatch)) atEnd_ = true;
  if (!got->empty()) {
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(got->size()) - 1);
    for (api::Entry& e : *got) rows_.push_back(std::move(e));
    endInsertRows();
  }
  if (rows_.size() > static_cast<size_t>(kMaxRows)) {
    const int drop = static_cast<int>(rows_.size()) - kMaxRows;
    beginRemoveRows({}, 0, drop - 1);
    rows_.erase(rows_.begin(), rows_.begin() + drop);
    endRemoveRows();
    atStart_ = false;
    // Emitted after the removal is complete, since every remaining row has moved up by drop.
    emit RowsDroppedAtTop(drop);
  }
}

int TKeyModel::FetchBefore() {
  if (atStart_ || rows_.empty()) return 0;
  std::optional<std::vector<api::Entry>> got = Read(&rows_.front(), false, kBatch);
  if (!got) return 0;
  if (got->size() < static_cast<size_t>(kBatch)) atStart_ = true;
  const int n = static_cast<int>(got->size());
  if (n > 0) {
    beginInsertRows({}, 0, n - 1);
    // With 10 in front and 9, 8, 7 read, the rows become 7, 8, 9, 10.
    for (api::Entry& e : *got) rows_.push_front(std::move(e));  // nearest first
    endInsertRows();
  }
  if (rows_.size() > static_cast<size_t>(kMaxRows)) {
    const int keep = kMaxRows;
    beginRemoveRows({}, keep, static_cast<int>(rows_.size()) - 1);
    rows_.resize(static_cast<size_t>(keep));
    endRemoveRows();
    atEnd_ = false;
  }
  return n;
}

// Returns the entry's row, which equals the number of rows put before it. A failed read there sets
// atEnd_ too, so the second fetch is skipped.
int TKeyModel::Anchor(const api::Entry& entry) {
  beginResetModel();
  rows_.clear();
  rows_.push_back(entry);
  atStart_ = false;
  atEnd_ = false;
  endResetModel();
  // A few rows before it give the entry its place; the rest follow on demand.
  const int before = FetchBefore();
  if (canFetchMore({})) fetchMore({});
  return before;
}

// Compares the key as well as the record number, so the same record under another key doesn't
// match; -1 when not loaded.
int TKeyModel::RowOf(const api::Entry& entry) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].RecNo == entry.RecNo && rows_[i].Key == entry.Key) return static_cast<int>(i);
  return -1;
}

// Tries the loaded rows first, then scans the tag from its first displayed entry, which can take
// long on a big one. The window is replaced only when the record is found.
int TKeyModel::Locate(int32_t recNo) {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].RecNo == recNo) return static_cast<int>(i);
  if (tag_ == nullptr || frozen_) return -1;
  // Through the tag in large steps, holding nothing but the last entry read.
  std::optional<api::Entry> last;
  for (;;) {
    std::optional<std::vector<api::Entry>> got = Read(last ? &*last : nullptr, true, 4096);
    if (!got || got->empty()) return -1;
    for (const api::Entry& e : *got)
      if (e.RecNo == recNo) return Anchor(e);
    if (got->size() < 4096) return -1;
    // Copied because got is destroyed before the next read starts from it.
    last = got->back();
  }
}

QString TKeyModel::KeyText(const api::Entry& entry) {
  const QString text = QString::fromStdString(entry.Decoded.Text);
  return entry.Decoded.Kind == api::KeyKind::Bytes ? QStringLiteral("0x") + text : text;
}

int TKeyModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TKeyModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 2;
}

QVariant TKeyModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const api::Entry& e = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole)
    return index.column() == 0 ? QVariant(QString::number(e.RecNo)) : QVariant(KeyText(e));
  if (role == Qt::TextAlignmentRole && index.column() == 0)
    return QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
  return {};
}

QVariant TKeyModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return {};
  return section == 0 ? QStringLiteral("Record") : QStringLiteral("Key");
}

}  // namespace keyscope
