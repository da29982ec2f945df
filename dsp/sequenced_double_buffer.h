#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vantor {

// A small record (a pose, a few band values) passed from one writer thread to any number of readers
// without a lock. Two entries and an atomic index naming the current one: the writer fills the other
// entry and then exchanges the index. Each entry carries a sequence counter that is odd while the entry
// is being written; a reader copies the current entry and starts again when the counter moved during
// the copy, so it never returns a mixture of two records, even when two writes land while it copies.
// The words of an entry are atomics (release stores, acquire loads: plain moves on x86), so the copy is
// no data race either, and no fence is needed.
//
// Threads:
//   Write, Modify: one writer thread at a time; they never wait.
//   Read, Index: any thread, any number at once; a read retries only when a write overtook it.
template <typename T>
class SequencedDoubleBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "entries are copied word by word");
  static_assert(sizeof(T) % sizeof(std::uint32_t) == 0, "entries are whole 32-bit words");

 public:
  explicit SequencedDoubleBuffer(const T& initial = T{}) {
    for (Entry& entry : entries_) Store(entry, initial);
  }
  SequencedDoubleBuffer(const SequencedDoubleBuffer&) = delete;
  SequencedDoubleBuffer& operator=(const SequencedDoubleBuffer&) = delete;

  // Audio thread: no allocation, no lock, no wait.
  T Read() const {
    for (;;) {
      const int current = index_.load(std::memory_order_acquire);
      const Entry& entry = entries_[static_cast<std::size_t>(current)];
      const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
      if ((before & 1u) != 0) continue;
      // Acquire loads: a word that a later write stored carries that write's odd count with it, so the
      // second look at the counter cannot miss the overlap.
      std::array<std::uint32_t, kWords> words;
      for (std::size_t i = 0; i < kWords; ++i) words[i] = entry.words[i].load(std::memory_order_acquire);
      if (entry.sequence.load(std::memory_order_relaxed) != before) continue;
      // The entry may already hold the next record, complete but not yet published; returning it and then
      // the older record still published in the other entry would run time backwards. Only a record whose
      // publication this reader has seen is returned, so successive reads never go back.
      if (index_.load(std::memory_order_acquire) == current) return FromWords(words);
    }
  }

  // Publishes value as the current record.
  // Audio thread: no allocation, no lock, no wait.
  void Write(const T& value) {
    const int back = 1 - index_.load(std::memory_order_relaxed);
    Entry& entry = entries_[static_cast<std::size_t>(back)];
    const std::uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
    entry.sequence.store(sequence + 1, std::memory_order_relaxed);
    Store(entry, value);
    entry.sequence.store(sequence + 2, std::memory_order_release);
    index_.exchange(back);
  }

  // A partial update: the current record, changed by change(T&), published as the new one.
  // Audio thread: no allocation, no lock, no wait.
  template <typename Change>
  void Modify(Change&& change) {
    T value = Read();
    change(value);
    Write(value);
  }

  // The entry that is current: alternates 0, 1, 0, … with every write, starting at 0.
  int Index() const { return index_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kWords = sizeof(T) / sizeof(std::uint32_t);

  struct Entry {
    std::atomic<std::uint32_t> sequence{0};
    std::array<std::atomic<std::uint32_t>, kWords> words{};
  };

  static void Store(Entry& entry, const T& value) {
    std::array<std::uint32_t, kWords> words;
    std::memcpy(words.data(), &value, sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) entry.words[i].store(words[i], std::memory_order_release);
  }
  static T FromWords(const std::array<std::uint32_t, kWords>& words) {
    T value;
    std::memcpy(&value, words.data(), sizeof(T));
    return value;
  }

  std::array<Entry, 2> entries_;
  std::atomic<int> index_{0};
};

}  // namespace vantor
