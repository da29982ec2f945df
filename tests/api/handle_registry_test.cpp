#include "api/handle_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Object {
  std::atomic<int> alive{1};
};

constexpr std::size_t kSmallCapacity = 4;
constexpr int kStressRounds = 20000;

TEST(HandleRegistryTest, OnlyLiveHandlesReachTheirObject) {
  vantor::HandleRegistry<Object, kSmallCapacity> registry;
  Object first;
  Object second;
  const std::uint64_t a = registry.Register(&first);
  ASSERT_NE(0u, a);
  EXPECT_EQ(&first, registry.Acquire(a).get());
  EXPECT_FALSE(registry.Acquire(0));
  EXPECT_FALSE(registry.Acquire(a + 1)) << "a token that was never issued";
  EXPECT_EQ(&first, registry.Unregister(a));
  EXPECT_EQ(nullptr, registry.Unregister(a)) << "a second removal";
  EXPECT_FALSE(registry.Acquire(a));
  // The freed slot is reused under a new generation: the old token still matches nothing.
  const std::uint64_t b = registry.Register(&second);
  EXPECT_NE(a, b);
  EXPECT_FALSE(registry.Acquire(a));
  EXPECT_EQ(&second, registry.Acquire(b).get());
}

TEST(HandleRegistryTest, FullRegistryRefusesNewHandles) {
  vantor::HandleRegistry<Object, kSmallCapacity> registry;
  Object objects[kSmallCapacity + 1];
  for (std::size_t i = 0; i < kSmallCapacity; ++i) EXPECT_NE(0u, registry.Register(&objects[i]));
  EXPECT_EQ(0u, registry.Register(&objects[kSmallCapacity]));
}

// One thread uses handles while another removes and deletes their objects: a lease either sees a live
// object or nothing, and removal waits for the leases that are open.
TEST(HandleRegistryStressTest, RemovalNeverDeletesUnderALease) {
  vantor::HandleRegistry<Object, kSmallCapacity> registry;
  std::atomic<std::uint64_t> current{0};
  std::atomic<bool> done{false};
  std::atomic<int> deadSeen{0};
  std::thread user([&] {
    while (!done.load()) {
      auto lease = registry.Acquire(current.load());
      if (lease && lease->alive.load() != 1) deadSeen.fetch_add(1);
    }
  });
  for (int round = 0; round < kStressRounds; ++round) {
    auto object = std::make_unique<Object>();
    const std::uint64_t token = registry.Register(object.get());
    current.store(token);
    std::unique_ptr<Object> removed(registry.Unregister(token));
    ASSERT_EQ(object.get(), removed.get());
    removed->alive.store(0);
    removed.release();
  }
  done.store(true);
  user.join();
  EXPECT_EQ(0, deadSeen.load());
}

}  // namespace
