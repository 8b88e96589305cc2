// Checks of a tag's tree through its public operations against a sorted
// model, the same for every page format: inserts, walks both ways from both
// ends, and seeks with and without ExactMatch.
//
// The model (sorted_model.h) keeps every entry in stored order: keys as EncodeKey makes them,
// compared with CompareStr through KeyCompareTable (negated for a Descending
// tag); equal keys in record-number order when the file is RecNoOrdered,
// otherwise in insertion order (the newest first on a Descending tag).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "support/sorted_model.h"

namespace keyscope::testing {

// An entry of the model: the key in stored form and the record number.
using ModelEntry = SortedModel<>::Entry;

inline std::string Printable(std::string_view key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (c >= 0x21 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline void PrintTo(const ModelEntry& e, std::ostream* os) {
  *os << "{" << Printable(e.Key) << ", " << e.RecNo << "}";
}

class TreeHarness {
 public:
  explicit TreeHarness(TIndexTag& tag) : tag_(&tag) { SetRules(); }
  TreeHarness(const TreeHarness&) = delete;
  TreeHarness& operator=(const TreeHarness&) = delete;

  TIndexTag& Tag() const { return *tag_; }
  // The same tree through another tag object (the file opened again).
  void Rebind(TIndexTag& tag) {
    tag_ = &tag;
    SetRules();
  }
  const std::vector<ModelEntry>& Model() const { return model_.Entries(); }

  int Compare(std::string_view a, std::string_view b) const {
    const int r = CompareStr(a, b, KeyCompareTable);
    return tag_->Descending ? -r : r;
  }

  // Takes the entries the tag holds (a file written before) as the model.
  void Adopt() {
    std::vector<ModelEntry> walk;
    tag_->Reset(false);
    for (int32_t r = tag_->Move(kMoveFirst); r != 0; r = tag_->Move(kMoveNext)) {
      walk.push_back({tag_->CurKey, r});
    }
    if (tag_->ReverseNav) std::reverse(walk.begin(), walk.end());
    model_.Clear();
    for (ModelEntry& e : walk) model_.Append(std::move(e.Key), e.RecNo);
  }

  // Inserts through AddKey and the model; the tag must stand on the new entry.
  void Insert(std::string_view keyText, int32_t recNo, int32_t aux = 0) {
    const std::string key = tag_->EncodeKey(keyText);
    ASSERT_TRUE(tag_->AddKey(keyText, recNo, aux)) << Printable(key) << " " << recNo;
    model_.Insert(key, recNo);
    EXPECT_EQ(tag_->CurKey, key);
    EXPECT_EQ(tag_->CurRecNo, recNo);
  }

  // Removes the model entry after the tree lost it.
  void Forget(std::string_view key, int32_t recNo) {
    if (!model_.Erase(key, recNo)) {
      ADD_FAILURE() << "not in the model: " << Printable(key) << " " << recNo;
    }
  }

  // The model in logical order (reversed for a ReverseNav tag).
  std::vector<ModelEntry> Logical() const {
    std::vector<ModelEntry> out(model_.Entries());
    if (tag_->ReverseNav) std::reverse(out.begin(), out.end());
    return out;
  }

  // Both walks start from a fresh path.
  std::vector<ModelEntry> WalkForward() {
    std::vector<ModelEntry> out;
    tag_->Reset(false);
    for (int32_t r = tag_->Move(kMoveFirst); r != 0; r = tag_->Move(kMoveNext)) {
      out.push_back({tag_->CurKey, r});
      if (out.size() > model_.Size() + 1) break;
    }
    // An empty tree has no first key: Move(kMoveFirst) sets Bof alone.
    EXPECT_TRUE(out.empty() ? tag_->Bof && !tag_->Eof : tag_->Eof && !tag_->Bof);
    return out;
  }

  std::vector<ModelEntry> WalkBackward() {
    std::vector<ModelEntry> out;
    tag_->Reset(false);
    for (int32_t r = tag_->Move(kMoveLast); r != 0; r = tag_->Move(kMovePrior)) {
      out.push_back({tag_->CurKey, r});
      if (out.size() > model_.Size() + 1) break;
    }
    EXPECT_TRUE(out.empty() ? tag_->Eof && !tag_->Bof : tag_->Bof && !tag_->Eof);
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Walks both ways from both ends, and turns round at each end.
  void CheckWalks() {
    const std::vector<ModelEntry> logical = Logical();
    EXPECT_EQ(WalkForward(), logical);
    if (!logical.empty()) {
      // Off the end, then back: the last key again.
      EXPECT_EQ(tag_->Move(kMoveNext), 0);
      EXPECT_TRUE(tag_->Eof);
      EXPECT_EQ(tag_->Move(kMovePrior), logical.back().RecNo);
      EXPECT_EQ(tag_->CurKey, logical.back().Key);
    }
    EXPECT_EQ(WalkBackward(), logical);
    if (!logical.empty()) {
      EXPECT_EQ(tag_->Move(kMovePrior), 0);
      EXPECT_TRUE(tag_->Bof);
      EXPECT_EQ(tag_->Move(kMoveNext), logical.front().RecNo);
      EXPECT_EQ(tag_->CurKey, logical.front().Key);
    }
  }

  // Seeks every entry by key and record number, and every given probe by key
  // with and without ExactMatch.
  void CheckSeeks(const std::vector<std::string>& probes) {
    const bool saved = ExactMatch;
    for (const ModelEntry& e : model_.Entries()) {
      ExactMatch = true;
      EXPECT_EQ(tag_->Seek(e.Key, e.RecNo), e.RecNo) << Printable(e.Key);
      EXPECT_EQ(tag_->CurKey, e.Key);
    }
    for (bool exact : {true, false}) {
      ExactMatch = exact;
      for (const std::string& probe : probes) CheckSeek(tag_->EncodeKey(probe), exact);
    }
    ExactMatch = saved;
  }

  // One seek of key against the model.
  void CheckSeek(const std::string& key, bool exact) {
    SCOPED_TRACE("seek " + Printable(key) + (exact ? " exact" : " prefix"));
    const bool prefixes = !exact && tag_->KeyType == 'C';
    // The first entry not below key in stored order.
    const size_t i = model_.LowerBound(key);
    const int32_t got = tag_->Seek(key);
    if (i == model_.Size()) {
      EXPECT_EQ(got, 0);
      EXPECT_TRUE(tag_->Eof);
      return;
    }
    const std::string& found = model_[i].Key;
    const bool isPrefix = found.size() > key.size() && Compare(key, found) < 0 &&
                          CompareStr(key, found.substr(0, key.size()), KeyCompareTable) == 0;
    if (found == key || (prefixes && isPrefix)) {
      EXPECT_EQ(got, model_[i].RecNo);
      EXPECT_EQ(tag_->CurKey, found);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_FALSE(tag_->Eof);
      // The path stands on the next greater key.
      EXPECT_EQ(tag_->Move(kMoveCurrent), model_[i].RecNo);
      EXPECT_EQ(tag_->CurKey, found);
    }
  }

 private:
  // Equal keys: the newest first on a Descending tag, else in record-number
  // order where the file keeps them so, else in insertion order.
  void SetRules() {
    const EqualKeys equal = tag_->Descending              ? EqualKeys::kNewestFirst
                            : tag_->TagFile->RecNoOrdered ? EqualKeys::kByRecNo
                                                          : EqualKeys::kInsertion;
    model_.SetRules(equal,
                    [this](std::string_view a, std::string_view b) { return Compare(a, b); });
  }

  TIndexTag* tag_;
  SortedModel<> model_{EqualKeys::kInsertion};
};

}  // namespace keyscope::testing
