#include "engine/free_id_set.h"

#include <bit>

namespace vantor {

namespace {

constexpr std::size_t kBits = 64;

// At least one word, so an empty set still has a top word to look at.
std::size_t WordsFor(std::size_t bits) { return bits == 0 ? 1 : (bits + kBits - 1) / kBits; }
std::uint64_t BitOf(std::size_t index) { return std::uint64_t{1} << (index % kBits); }

// A word with its lowest `bits` bits set: the ids or children that exist.
std::uint64_t FullWord(std::size_t word, std::size_t bits) {
  const std::size_t used = bits - word * kBits;
  return used >= kBits ? ~std::uint64_t{0} : (std::uint64_t{1} << used) - 1;
}

}  // namespace

FreeIdSet::FreeIdSet(std::size_t capacity)
    : capacity_(capacity), ids_(new std::atomic<std::uint64_t>[WordsFor(capacity)]) {
  std::vector<std::uint64_t> below(WordsFor(capacity));
  for (std::size_t word = 0; word < below.size(); ++word) {
    below[word] = FullWord(word, capacity);
    ids_[word].store(below[word]);
  }
  // Summary levels up to a single word: a bit per word below that holds any free id.
  do {
    std::vector<std::uint64_t> level(WordsFor(below.size()), 0);
    for (std::size_t word = 0; word < below.size(); ++word) {
      if (below[word] != 0) level[word / kBits] |= BitOf(word);
    }
    summaries_.push_back(level);
    below = std::move(level);
  } while (below.size() > 1);
}

int FreeIdSet::First() const {
  if (summaries_.back()[0] == 0) return -1;
  std::size_t index = 0;
  for (auto level = summaries_.rbegin(); level != summaries_.rend(); ++level) {
    index = index * kBits + static_cast<std::size_t>(std::countr_zero((*level)[index]));
  }
  const std::uint64_t ids = ids_[index].load(std::memory_order_relaxed);
  return static_cast<int>(index * kBits + static_cast<std::size_t>(std::countr_zero(ids)));
}

void FreeIdSet::Insert(int id) {
  if (!InRange(id)) return;
  const auto index = static_cast<std::size_t>(id);
  ids_[index / kBits].fetch_or(BitOf(index));
  SetSummaryBits(index / kBits);
}

void FreeIdSet::Erase(int id) {
  if (!InRange(id)) return;
  const auto index = static_cast<std::size_t>(id);
  if ((ids_[index / kBits].fetch_and(~BitOf(index)) & ~BitOf(index)) == 0) ClearSummaryBits(index / kBits);
}

bool FreeIdSet::IsFree(int id) const {
  if (!InRange(id)) return false;
  const auto index = static_cast<std::size_t>(id);
  return (ids_[index / kBits].load() & BitOf(index)) != 0;
}

void FreeIdSet::SetSummaryBits(std::size_t word) {
  for (std::vector<std::uint64_t>& level : summaries_) {
    level[word / kBits] |= BitOf(word);
    word /= kBits;
  }
}

// Clears the bit of an emptied word, and upwards for every summary word that empties with it.
void FreeIdSet::ClearSummaryBits(std::size_t word) {
  for (std::vector<std::uint64_t>& level : summaries_) {
    std::uint64_t& summary = level[word / kBits];
    summary &= ~BitOf(word);
    if (summary != 0) return;
    word /= kBits;
  }
}

}  // namespace vantor
