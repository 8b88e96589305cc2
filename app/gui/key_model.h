// The keys of one tag as a list that reads only what is shown: a window of
// entries over the engine's walk, grown at its bottom as the view scrolls
// down (fetchMore) and at its top on request, and put anywhere in the tag by
// Anchor (a seek, a finding). Row order is the tag's order, or the reverse.
#pragma once

#include <QAbstractTableModel>
#include <deque>
#include <functional>
#include <optional>

#include "keyscope/keyscope.h"

namespace keyscope {

class TKeyModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kBatch = 256;      // entries read at a time
  static constexpr int kMaxRows = 20000;  // entries held; the far end goes first

  explicit TKeyModel(QObject* parent = nullptr);

  // Shows tag (null: nothing) from its first entry, or its last with reverse.
  void SetTag(api::Tag* tag, bool reverse);
  api::Tag* Tag() const { return tag_; }
  bool Reverse() const { return reverse_; }

  // While frozen nothing is read (the engine is busy on another thread).
  void Freeze(bool frozen) { frozen_ = frozen; }

  // Shows the tag from entry on, with some entries before it; its row.
  int Anchor(const api::Entry& entry);
  // Reads entries before the first row; the rows added (0 at the start).
  int FetchBefore();
  bool AtStart() const { return atStart_; }

  // The row of the entry (record number and key), or -1 when not held.
  int RowOf(const api::Entry& entry) const;
  // The row of the first entry for record recNo, searching the whole tag
  // when it is not held (the list is then anchored there); -1 when the tag
  // has no key for it.
  int Locate(int32_t recNo);
  const api::Entry& EntryAt(int row) const { return rows_[static_cast<size_t>(row)]; }

  // The text of a key as `keyscope keys` shows it.
  static QString KeyText(const api::Entry& entry);

  // Called with every error of a read; the list then stops reading.
  std::function<void(const api::Error&)> OnError;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 signals:
  // Rows were removed at the top to keep the window's size.
  void RowsDroppedAtTop(int count);

 private:
  std::optional<std::vector<api::Entry>> Read(const api::Entry* from, bool down, int count);
  void Fail(const api::Error& error);

  api::Tag* tag_ = nullptr;
  bool reverse_ = false;
  bool frozen_ = false;
  bool atStart_ = true;
  bool atEnd_ = true;
  std::deque<api::Entry> rows_;
};

}  // namespace keyscope
