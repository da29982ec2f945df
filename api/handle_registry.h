#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "api/calling_thread_pointer.h"

namespace vantor {

// The live handles of one exported interface. A handle is an opaque token, never an address: it names
// a slot and that slot's generation, so a handle that was never issued, or whose object was destroyed,
// matches no slot and is refused without being dereferenced, even after the memory of the destroyed
// object has been reused. Every token also carries its registry's tag, so the registries of the two
// interfaces never issue the same token and a handle of one is refused by the other.
//
// Threads: Register and Unregister run on control threads (any number at once); Acquire runs on any
// thread, the audio thread included, and takes no lock and allocates nothing. Unregister waits for the
// leases of its handle that other threads still hold, so an object is never deleted under a call that is
// using it; a thread that holds a lease itself (a host function called back from inside a call on the
// handle) is refused instead of waiting for itself.
template <typename T, std::uint64_t kTag, std::size_t kCapacity = 4096>
class HandleRegistry {
 private:
  static constexpr std::uint64_t kFree = 0;
  static constexpr std::uint64_t kBusy = 1;  // generation 0 is never issued, so no token equals it
  static constexpr unsigned kIndexBits = 12;
  static constexpr unsigned kTagBits = 4;
  static constexpr unsigned kGenerationShift = kIndexBits + kTagBits;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  static constexpr std::uint64_t kTagMask = (std::uint64_t{1} << kTagBits) - 1;

  struct Slot {
    std::atomic<std::uint64_t> token{kFree};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint32_t> users{0};
    std::atomic<T*> object{nullptr};
  };
  static_assert(kCapacity <= kIndexMask + 1, "slot index must fit below the tag bits");
  static_assert(kTag != 0 && kTag <= kTagMask, "a tag is a non-zero value of the tag bits");

 public:
  // A call's hold on one handle. Leases live on the stack of the thread that took them and are chained
  // per thread, innermost first, so the thread can tell which handles it is inside of.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      SetInnermost(outer_);
      if (slot_ != nullptr) slot_->users.fetch_sub(1);
    }
    explicit operator bool() const { return object_ != nullptr; }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    T* get() const { return object_; }

   private:
    friend class HandleRegistry;
    // Constructed in place (a returned prvalue is never moved), so the chain holds its final address.
    Lease(Slot* slot, T* object) : slot_(slot), object_(object), outer_(Innermost()) { SetInnermost(this); }
    Slot* slot_;
    T* object_;
    Lease* outer_;
  };

  // What Unregister did with a handle.
  struct Removal {
    T* object = nullptr;         // the object handed back; null when nothing was removed
    bool insideOwnCall = false;  // refused: the calling thread is inside a call on this very handle
  };

  // Returns the new handle, or 0 when every slot is taken.
  std::uint64_t Register(T* object) {
    for (std::size_t index = 0; index < kCapacity; ++index) {
      Slot& slot = slots_[index];
      std::uint64_t expected = kFree;
      if (!slot.token.compare_exchange_strong(expected, kBusy)) continue;
      const std::uint64_t generation = slot.generation.fetch_add(1) + 1;
      slot.object.store(object);
      const std::uint64_t token = (generation << kGenerationShift) | (kTag << kIndexBits) | index;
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
  // hold a lease on it have returned; a handle that is not live gives nothing back. Only one of several
  // concurrent removals of the same handle wins.
  Removal Unregister(std::uint64_t token) {
    Slot* slot = Find(token);
    if (slot == nullptr) return {};
    if (HeldByCallingThread(slot)) return {nullptr, slot->token.load() == token};
    std::uint64_t expected = token;
    if (!slot->token.compare_exchange_strong(expected, kBusy)) return {};
    while (slot->users.load() != 0) std::this_thread::yield();
    T* object = slot->object.exchange(nullptr);
    slot->token.store(kFree);
    return {object, false};
  }

 private:
  Slot* Find(std::uint64_t token) {
    if ((token >> kGenerationShift) == 0 || ((token >> kIndexBits) & kTagMask) != kTag) return nullptr;
    const std::uint64_t index = token & kIndexMask;
    return index < kCapacity ? &slots_[index] : nullptr;
  }

  static bool HeldByCallingThread(const Slot* slot) {
    for (const Lease* lease = Innermost(); lease != nullptr; lease = lease->outer_) {
      if (lease->slot_ == slot) return true;
    }
    return false;
  }

  // The calling thread's innermost lease of this registry, null outside every call.
  static Lease* Innermost() { return static_cast<Lease*>(CallingThreadPointer<HandleRegistry>::Get()); }
  static void SetInnermost(Lease* lease) { CallingThreadPointer<HandleRegistry>::Set(lease); }

  std::array<Slot, kCapacity> slots_{};
};

}  // namespace vantor
