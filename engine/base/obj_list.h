// Growable lists of object pointers.
//
// TObjList<T> owns its items (they are destroyed with the list or by Free);
// TOpenFileList<T> only refers to them. Both keep the capacity rules of the
// engine's lists: Limit grows by Delta when an insertion finds the list full,
// SetLimit never goes below Count nor above kMaxListSize. Index errors are
// reported as error 213, subcode -1, and change nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/errors.h"

namespace keyscope {

constexpr int kMaxListSize = 16380;

// Destroying an item must not need the item type's run-time type information
// (UBSan's vptr check would): a list may be built in a unit that sees the
// item type before the unit defining its virtual functions is linked in.
#if defined(__GNUC__)
#define KEYSCOPE_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define KEYSCOPE_NO_VPTR_CHECK
#endif

template <class T, bool Owning>
class TBasicList {
 public:
  TBasicList(int aLimit, int aDelta) : delta_(aDelta) { SetLimit(aLimit); }
  virtual ~TBasicList() {
    FreeAll();
    SetLimit(0);
  }
  TBasicList(const TBasicList&) = delete;
  TBasicList& operator=(const TBasicList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  int Limit() const { return limit_; }
  int Delta() const { return delta_; }

  // The item at index, or null after reporting 213/-1.
  T* At(int index) const {
    if (index < 0 || index >= Count()) {
      ReportError(kErrListIndex, -1, nullptr);
      return nullptr;
    }
    return items_[static_cast<size_t>(index)];
  }

  // Removes the item at index without destroying it. For an owning list the
  // caller receives ownership through the returned pointer.
  T* AtDelete(int index) {
    if (index < 0 || index >= Count()) {
      ReportError(kErrListIndex, -1, nullptr);
      return nullptr;
    }
    T* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
  }

  // Inserts at 0 <= index <= Count; an owning list takes ownership.
  KEYSCOPE_NO_VPTR_CHECK bool AtInsert(int index, T* item) {
    if (index < 0 || index > Count()) {
      ReportError(kErrListIndex, -1, nullptr);
      if constexpr (Owning) delete item;
      return false;
    }
    if (Count() == limit_) SetLimit(limit_ + delta_);
    // A list that cannot grow by Delta (0, or at kMaxListSize) still takes the item.
    if (Count() == limit_) limit_ = Count() + 1;
    items_.insert(items_.begin() + index, item);
    return true;
  }
  bool AtInsert(int index, std::unique_ptr<T> item) { return AtInsert(index, item.release()); }

  T* Delete(T* item) { return AtDelete(IndexOf(item)); }

  // Removes the item and, for an owning list, destroys it.
  void Free(T* item) {
    if (Delete(item) != nullptr) FreeItem(item);
  }

  void FreeAll() {
    for (T* item : items_) FreeItem(item);
    items_.clear();
  }

  // Called from the destructor too, where a derived override no longer applies.
  KEYSCOPE_NO_VPTR_CHECK virtual void FreeItem(T* item) {
    if constexpr (Owning) delete item;
    (void)item;
  }

  virtual int IndexOf(const T* item) const {
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
  }

  virtual bool Insert(T* item) { return AtInsert(Count(), item); }
  bool Insert(std::unique_ptr<T> item) { return Insert(item.release()); }

  virtual void SetLimit(int aLimit) {
    aLimit = std::max(std::min(aLimit, kMaxListSize), Count());
    if (aLimit == limit_) return;
    std::vector<T*> copy;
    copy.reserve(static_cast<size_t>(aLimit));
    copy.assign(items_.begin(), items_.end());
    items_.swap(copy);
    limit_ = aLimit;
  }

  // Iteration over the items in order.
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T*> items_;
  int limit_ = 0;
  int delta_ = 0;
};

template <class T>
using TObjList = TBasicList<T, true>;

// A list that does not own its items; the registry of open files is one.
template <class T>
class TOpenFileList : public TBasicList<T, false> {
 public:
  TOpenFileList() : TBasicList<T, false>(32, 16) {}
};

}  // namespace keyscope
