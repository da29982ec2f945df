#include "engine/free_id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>

namespace vantor {
namespace {

// Fresh ids come lowest first; a freed id waits behind every id that was free before it, and of several
// freed ids the one freed first comes back first.
TEST(FreeIdSet, HandsOutTheLeastRecentlyFreedIdFirst) {
  for (const std::size_t capacity : {std::size_t{2}, std::size_t{3}, std::size_t{65}, std::size_t{1000}}) {
    SCOPED_TRACE(capacity);
    const int last = static_cast<int>(capacity) - 1;
    FreeIdSet ids(capacity);
    ASSERT_EQ(ids.First(), 0);
    ids.Erase(0);
    ids.Insert(0);  // freed at once: behind every fresh id
    for (int expected = 1; expected <= last; ++expected) {
      ASSERT_EQ(ids.First(), expected);
      ids.Erase(expected);
    }
    EXPECT_EQ(ids.First(), 0);
    ids.Erase(0);
    EXPECT_EQ(ids.First(), -1);
    ids.Insert(last);
    ids.Insert(last / 2);
    EXPECT_EQ(ids.First(), last);
    ids.Erase(last);
    EXPECT_EQ(ids.First(), last / 2);
  }
}

// An id taken from the middle of the queue leaves the others in their order; freeing an id that is
// already free keeps its place.
TEST(FreeIdSet, ErasingAndRefreeingKeepTheQueueOrder) {
  FreeIdSet ids(4);
  ids.Erase(1);
  ids.Insert(2);  // already free: stays second
  EXPECT_EQ(ids.First(), 0);
  ids.Erase(0);
  EXPECT_EQ(ids.First(), 2);
  ids.Erase(3);
  ids.Insert(1);
  ids.Erase(2);
  EXPECT_EQ(ids.First(), 1);
}

// Against a plain list kept in the same order: push back on free, remove wherever on take.
TEST(FreeIdSet, MatchesAQueueUnderMixedChanges) {
  constexpr int kCapacity = 5000;
  FreeIdSet ids(kCapacity);
  std::list<int> reference;
  for (int id = 0; id < kCapacity; ++id) reference.push_back(id);
  unsigned state = 12345;
  for (int step = 0; step < 20000; ++step) {
    state = state * 1664525u + 1013904223u;
    const int id = static_cast<int>((state >> 8) % kCapacity);
    const bool queued = std::find(reference.begin(), reference.end(), id) != reference.end();
    if ((state >> 4) & 1) {
      ids.Erase(id);
      reference.remove(id);
    } else {
      ids.Insert(id);
      if (!queued) reference.push_back(id);
    }
    ASSERT_EQ(ids.First(), reference.empty() ? -1 : reference.front());
    ASSERT_EQ(ids.IsFree(id), std::find(reference.begin(), reference.end(), id) != reference.end());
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
