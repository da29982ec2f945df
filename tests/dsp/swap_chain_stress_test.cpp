#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "dsp/swap_chain.h"

namespace vantor {
namespace {

// A producer publishes every value of 1..kPublications, each as objectsPerSlot copies; the consumer
// takes whenever it can, and reads its slot twice with a pause in between. A slot the producer wrote
// while the consumer held it shows up as a mix of two values, or as a value that changed between the two
// reads; the thread-sanitizer build also reports it as a race.
constexpr std::uint64_t kPublications = 100000;
// The producer runs at most this many publications ahead of the value the consumer last saw, so that
// the run makes many thousand hand-overs instead of racing through before the consumer starts. The pacing
// uses relaxed atomics only, which order nothing: the slots' safety rests on the chain alone.
constexpr std::uint64_t kMaxLead = 4;

struct Shape {
  std::int32_t objectsPerSlot;
  std::uint32_t depth;
};

class SwapChainStress : public ::testing::TestWithParam<Shape> {};

void Produce(SwapChain<std::uint64_t>& chain, const std::atomic<std::uint64_t>& seen) {
  for (std::uint64_t value = 1; value <= kPublications; ++value) {
    while (value > seen.load(std::memory_order_relaxed) + kMaxLead) std::this_thread::yield();
    std::uint64_t* slot = chain.BeginPublish();
    for (std::int32_t i = 0; i < chain.ObjectsPerSlot(); ++i) slot[i] = value;
    chain.EndPublish();
  }
}

// Returns the first inconsistency seen, or an empty string.
std::string CheckWhole(const std::uint64_t* slot, std::int32_t count, std::uint64_t& value) {
  value = slot[0];
  for (std::int32_t i = 1; i < count; ++i) {
    if (slot[i] != value) return "mixed slot: " + std::to_string(value) + " and " + std::to_string(slot[i]);
  }
  return {};
}

TEST_P(SwapChainStress, EveryValueTheConsumerSeesIsWholeAndNewer) {
  SwapChain<std::uint64_t> chain(GetParam().objectsPerSlot, GetParam().depth);
  std::atomic<std::uint64_t> seen{0};
  std::thread producer(Produce, std::ref(chain), std::cref(seen));
  std::uint64_t previous = 0, takes = 0;
  std::string fault;
  while (previous < kPublications && fault.empty()) {
    const bool took = chain.AcquireNewest();
    std::uint64_t first = 0, second = 0;
    fault = CheckWhole(chain.GetReadSlot(), chain.ObjectsPerSlot(), first);
    std::this_thread::yield();
    if (fault.empty()) fault = CheckWhole(chain.GetReadSlot(), chain.ObjectsPerSlot(), second);
    if (fault.empty() && first != second) fault = "slot changed while held";
    if (fault.empty() && took && first <= previous) fault = "a take yielded an older value";
    if (fault.empty() && !took && first != previous) fault = "slot changed without a take";
    takes += took ? 1 : 0;
    previous = first;
    seen.store(previous, std::memory_order_relaxed);
  }
  seen.store(kPublications, std::memory_order_relaxed);  // releases the producer after an early fault
  producer.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(previous, kPublications);
  RecordProperty("takes", std::to_string(takes));
  EXPECT_GE(takes, kPublications / kMaxLead);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SwapChainStress,
                         ::testing::Values(Shape{16, 1}, Shape{16, 2}, Shape{1, 1}, Shape{64, 3}));

// A third thread reads the consumer's slot without ever taking (the fitted room, read by the audio thread
// while the update thread takes it over). A slot the consumer gives up is written again only after the
// take after next, so the reader must finish each read before then: the consumer takes again only once
// the reader has completed two reads since the previous take. That pacing orders the reader's reads
// before the producer's later writes; what the reader sees of the producer's writes must come from the
// chain's position alone, which the thread-sanitizer build checks.
class SwapChainReaderStress : public ::testing::TestWithParam<Shape> {};

struct PacedReader {
  std::atomic<std::uint64_t> readsDone{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::string fault;  // read after the reader has been joined

  void Run(SwapChain<std::uint64_t>& chain) {
    std::uint64_t previous = 0;
    while (!stop.load(std::memory_order_relaxed) && fault.empty()) {
      std::uint64_t value = 0;
      fault = CheckWhole(chain.GetReadSlot(), chain.ObjectsPerSlot(), value);
      if (fault.empty() && value < previous) fault = "the reader went back to an older value";
      previous = value;
      readsDone.fetch_add(1, std::memory_order_release);
    }
    failed.store(!fault.empty(), std::memory_order_relaxed);
  }
};

TEST_P(SwapChainReaderStress, AReaderThatNeverTakesSeesWholeValues) {
  SwapChain<std::uint64_t> chain(GetParam().objectsPerSlot, GetParam().depth);
  std::atomic<std::uint64_t> seen{0};
  PacedReader reader;
  std::thread producer(Produce, std::ref(chain), std::cref(seen));
  std::thread readerThread([&] { reader.Run(chain); });
  std::uint64_t previous = 0;
  std::string fault;
  while (previous < kPublications && fault.empty() && !reader.failed.load(std::memory_order_relaxed)) {
    if (!chain.AcquireNewest()) continue;
    const std::uint64_t readsAtTake = reader.readsDone.load(std::memory_order_acquire);
    fault = CheckWhole(chain.GetReadSlot(), chain.ObjectsPerSlot(), previous);
    seen.store(previous, std::memory_order_relaxed);
    while (reader.readsDone.load(std::memory_order_acquire) < readsAtTake + 2 &&
           !reader.failed.load(std::memory_order_relaxed)) {
      std::this_thread::yield();
    }
  }
  seen.store(kPublications, std::memory_order_relaxed);
  reader.stop.store(true, std::memory_order_relaxed);
  producer.join();
  readerThread.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(reader.fault, "");
  EXPECT_EQ(previous, kPublications);
}

// Depth 1 has no slot to spare for a third reader, so only deeper chains carry one.
INSTANTIATE_TEST_SUITE_P(Shapes, SwapChainReaderStress, ::testing::Values(Shape{16, 2}, Shape{64, 3}));

// The consumer may write into the slot it holds (the visibility flags: the update thread adds an entry
// for a source the worker has not seen yet). The producer reuses that slot only after the consumer has
// given it up, and clears it before refilling.
TEST(SwapChainStressMaps, ConsumerWritesIntoItsOwnSlotDoNotMeetTheProducer) {
  using Flags = std::map<std::int32_t, std::uint64_t>;
  constexpr std::int32_t kProducedEntries = 8;
  constexpr std::int32_t kConsumerEntry = kProducedEntries;
  SwapChain<Flags> chain(1, 1);
  std::atomic<std::uint64_t> seen{0};
  std::thread producer([&] {
    for (std::uint64_t value = 1; value <= kPublications; ++value) {
      while (value > seen.load(std::memory_order_relaxed) + kMaxLead) std::this_thread::yield();
      Flags& flags = *chain.BeginPublish();
      flags.clear();
      for (std::int32_t id = 0; id < kProducedEntries; ++id) flags[id] = value;
      chain.EndPublish();
    }
  });
  std::uint64_t previous = 0;
  std::string fault;
  while (previous < kPublications && fault.empty()) {
    chain.AcquireNewest();
    Flags& flags = *chain.GetReadSlot();
    if (flags.empty()) continue;  // nothing published yet
    const std::uint64_t value = flags.begin()->second;
    for (std::int32_t id = 0; id < kProducedEntries && fault.empty(); ++id) {
      if (flags.count(id) == 0 || flags[id] != value) fault = "mixed map at " + std::to_string(value);
    }
    flags.try_emplace(kConsumerEntry, 0);
    previous = value;
    seen.store(previous, std::memory_order_relaxed);
  }
  seen.store(kPublications, std::memory_order_relaxed);
  producer.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(previous, kPublications);
}

}  // namespace
}  // namespace vantor
