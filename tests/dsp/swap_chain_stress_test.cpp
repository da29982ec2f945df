#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

}  // namespace
}  // namespace vantor
