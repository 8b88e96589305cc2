// The order a tag must keep, worked out beside it: entries (key, record
// number, and whatever a test keeps with them) in the order of a comparison
// the test chooses, equal keys in record-number order, in insertion order or
// with the newest first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope::testing {

enum class EqualKeys {
  kByRecNo,     // in record-number order
  kInsertion,   // after the equal ones already there
  kNewestFirst  // before the equal ones already there
};

struct NoData {
  bool operator==(const NoData&) const = default;
};

template <class Data = NoData>
class SortedModel {
 public:
  // Negative, 0 or positive as a sorts before, with or after b.
  using Order = std::function<int(std::string_view a, std::string_view b)>;

  struct Entry {
    std::string Key;
    int32_t RecNo = 0;
    Data Extra{};
    bool operator==(const Entry&) const = default;
  };

  // Bytewise, as std::string compares.
  static int Bytewise(std::string_view a, std::string_view b) { return a.compare(b); }

  explicit SortedModel(EqualKeys equal, Order compare = Bytewise)
      : equal_(equal), compare_(std::move(compare)) {}

  void SetRules(EqualKeys equal, Order compare) {
    equal_ = equal;
    compare_ = std::move(compare);
  }

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  void Clear() { entries_.clear(); }
  // Entries already in order (a tree as it was read).
  void Append(std::string key, int32_t recNo, Data extra = {}) {
    entries_.push_back({std::move(key), recNo, std::move(extra)});
  }

  int Compare(std::string_view a, std::string_view b) const { return compare_(a, b); }

  // The first entry not before key; Size() when there is none.
  size_t LowerBound(std::string_view key) const {
    size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (compare_(entries_[mid].Key, key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The first entry after key.
  size_t UpperBound(std::string_view key) const {
    size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (compare_(key, entries_[mid].Key) >= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  bool Contains(std::string_view key) const {
    const size_t i = LowerBound(key);
    return i < entries_.size() && compare_(entries_[i].Key, key) == 0;
  }

  // Where an entry of key and recNo goes.
  size_t InsertPosition(std::string_view key, int32_t recNo) const {
    switch (equal_) {
      case EqualKeys::kNewestFirst:
        return LowerBound(key);
      case EqualKeys::kInsertion:
        return UpperBound(key);
      case EqualKeys::kByRecNo:
        break;
    }
    size_t i = LowerBound(key);
    while (i < entries_.size() && compare_(entries_[i].Key, key) == 0 &&
           entries_[i].RecNo < recNo) {
      ++i;
    }
    return i;
  }

  size_t Insert(std::string key, int32_t recNo, Data extra = {}) {
    const size_t at = InsertPosition(key, recNo);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    Entry{std::move(key), recNo, std::move(extra)});
    return at;
  }

  // Removes the entry of key and recNo; false when there is none.
  bool Erase(std::string_view key, int32_t recNo) {
    for (size_t i = LowerBound(key); i < entries_.size() && compare_(entries_[i].Key, key) == 0;
         ++i) {
      if (entries_[i].RecNo == recNo) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }

 private:
  EqualKeys equal_;
  Order compare_;
  std::vector<Entry> entries_;
};

}  // namespace keyscope::testing
