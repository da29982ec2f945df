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
constexpr std::uint64_t kTag = 1;
constexpr std::uint64_t kOtherTag = 2;

using Registry = vantor::HandleRegistry<Object, kTag, kSmallCapacity>;
using OtherRegistry = vantor::HandleRegistry<Object, kOtherTag, kSmallCapacity>;

TEST(HandleRegistryTest, OnlyLiveHandlesReachTheirObject) {
  Registry registry;
  Object first;
  Object second;
  const std::uint64_t a = registry.Register(&first);
  ASSERT_NE(0u, a);
  EXPECT_EQ(&first, registry.Acquire(a).get());
  EXPECT_FALSE(registry.Acquire(0));
  EXPECT_FALSE(registry.Acquire(a + 1)) << "a token that was never issued";
  EXPECT_EQ(&first, registry.Unregister(a).object);
  EXPECT_EQ(nullptr, registry.Unregister(a).object) << "a second removal";
  EXPECT_FALSE(registry.Acquire(a));
  // The freed slot is reused under a new generation: the old token still matches nothing.
  const std::uint64_t b = registry.Register(&second);
  EXPECT_NE(a, b);
  EXPECT_FALSE(registry.Acquire(a));
  EXPECT_EQ(&second, registry.Acquire(b).get());
}

TEST(HandleRegistryTest, FullRegistryRefusesNewHandles) {
  Registry registry;
  Object objects[kSmallCapacity + 1];
  for (std::size_t i = 0; i < kSmallCapacity; ++i) EXPECT_NE(0u, registry.Register(&objects[i]));
  EXPECT_EQ(0u, registry.Register(&objects[kSmallCapacity]));
}

// Two registries that have issued the same number of handles still never share a token, so a handle
// of one is unknown to the other and removing it there removes nothing.
TEST(HandleRegistryTest, RegistriesOfDifferentTagsNeverShareAToken) {
  Registry registry;
  OtherRegistry other;
  Object mine;
  Object theirs;
  const std::uint64_t a = registry.Register(&mine);
  const std::uint64_t b = other.Register(&theirs);
  EXPECT_NE(a, b);
  EXPECT_FALSE(registry.Acquire(b));
  EXPECT_FALSE(other.Acquire(a));
  EXPECT_EQ(nullptr, registry.Unregister(b).object);
  EXPECT_EQ(&theirs, other.Acquire(b).get());
  EXPECT_EQ(&mine, registry.Acquire(a).get());
}

// A thread inside a call on a handle (holding its lease, as a host function called back by the engine
// does) cannot remove that handle: it would wait for itself. It is refused and told why; other handles,
// and the same handle once the lease is gone, are removed as usual.
TEST(HandleRegistryTest, RemovalFromInsideOwnLeaseIsRefused) {
  Registry registry;
  Object held;
  Object free;
  const std::uint64_t a = registry.Register(&held);
  const std::uint64_t b = registry.Register(&free);
  {
    const auto lease = registry.Acquire(a);
    ASSERT_TRUE(lease);
    const auto refused = registry.Unregister(a);
    EXPECT_TRUE(refused.insideOwnCall);
    EXPECT_EQ(nullptr, refused.object);
    EXPECT_EQ(&held, registry.Acquire(a).get()) << "the refused handle stays live";
    const auto removed = registry.Unregister(b);
    EXPECT_FALSE(removed.insideOwnCall);
    EXPECT_EQ(&free, removed.object);
  }
  const auto removed = registry.Unregister(a);
  EXPECT_FALSE(removed.insideOwnCall);
  EXPECT_EQ(&held, removed.object);
}

// One thread uses handles while another removes and deletes their objects: a lease either sees a live
// object or nothing, and removal waits for the leases that are open.
TEST(HandleRegistryStressTest, RemovalNeverDeletesUnderALease) {
  Registry registry;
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
    std::unique_ptr<Object> removed(registry.Unregister(token).object);
    ASSERT_EQ(object.get(), removed.get());
    removed->alive.store(0);
    removed.release();
  }
  done.store(true);
  user.join();
  EXPECT_EQ(0, deadSeen.load());
}

}  // namespace
