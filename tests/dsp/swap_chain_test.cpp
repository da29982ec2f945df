/*
 * Checks the ring index and the swap chain on one thread, where positions, slot addresses and
 * values can be worked out by hand. A value goes from the slot BeginPublish hands out, through
 * EndPublish, to the slot GetReadSlot returns once AcquireNewest has reported true; Advance does
 * the whole hand-over in one call. Several tests compare addresses as well as contents, because
 * equal values alone would not show which slot a role holds. The last test repeats the steps under
 * a counter of heap calls and locks.
 */
#include "dsp/swap_chain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using IntMap = std::map<int, int>;

// Writes the first object of the slot and no other, so it suits chains built with one object per
// slot.
void Publish(SwapChain<int>& chain, int value) {
  *chain.BeginPublish() = value;
  chain.EndPublish();
}

TEST(RingIndex, HoldsCopiesOfTheInitialValue) {
  // The 5 shows that the slots copy the given value; with 0 alone, zero-filled storage would pass
  // too.
  for (int initial : {0, 5}) {
    RingIndex<std::int32_t> ring(3, initial);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ring.At(k), initial);
    EXPECT_EQ(ring.ReadPosition(), 0);
    EXPECT_EQ(ring.WritePosition(), 0);
    EXPECT_EQ(ring.FillCount(), 0);
  }
}

TEST(RingIndex, SkipWrapsBothWaysAndCountsTheFill) {
  RingIndex<int> ring(3, 0);
  ring.Skip(2);
  ring.Skip(2);  // 4 wraps to read position 1
  EXPECT_EQ(ring.ReadPosition(), 1);
  // The fill count does not wrap with the position: two skips of 2 leave it at -4.
  EXPECT_EQ(ring.FillCount(), -4);
  // 1 - 2 = -1 wraps up to position 2, and the fill count rises from -4 to -2.
  ring.Skip(-2);
  EXPECT_EQ(ring.ReadPosition(), 2);
  EXPECT_EQ(ring.FillCount(), -2);
}

TEST(RingIndex, PushWritesAtTheWritePositionAndOffsetsReadFromTheReadPosition) {
  RingIndex<int> ring(3, 0);
  for (int value : {10, 11, 12, 13}) ring.Push(value);  // the fourth overwrites the first
  EXPECT_EQ(ring.WritePosition(), 1);
  // The count is not capped at the ring's length of 3, so an overrun by one stays visible as 4.
  EXPECT_EQ(ring.FillCount(), 4);
  EXPECT_EQ(ring.At(0), 13);
  EXPECT_EQ(ring.At(1), 11);
  // One before read position 0 wraps to index 2, which holds 12.
  EXPECT_EQ(ring.At(-1), 12);
  EXPECT_EQ(ring.ReadPosition(), 0);  // offset access moves nothing
}

TEST(RingIndex, RefusesAnEmptyRing) {
  EXPECT_THROW(RingIndex<int>(0, 0), std::invalid_argument);
  EXPECT_THROW(RingIndex<int>(-3, 0), std::invalid_argument);
}

TEST(SwapChain, RefusesASingleSlotAndANegativeObjectCount) {
  // A depth of d gives d + 1 slots, so depth 0 would leave both roles on the same slot.
  EXPECT_THROW(SwapChain<int>(1, 0), std::invalid_argument);
  EXPECT_THROW(SwapChain<int>(-1, 1), std::invalid_argument);
}

TEST(SwapChain, ConsumerBeforeAnyPublicationReadsDefaultObjects) {
  SwapChain<IntMap> maps(1, 2);
  SwapChain<float> floats(16, 1);
  float* before = floats.GetReadSlot();
  EXPECT_FALSE(maps.AcquireNewest());
  EXPECT_FALSE(floats.AcquireNewest());
  EXPECT_TRUE(maps.GetReadSlot()->empty());
  EXPECT_EQ(floats.GetReadSlot(), before);  // nothing moved
  for (int i = 0; i < 16; ++i) EXPECT_EQ(floats.GetReadSlot()[i], 0.0f);
  EXPECT_EQ(floats.GetSlotAt(-1).size(), 16u);
}

TEST(SwapChain, ATakeYieldsOnlyTheNewestOfSeveralPublications) {
  SwapChain<int> chain(1, 2);
  for (int value : {1, 2, 3}) Publish(chain, value);
  EXPECT_TRUE(chain.AcquireNewest());
  EXPECT_EQ(*chain.GetReadSlot(), 3);
  // Nothing was published since the last take, so this one reports false and the consumer keeps 3.
  EXPECT_FALSE(chain.AcquireNewest());
  EXPECT_EQ(*chain.GetReadSlot(), 3);
}

