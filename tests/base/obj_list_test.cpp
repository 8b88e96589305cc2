// Object lists: capacity rules, index errors, ownership.
#include "engine/base/obj_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/base/errors.h"

namespace keyscope {
namespace {

struct Item {
  explicit Item(int v, std::vector<int>* destroyed = nullptr) : value(v), destroyed(destroyed) {}
  // Values are logged in order of destruction, which lets the tests check both who frees an item
  // and when. The vector must outlive the item.
  ~Item() {
    if (destroyed) destroyed->push_back(value);
  }
  int value;
  std::vector<int>* destroyed;
};

class ObjListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the fixture, which is destroyed after each test, so TearDown has to put
    // the default one back. It only records, so a reported index error returns to the list and the
    // test can check what the call gave back.
    ErrorHandler = [this](int16_t code, int16_t subCode, const char* name) {
      reports.push_back({code, subCode});
      EXPECT_EQ(name, nullptr);
    };
  }
  void TearDown() override { ErrorHandler = DefaultErrorHandler; }
  std::vector<std::pair<int16_t, int16_t>> reports;
  const std::pair<int16_t, int16_t> kIndexError{kErrListIndex, -1};
};

TEST_F(ObjListTest, GrowsByDeltaAndKeepsOrder) {
  TObjList<Item> list(8, 8);
  EXPECT_EQ(list.Limit(), 8);
  for (int i = 0; i < 9; ++i) list.Insert(std::make_unique<Item>(i));
  EXPECT_EQ(list.Count(), 9);
  // The ninth item finds all 8 places taken, and one step of 8 takes the limit to 16.
  EXPECT_EQ(list.Limit(), 16);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(list.At(i)->value, i);
  EXPECT_TRUE(reports.empty());
}

TEST_F(ObjListTest, SetLimitNeverBelowCountNorAboveMaximum) {
  TOpenFileList<Item> list;
  EXPECT_EQ(list.Limit(), 32);
  EXPECT_EQ(list.Delta(), 16);
  Item a(1), b(2), c(3);
  list.SetLimit(8);
  list.Insert(&a);
  list.Insert(&b);
  list.Insert(&c);
  // Asking for 0 with three items held gives 3: a limit can shrink to the count but never drops
  // items.
  list.SetLimit(0);
  EXPECT_EQ(list.Limit(), 3);
  list.SetLimit(100000);
  EXPECT_EQ(list.Limit(), kMaxListSize);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.At(2), &c);
}

TEST_F(ObjListTest, IndexErrorsReport213AndChangeNothing) {
  TOpenFileList<Item> list;
  Item a(1), b(2), absent(3);
  list.Insert(&a);
  EXPECT_TRUE(list.AtInsert(list.Count(), &b));  // appends
  EXPECT_FALSE(list.AtInsert(list.Count() + 1, &absent));
  EXPECT_FALSE(list.AtInsert(-1, &absent));
  EXPECT_EQ(list.At(2), nullptr);
  EXPECT_EQ(list.At(-1), nullptr);
  EXPECT_EQ(list.AtDelete(2), nullptr);
  EXPECT_EQ(list.Delete(&absent), nullptr);
  // Six calls fail: two inserts, two reads, one AtDelete and the Delete of an item not in the
  // list. With two items, reads accept 0 to 1 and inserts 0 to 2.
  EXPECT_EQ(reports, (std::vector<std::pair<int16_t, int16_t>>(6, kIndexError)));
  EXPECT_EQ(LastError, kErrListIndex);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.At(0), &a);
  EXPECT_EQ(list.At(1), &b);
}

TEST_F(ObjListTest, IndexOfFindsTheFirstOccurrence) {
  TOpenFileList<Item> list;
  Item a(1), b(2);
  list.Insert(&a);
  list.Insert(&b);
  list.Insert(&a);
  EXPECT_EQ(list.IndexOf(&a), 0);
  EXPECT_EQ(list.IndexOf(&b), 1);
  list.Delete(&a);  // removes the first occurrence only
  // The list was a, b, a; without its first entry it is b, a, so the remaining a sits at 1.
  EXPECT_EQ(list.IndexOf(&a), 1);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
}

TEST_F(ObjListTest, OwningListDestroysItsItems) {
  std::vector<int> destroyed;
  {
    TObjList<Item> list(2, 2);
    for (int i = 0; i < 4; ++i) list.Insert(new Item(i, &destroyed));
    list.Insert(static_cast<Item*>(nullptr));  // nil items are allowed and ignored when freed
    Item* kept = list.AtDelete(1);             // not freed: the caller has it now
    // Taking out item 1 moved the later ones down, leaving 0, 2, 3 and the null, so index 1 is now
    // item 2.
    list.Free(list.At(1));                     // item 2
    EXPECT_EQ(destroyed, (std::vector<int>{2}));
    delete kept;
    // The caller has given up the pointer even when the insert fails, so it must not delete the
    // item itself.
    list.AtInsert(5, new Item(9, &destroyed));  // out of range: the list disposes of it
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1, 9}));
    EXPECT_EQ(reports.size(), 1u);
  }
  // The list's destructor frees what is left from front to back: 0, then 3.
  EXPECT_EQ(destroyed, (std::vector<int>{2, 1, 9, 0, 3}));
}

TEST_F(ObjListTest, NonOwningListLeavesItemsAlone) {
  std::vector<int> destroyed;
  Item a(1, &destroyed);
  {
    TOpenFileList<Item> list;
    list.Insert(&a);
    list.Free(&a);
    list.Insert(&a);
    list.FreeAll();
    EXPECT_EQ(list.Count(), 0);
    // One item stays in so that the list's destructor is tested too, not just Free and FreeAll.
    list.Insert(&a);
  }
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(ObjListTest, AFullListWithoutDeltaStillTakesItems) {
  TOpenFileList<Item> list;
  list.SetLimit(0);
  TBasicList<Item, false> fixed(2, 0);
  Item a(1), b(2), c(3);
  fixed.Insert(&a);
  fixed.Insert(&b);
  // The list is full at 2 and has a delta of 0, yet the insert must succeed. How far the limit
  // grows is left open, hence the check for at least 3.
  fixed.Insert(&c);
  EXPECT_EQ(fixed.Count(), 3);
  EXPECT_GE(fixed.Limit(), 3);
  EXPECT_EQ(fixed.At(2), &c);
  fixed.SetLimit(0);
  EXPECT_EQ(fixed.Limit(), 3);
}

}  // namespace
}  // namespace keyscope
