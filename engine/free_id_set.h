#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor {

// The free ids 0 to capacity − 1 of an object bank, handed out least recently freed first. At the start
// every id is free, queued in ascending order; a freed id joins the back of the queue, so it comes back
// only after every id that was free before it. A host's late call for a removed id therefore cannot
// reach the next object, and ids stay within the capacity.
//
// The queue is a doubly linked list threaded through two arrays of the capacity, so every operation is
// constant time and nothing allocates after construction.
//
// Threads:
//   Insert, Erase, First: one mutating thread at a time.
//   IsFree: any thread, the audio thread included, at the same time as a mutation.
class FreeIdSet {
 public:
  // Every id starts free.
  explicit FreeIdSet(std::size_t capacity);

  // The free id that has waited longest, or -1 when none is free.
  int First() const { return head_; }
  // Queues a used id at the back; ids outside 0 to capacity − 1, and free ids, are ignored.
  void Insert(int id);
  // Takes an id out of the queue wherever it stands; ids outside 0 to capacity − 1, and used ids, are
  // ignored.
  void Erase(int id);
  // False for ids outside 0 to capacity − 1.
  // Audio thread: no allocation, no lock, no wait.
  bool IsFree(int id) const;

  std::size_t Capacity() const { return capacity_; }

 private:
  bool InRange(int id) const { return id >= 0 && static_cast<std::size_t>(id) < capacity_; }
  void SetFreeBit(std::size_t id, bool free);

  std::size_t capacity_;
  // One bit per id; atomic because readers test it while the mutating thread changes it.
  std::unique_ptr<std::atomic<std::uint64_t>[]> freeBits_;
  // The queue of free ids: the neighbours of each queued id (-1 at either end). Mutating thread only.
  std::vector<int> previous_;
  std::vector<int> next_;
  int head_ = -1;
  int tail_ = -1;
};

}  // namespace vantor
