/*
 * Checks how processing units choose between processing, bypass and doing nothing according to
 * their state, and which buffer addresses each kind accepts. Two small units write a fixed mark in
 * place of real processing, and buffers start with other values, so the output shows which path
 * Process took. Further tests switch the state from a second thread while blocks are processed,
 * and count heap calls.
 */
#include "dsp/audio_processing_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kBands = 4;
constexpr float kProcessedMark = 42.0f;
constexpr float kUntouched = -3.0f;

// Writes a mark into every output block so a test can tell processing from bypass.
class MarkingSplitter : public AudioProcessingUnitNonInPlace {
 public:
  MarkingSplitter() : AudioProcessingUnitNonInPlace(1, kBands, kBlock) {}
  // The input is ignored; all 4 × 8 = 32 output samples get the mark, so a partial write by the
  // bypass path cannot pass for processing.
  bool ProcessNonInPlace(const float*, float* out) override {
    for (std::size_t i = 0; i < kBands * kBlock; ++i) out[i] = kProcessedMark;
    ++calls;
    return true;
  }
  // Not atomic: in the threaded test the second thread calls only SetState, so the count stays
  // with the processing thread.
  int calls = 0;
};

class MarkingInPlace : public AudioProcessingUnitInPlace {
 public:
  MarkingInPlace() : AudioProcessingUnitInPlace(1, kBlock) {}
  bool ProcessInPlace(float* buffer) override {
    for (std::size_t i = 0; i < kBlock; ++i) buffer[i] = kProcessedMark;
    return true;
  }
};

// The input runs from 1 to 8, which never equals the mark 42 or the initial output -3, so a copied
// sample can be told from both.
struct Buffers {
  std::vector<float> in = std::vector<float>(kBlock, 0.0f);
  std::vector<float> out = std::vector<float>(kBands * kBlock, kUntouched);
  Buffers() {
    for (std::size_t i = 0; i < kBlock; ++i) in[i] = static_cast<float>(i + 1);
  }
};

TEST(AudioProcessingUnit, StartsActiveAndCopiesTheStateOnConstruction) {
  MarkingSplitter unit;
  EXPECT_EQ(unit.GetState(), kProcessingStateActive);
  // Bypass is set first because a new unit is active: a copy that began with the default would
  // otherwise look right.
  unit.SetState(kProcessingStateBypass);
  const MarkingSplitter copy(unit);
  EXPECT_EQ(copy.GetState(), kProcessingStateBypass);
}

TEST(AudioProcessingUnitNonInPlace, DispatchesOnTheState) {
  struct Case {
    std::int32_t state;
    bool processed;
    bool bypassed;
  };
  // States 0 and 7 are neither active nor bypass: Process still returns true, but leaves the
  // output as it was.
  const Case kCases[] = {{kProcessingStateActive, true, false},
                         {kProcessingStateBypass, false, true},
                         {0, false, false},
                         {7, false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state);
    MarkingSplitter unit;
    unit.SetState(c.state);
    Buffers b;
    EXPECT_TRUE(unit.Process(b.in.data(), b.out.data()));
    EXPECT_EQ(unit.calls, c.processed ? 1 : 0);
    for (std::size_t i = 0; i < kBands * kBlock; ++i) {
      float expected = kUntouched;
      if (c.processed) expected = kProcessedMark;
      if (c.bypassed && i < kBlock) expected = b.in[i];  // only band 0 receives the input
      ASSERT_EQ(b.out[i], expected) << i;
    }
  }
}

TEST(AudioProcessingUnitNonInPlace, SameAddressIsRefusedInEveryState) {
  for (std::int32_t state : {kProcessingStateActive, kProcessingStateBypass, 0}) {
    MarkingSplitter unit;
    unit.SetState(state);
    // Sized for all four bands, so a unit that processed despite the shared address would stay
    // within the buffer and fail the comparison below.
    std::vector<float> buffer(kBands * kBlock, kUntouched);
    EXPECT_FALSE(unit.Process(buffer.data(), buffer.data())) << state;
    EXPECT_EQ(buffer, std::vector<float>(kBands * kBlock, kUntouched)) << state;
  }
}

TEST(AudioProcessingUnitInPlace, ProcessesOnlyWhenActiveAndOnlyInPlace) {
  struct Case {
    std::int32_t state;
    float expected;
  };
  // Bypass and the unknown state 5 have the same effect in place: the samples already sit where
  // the output belongs.
  const Case kCases[] = {{kProcessingStateActive, kProcessedMark}, {kProcessingStateBypass, 1.0f}, {5, 1.0f}};
  for (const Case& c : kCases) {
    MarkingInPlace unit;
    unit.SetState(c.state);
    std::vector<float> buffer(kBlock, 1.0f), other(kBlock, kUntouched);
    // The refused call comes first, while both buffers hold their initial values, so any write
    // shows before the accepted call changes the buffer.
    EXPECT_FALSE(unit.Process(buffer.data(), other.data())) << c.state;
    EXPECT_EQ(buffer, std::vector<float>(kBlock, 1.0f));
    EXPECT_EQ(other, std::vector<float>(kBlock, kUntouched));
    EXPECT_TRUE(unit.Process(buffer.data(), buffer.data())) << c.state;
    EXPECT_EQ(buffer, std::vector<float>(kBlock, c.expected)) << c.state;
  }
}

TEST(AudioProcessingUnit, StateSwitchedFromAnotherThreadGivesWholeBlocks) {
  MarkingSplitter unit;
  std::atomic<bool> done{false};
  std::thread control([&] {
    // Even steps select bypass and odd ones active, until the processing loop has finished.
    for (int i = 0; !done.load(); ++i) unit.SetState(i % 2 == 0 ? kProcessingStateBypass : kProcessingStateActive);
  });
  Buffers b;
  for (int block = 0; block < 20000; ++block) {
    ASSERT_TRUE(unit.Process(b.in.data(), b.out.data()));
    // Either the whole block was processed or band 0 holds the input: never a mixture.
    const bool processed = b.out[0] == kProcessedMark;
    // Bands 1 to 3 are left out because bypass does not write them, so they may hold marks from an
    // earlier block.
    for (std::size_t i = 0; i < kBlock; ++i) ASSERT_EQ(b.out[i], processed ? kProcessedMark : b.in[i]);
  }
  // The flag must be set before the join, or the control loop would not end; the join must come
  // before unit and done leave scope, since the thread refers to both.
  done.store(true);
  control.join();
}

TEST(AudioProcessingUnit, WarmedUpProcessMakesNoHeapCall) {
  MarkingSplitter splitter;
  MarkingInPlace inPlace;
  Buffers b;
  testing::HeapCallCounter counter;
  for (std::int32_t state : {kProcessingStateActive, kProcessingStateBypass}) {
    splitter.SetState(state);
    inPlace.SetState(state);
    splitter.Process(b.in.data(), b.out.data());
    // The same pointer goes in twice because this unit refuses distinct buffers; it works on the
    // first 8 samples of the splitter's output.
    inPlace.Process(b.out.data(), b.out.data());
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
