/*
 * Keeps the free ids in a doubly linked list laid over two index arrays, with one bit per id
 * beside it. The bit answers membership without a walk, and the links let any id be taken out in
 * constant time. Ids join at the tail, so the longest free stay nearest the head.
 */
#include "engine/free_id_set.h"

namespace vantor {

namespace {

constexpr std::size_t kBits = 64;

// At least one word, so an empty set still has storage to point at.
std::size_t WordsFor(std::size_t bits) { return bits == 0 ? 1 : (bits + kBits - 1) / kBits; }
// Id 70 is bit 6 of word 1. The 64-bit one matters, as shifting a plain int that far is undefined.
std::uint64_t BitOf(std::size_t index) { return std::uint64_t{1} << (index % kBits); }

}  // namespace

FreeIdSet::FreeIdSet(std::size_t capacity)
    : capacity_(capacity),
      freeBits_(new std::atomic<std::uint64_t>[WordsFor(capacity)]),
      previous_(capacity),
      next_(capacity) {
  // Cleared before the first Insert, which reads these bits to turn away duplicates.
  for (std::size_t word = 0; word < WordsFor(capacity); ++word) freeBits_[word].store(0);
  for (std::size_t id = 0; id < capacity; ++id) Insert(static_cast<int>(id));
}

void FreeIdSet::Insert(int id) {
  // Linking an id twice would overwrite its neighbours and break the chain.
  if (!InRange(id) || IsFree(id)) return;
  const auto index = static_cast<std::size_t>(id);
  previous_[index] = tail_;
  next_[index] = -1;
  if (tail_ >= 0) {
    next_[static_cast<std::size_t>(tail_)] = id;
  } else {
    head_ = id;
  }
  tail_ = id;
  SetFreeBit(index, true);
}

void FreeIdSet::Erase(int id) {
  if (!IsFree(id)) return;
  const auto index = static_cast<std::size_t>(id);
  const int before = previous_[index];
  const int after = next_[index];
  // With 0, 1, 2 free, erasing 1 sets next_[0] to 2 and previous_[2] to 0; at either end, head_ or
  // tail_ moves instead.
  if (before >= 0) {
    next_[static_cast<std::size_t>(before)] = after;
  } else {
    head_ = after;
  }
  if (after >= 0) {
    previous_[static_cast<std::size_t>(after)] = before;
  } else {
    tail_ = before;
  }
  SetFreeBit(index, false);
}

bool FreeIdSet::IsFree(int id) const {
  if (!InRange(id)) return false;
  const auto index = static_cast<std::size_t>(id);
  return (freeBits_[index / kBits].load() & BitOf(index)) != 0;
}

void FreeIdSet::SetFreeBit(std::size_t id, bool free) {
  if (free) {
    freeBits_[id / kBits].fetch_or(BitOf(id));
  } else {
    freeBits_[id / kBits].fetch_and(~BitOf(id));
  }
}

}  // namespace vantor
