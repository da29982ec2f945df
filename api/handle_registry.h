#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace vantor {

// The live handles of one exported interface. A handle is an opaque token, never an address: it names
// a slot and that slot's generation, so a handle that was never issued, or whose object was destroyed,
// matches no slot and is refused without being dereferenced, even after the memory of the destroyed
// object has been reused.
//
// Threads: Register and Unregister run on control threads (any number at once); Acquire runs on any
// thread, the audio thread included, and takes no lock and allocates nothing. Unregister waits for the
// leases of its handle that are still open, so an object is never deleted under a call that is using it.
template <typename T, std::size_t kCapacity = 4096>
class HandleRegistry {
 private:
  static constexpr std::uint64_t kFree = 0;
  static constexpr std::uint64_t kBusy = 1;  // generation 0 is never issued, so no token equals it
  static constexpr unsigned kGenerationShift = 16;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kGenerationShift) - 1;

  struct Slot {
    std::atomic<std::uint64_t> token{kFree};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint32_t> users{0};
    std::atomic<T*> object{nullptr};
  };
  static_assert(kCapacity <= kIndexMask + 1, "slot index must fit below the generation bits");

 public:
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (slot_ != nullptr) slot_->users.fetch_sub(1);
    }
    explicit operator bool() const { return object_ != nullptr; }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    T* get() const { return object_; }

   private:
    friend class HandleRegistry;
    Lease(Slot* slot, T* object) : slot_(slot), object_(object) {}
    Slot* slot_;
    T* object_;
  };

  // Returns the new handle, or 0 when every slot is taken.
  std::uint64_t Register(T* object) {
    for (std::size_t index = 0; index < kCapacity; ++index) {
      Slot& slot = slots_[index];
      std::uint64_t expected = kFree;
      if (!slot.token.compare_exchange_strong(expected, kBusy)) continue;
      const std::uint64_t generation = slot.generation.fetch_add(1) + 1;
      slot.object.store(object);
      const std::uint64_t token = (generation << kGenerationShift) | index;
      slot.token.store(token);
      return token;
    }
    return 0;
  }

  // Audio thread: no allocation, no lock, no wait.
  Lease Acquire(std::uint64_t token) {
    Slot* slot = Find(token);
    if (slot == nullptr) return Lease(nullptr, nullptr);
    slot->users.fetch_add(1);
    if (slot->token.load() != token) {
      slot->users.fetch_sub(1);
      return Lease(nullptr, nullptr);
    }
    return Lease(slot, slot->object.load());
  }

  // Takes the handle out of the registry and hands its object back to the caller, once all calls that
  // hold a lease on it have returned; a handle that is not live answers null. Only one of several
  // concurrent removals of the same handle wins.
  T* Unregister(std::uint64_t token) {
    Slot* slot = Find(token);
    if (slot == nullptr) return nullptr;
    std::uint64_t expected = token;
    if (!slot->token.compare_exchange_strong(expected, kBusy)) return nullptr;
    while (slot->users.load() != 0) std::this_thread::yield();
    T* object = slot->object.exchange(nullptr);
    slot->token.store(kFree);
    return object;
  }

 private:
  Slot* Find(std::uint64_t token) {
    if ((token >> kGenerationShift) == 0) return nullptr;
    const std::uint64_t index = token & kIndexMask;
    return index < kCapacity ? &slots_[index] : nullptr;
  }

  std::array<Slot, kCapacity> slots_{};
};

}  // namespace vantor
