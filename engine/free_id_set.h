#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor {

// The free ids 0 to capacity − 1 of an object bank, handed out lowest first. A tree of 64-bit words:
// the bottom level has one bit per id, each level above one bit per non-empty word below, so every
// operation touches one word per level (at most four levels for a 24-bit capacity).
//
// Threads:
//   Insert, Erase, First: one mutating thread at a time.
//   IsFree: any thread, the audio thread included, at the same time as a mutation.
class FreeIdSet {
 public:
  // Every id starts free.
  explicit FreeIdSet(std::size_t capacity);

  // The lowest free id, or -1 when none is free.
  int First() const;
  // Ids outside 0 to capacity − 1 are ignored.
  void Insert(int id);
  void Erase(int id);
  // False for ids outside 0 to capacity − 1.
  // Audio thread: no allocation, no lock, no wait.
  bool IsFree(int id) const;

  std::size_t Capacity() const { return capacity_; }

 private:
  bool InRange(int id) const { return id >= 0 && static_cast<std::size_t>(id) < capacity_; }
  void SetSummaryBits(std::size_t word);
  void ClearSummaryBits(std::size_t word);

  std::size_t capacity_;
  // One bit per id; atomic because readers test it while the mutating thread changes it.
  std::unique_ptr<std::atomic<std::uint64_t>[]> ids_;
  // summaries_[0] summarises the id words, summaries_[k] the words of summaries_[k − 1]; the last
  // level is one word. Only the mutating thread reads them.
  std::vector<std::vector<std::uint64_t>> summaries_;
};

}  // namespace vantor