// Which physical slot each role uses after each take, identified by address.
TEST(SwapChain, RolesMoveOneSlotPerTake) {
  struct Case {
    std::uint32_t depth;
    std::vector<int> writeSlotAfterTake;  // index of the producer's slot after take 1, 2, ...
  };
  // The producer's slot steps by one modulo depth + 1: three slots give 1, 2, 0, 1 and two slots
  // give 1, 0, 1, 0.
  const Case kCases[] = {{2, {1, 2, 0, 1}}, {1, {1, 0, 1, 0}}};
  for (const Case& c : kCases) {
    SwapChain<int> chain(1, c.depth);
    std::vector<const int*> slot;
    for (std::uint32_t i = 0; i <= c.depth; ++i) slot.push_back(chain.GetSlotAt(static_cast<int>(i)).data());
    for (std::size_t take = 0; take < c.writeSlotAfterTake.size(); ++take) {
      // Publish calls BeginPublish again; the address and value checks below hold only if both
      // calls hand out the same slot.
      const int* written = chain.BeginPublish();
      Publish(chain, static_cast<int>(take));
      ASSERT_TRUE(chain.AcquireNewest());
      EXPECT_EQ(chain.GetReadSlot(), written) << "depth " << c.depth;
      EXPECT_EQ(chain.GetWriteSlot(), slot[c.writeSlotAfterTake[take]]) << "depth " << c.depth << " take " << take;
      EXPECT_EQ(*chain.GetReadSlot(), static_cast<int>(take));
    }
  }
}

TEST(SwapChain, SlotOffsetsWrapModuloTheSlotCount) {
  SwapChain<int> chain(1, 2);  // three slots
  const int* slot0 = chain.GetSlotAt(0).data();
  const int* slot2 = chain.GetSlotAt(2).data();
  EXPECT_EQ(chain.GetSlotAt(-1).data(), slot2);
  EXPECT_EQ(chain.GetSlotAt(-4).data(), slot2);
  EXPECT_EQ(chain.GetSlotAt(3).data(), slot0);
  EXPECT_EQ(chain.GetSlotAt(3 * 1000 + 2).data(), slot2);
  EXPECT_EQ(chain.GetSlotAt(-3 * 1000).data(), slot0);
  // INT32_MIN % 3 is -2, so the expected slot is -2 + 3 = 1. The smallest int has no positive
  // counterpart, so a wrap that negated the offset would overflow here.
  EXPECT_EQ(chain.GetSlotAt(INT32_MIN).data(), chain.GetSlotAt(INT32_MIN % 3 + 3).data());
}

TEST(SwapChain, SingleThreadBlockRingAlternatesTwoBuffers) {
  constexpr int kBlock = 8;
  SwapChain<float> ring(kBlock, 1);
  float* first = ring.GetWriteSlot();
  for (int i = 0; i < kBlock; ++i) first[i] = static_cast<float>(i + 1);
  ring.Advance();
  EXPECT_EQ(ring.GetReadSlot(), first);
  EXPECT_NE(ring.GetWriteSlot(), first);
  for (int i = 0; i < kBlock; ++i) EXPECT_EQ(ring.GetReadSlot()[i], static_cast<float>(i + 1));
  // With two buffers the second Advance brings the first one back to the write side.
  ring.Advance();
  EXPECT_EQ(ring.GetWriteSlot(), first);
  EXPECT_FALSE(ring.IsReady());
}

// Producer and consumer steps interleaved at random on one thread: while the producer holds its slot the
// consumer's slot is a different one, and every take yields the newest completed publication.
TEST(SwapChain, AnyInterleavingOfStepsKeepsTheRolesApart) {
  for (std::uint32_t depth : {1u, 2u, 3u}) {
    SwapChain<int> chain(1, depth);
    // Seeding with the depth makes a failing step number reproducible.
    std::mt19937 rng(depth);
    bool writing = false;
    int* producerSlot = nullptr;
    int lastPublished = 0, nextValue = 1, consumerValue = 0;
    for (int step = 0; step < 5000; ++step) {
      switch (rng() % 3) {
        case 0:
          if (!writing) {
            producerSlot = chain.BeginPublish();
            *producerSlot = -1;  // a half-written value the consumer must never see
            writing = true;
          }
          break;
        case 1:
          if (writing) {
            *producerSlot = nextValue;
            lastPublished = nextValue++;
            chain.EndPublish();
            writing = false;
          }
          break;
        default:
          if (chain.AcquireNewest()) {
            // A take must fail while a publication is open, even if an earlier one was completed
            // and not taken: the producer may have reopened that same slot and put -1 in it.
            ASSERT_FALSE(writing);
            consumerValue = lastPublished;
          }
          ASSERT_EQ(*chain.GetReadSlot(), consumerValue) << "depth " << depth << " step " << step;
      }
      if (writing) {
        ASSERT_NE(producerSlot, chain.GetReadSlot());
      }
    }
  }
}

TEST(SwapChain, HandOverMakesNoHeapCallsAndTakesNoLock) {
  SwapChain<IntMap> chain(1, 2);
  SwapChain<float> ring(64, 1);
  IntMap* slot = chain.BeginPublish();
  (*slot)[1] = 1;  // the producer may allocate
  chain.EndPublish();
  // Counting starts after the map node has been allocated, so what is measured is the hand-over
  // and not the filling.
  testing::HeapCallCounter counter;
  EXPECT_TRUE(chain.AcquireNewest());
  EXPECT_EQ(chain.GetReadSlot()->size(), 1u);
  for (int cycle = 0; cycle < 4; ++cycle) {
    chain.AcquireNewest();
    chain.GetReadSlot();
    ring.GetWriteSlot()[0] = 1.0f;
    ring.Advance();
    chain.EndPublish();
    chain.BeginPublish();
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
