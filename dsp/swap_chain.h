#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vantor {

// A fixed-capacity ring of entries with a write position, a read position and a fill count. Positions
// are always kept in [0, capacity); a move by any signed amount wraps, however many times it passes
// the ends. Not thread-safe: one thread owns a ring.
template <typename T>
class RingIndex {
 public:
  // A capacity below 1 has no positions to wrap into and is refused with std::invalid_argument.
  RingIndex(std::int32_t capacity, const T& initial) : capacity_(capacity) {
    if (capacity < 1) throw std::invalid_argument("RingIndex capacity must be at least 1");
    storage_.assign(static_cast<std::size_t>(capacity), initial);
  }

  std::int32_t Capacity() const { return capacity_; }
  std::int32_t WritePosition() const { return writePosition_; }
  std::int32_t ReadPosition() const { return readPosition_; }
  std::int32_t FillCount() const { return fillCount_; }

  // Writes one entry at the write position and moves the write position on by one; the read position
  // stays and the fill count is not capped (history rings that are read back by Skip).
  void Push(const T& value) {
    storage_[static_cast<std::size_t>(writePosition_)] = value;
    AdvanceWrite(1);
  }
  void AdvanceWrite(std::int32_t k) {
    writePosition_ = Wrap(static_cast<std::int64_t>(writePosition_) + k);
    fillCount_ += k;
  }
  void Skip(std::int32_t k) {
    readPosition_ = Wrap(static_cast<std::int64_t>(readPosition_) + k);
    fillCount_ -= k;
  }

  // The entry at offset k from the read position; positions and fill count stay as they are.
  T& At(std::int64_t k) { return storage_[static_cast<std::size_t>(Wrap(readPosition_ + k))]; }
  const T& At(std::int64_t k) const { return storage_[static_cast<std::size_t>(Wrap(readPosition_ + k))]; }

  // Same result as adding or subtracting the capacity until the position lies in range, for any
  // amount, in constant time.
  std::int32_t Wrap(std::int64_t position) const {
    std::int64_t wrapped = position % capacity_;
    if (wrapped < 0) wrapped += capacity_;
    return static_cast<std::int32_t>(wrapped);
  }

 private:
  std::vector<T> storage_;
  std::int32_t capacity_;
  std::int32_t writePosition_ = 0;
  std::int32_t readPosition_ = 0;
  std::int32_t fillCount_ = 0;
};

// Hands the newest value of some kind from one producer thread to one consumer thread without a lock;
// a value that is not taken before the next one is published is lost. depth + 1 slots of
// objectsPerSlot objects each are built once from default-constructed T and only written in place.
// The producer's slot sits at the chain's position p, the consumer's slot at p - 1.
//
// The position and the ready flag live in one atomic word (position << 1 | ready). A take therefore
// lowers the flag and moves the position in one indivisible step, and the producer learns its slot from
// the same atomic operation that lowers the flag. While the flag is low the consumer cannot move the
// position, so the producer's slot can never be the slot the consumer has just taken, whatever the
// interleaving.
//
// Threads:
//   producer thread: BeginPublish, then GetWriteSlot / GetSlotAt(0) to fill the slot, then EndPublish.
//   consumer thread: AcquireNewest, GetReadSlot, GetSlotAt(-1). Several call sites on that one thread
//                    may each call AcquireNewest in a cycle; the first takes, the others read the same.
//   other reader threads (depth 2 or more): GetReadSlot, GetSlotAt(-1), never AcquireNewest. The slot a
//                    take gives up is written again only after the take after next, so such a reader must
//                    finish each read before then.
//   single thread (block rings, ready stays low): GetWriteSlot, Advance, GetReadSlot.
template <typename T>
class SwapChain {
 public:
  // depth 0 would make the producer's and the consumer's slot one and the same; it is refused with
  // std::invalid_argument, as is a negative number of objects.
  SwapChain(std::int32_t objectsPerSlot, std::uint32_t depth)
      : objectsPerSlot_(objectsPerSlot), slots_(SlotCount(depth), std::vector<T>()), depth_(depth) {
    if (objectsPerSlot < 0) throw std::invalid_argument("SwapChain needs a non-negative object count");
    for (std::int32_t i = 0; i < slots_.Capacity(); ++i) slots_.At(i).resize(static_cast<std::size_t>(objectsPerSlot));
  }
  SwapChain(const SwapChain&) = delete;
  SwapChain& operator=(const SwapChain&) = delete;

  // Takes the newest publication if one waits: true when the read slot now holds a new value.
  // Audio thread: no allocation, no lock, no wait.
  bool AcquireNewest() {
    const std::uint32_t position = Position();
    std::uint32_t expected = (position << 1) | kReadyBit;
    return state_.compare_exchange_strong(expected, NextPosition(position) << 1);
  }

  // Audio thread: no allocation, no lock, no wait.
  T* GetReadSlot() { return GetSlotAt(-1).data(); }
  // Audio thread: no allocation, no lock, no wait.
  T* GetWriteSlot() { return GetSlotAt(0).data(); }
  // The slot at offset from the position: 0 is the producer's, -1 the consumer's.
  // Audio thread: no allocation, no lock, no wait.
  std::vector<T>& GetSlotAt(std::int32_t offset) {
    return slots_.At(static_cast<std::int64_t>(Position()) + offset);
  }

  // Producer: lowers the flag, so no take can happen until EndPublish, and returns the producer's slot.
  T* BeginPublish() {
    const std::uint32_t before = state_.fetch_and(~kReadyBit);
    return slots_.At(static_cast<std::int64_t>(before >> 1)).data();
  }
  // Producer: everything written into the slot since BeginPublish becomes visible to the next take.
  void EndPublish() { state_.fetch_or(kReadyBit); }

  // Single-thread block rings: moves the position on by one slot and leaves the flag low.
  // Audio thread: no allocation, no lock, no wait.
  void Advance() { state_.exchange(NextPosition(Position()) << 1); }

  bool IsReady() const { return (state_.load() & kReadyBit) != 0; }
  std::int32_t ObjectsPerSlot() const { return objectsPerSlot_; }
  std::uint32_t Depth() const { return depth_; }

 private:
  static constexpr std::uint32_t kReadyBit = 1;

  static std::int32_t SlotCount(std::uint32_t depth) {
    if (depth == 0) throw std::invalid_argument("SwapChain depth must be at least 1");
    if (depth >= static_cast<std::uint32_t>(INT32_MAX)) throw std::invalid_argument("SwapChain depth too large");
    return static_cast<std::int32_t>(depth) + 1;
  }
  // Only the consumer changes the position, and the producer reads it while the flag is low, when nobody
  // can change it. A reader that never takes learns of a take only through this load: acquiring it makes
  // the producer's writes into the slot it finds visible (the take continues the producer's release).
  std::uint32_t Position() const { return state_.load(std::memory_order_acquire) >> 1; }
  std::uint32_t NextPosition(std::uint32_t position) const {
    return static_cast<std::uint32_t>(slots_.Wrap(static_cast<std::int64_t>(position) + 1));
  }

  std::int32_t objectsPerSlot_;
  RingIndex<std::vector<T>> slots_;
  std::atomic<std::uint32_t> state_{0};
  std::uint32_t depth_;
};

}  // namespace vantor
