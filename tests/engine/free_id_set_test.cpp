#include "engine/free_id_set.h"

#include <gtest/gtest.h>

#include <set>

namespace vantor {
namespace {

TEST(FreeIdSet, HandsOutTheLowestFreeIdAcrossWordAndLevelBoundaries) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{8}, std::size_t{64}, std::size_t{65},
                                     std::size_t{1000}, std::size_t{4097}, std::size_t{10000}}) {
    SCOPED_TRACE(capacity);
    FreeIdSet ids(capacity);
    for (std::size_t expected = 0; expected < capacity; ++expected) {
      ASSERT_EQ(ids.First(), static_cast<int>(expected));
      ids.Erase(ids.First());
    }
    EXPECT_EQ(ids.First(), -1);
    const int last = static_cast<int>(capacity) - 1;
    ids.Insert(last);
    EXPECT_EQ(ids.First(), last);
    ids.Insert(last / 2);
    EXPECT_EQ(ids.First(), last / 2);
  }
}

TEST(FreeIdSet, MatchesAnOrderedSetUnderMixedChanges) {
  constexpr int kCapacity = 5000;
  FreeIdSet ids(kCapacity);
  std::set<int> reference;
  for (int id = 0; id < kCapacity; ++id) reference.insert(id);
  unsigned state = 12345;
  for (int step = 0; step < 20000; ++step) {
    state = state * 1664525u + 1013904223u;
    const int id = static_cast<int>((state >> 8) % kCapacity);
    if ((state >> 4) & 1) {
      ids.Erase(id);
      reference.erase(id);
    } else {
      ids.Insert(id);
      reference.insert(id);
    }
    ASSERT_EQ(ids.First(), reference.empty() ? -1 : *reference.begin());
    ASSERT_EQ(ids.IsFree(id), reference.count(id) == 1);
  }
}

TEST(FreeIdSet, IdsOutOfRangeAreNeitherFreeNorStored) {
  FreeIdSet ids(8);
  EXPECT_FALSE(ids.IsFree(-1));
  EXPECT_FALSE(ids.IsFree(8));
  ids.Erase(8);
  ids.Insert(-3);
  EXPECT_EQ(ids.First(), 0);
  FreeIdSet empty(0);
  EXPECT_EQ(empty.First(), -1);
  EXPECT_FALSE(empty.IsFree(0));
}

}  // namespace
}  // namespace vantor
