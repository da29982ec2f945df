#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace vantor {

// A publication slot: one shared object handed from a publishing thread to any number of readers, none
// of which ever waits, locks or frees.
//
// The slot keeps a few cells of shared references and an atomic index naming the current cell. A
// publisher writes a cell that is neither current nor pinned and then moves the index to it; a reader
// pins the current cell (a per-cell count), checks that the cell is still current, copies its
// reference and unpins. So no reference is ever assigned while another thread copies it, and a
// publication is seen whole or not at all.
//
// References that leave their cell go to a retired list of the publishing side and are dropped there
// only once nobody else holds them, so a reader that lets its copy go never runs the destructor.
//
// Threads:
//   Acquire: any thread, any number at once.
//   Publish, ReleaseRetired, RetiredCount, Settled: one publishing thread at a time (callers serialise them,
//   for example by joining the previous publisher), never concurrently with the destructor. Publish
//   yields while readers pin every spare cell at once, so it is no audio-thread operation.
template <typename T>
class LockFreeThreadSafeObject {
 public:
  LockFreeThreadSafeObject() = default;
  LockFreeThreadSafeObject(const LockFreeThreadSafeObject&) = delete;
  LockFreeThreadSafeObject& operator=(const LockFreeThreadSafeObject&) = delete;

  // A copy of the current reference, empty when the slot holds nothing. Retries only when a
  // publication lands between its two reads of the index.
  //
  // The pin and the index reads here, and the index store, index read and pin test of the publisher,
  // must stay sequentially consistent: the publisher stores the index (its last publication) and then
  // reads a pin, the reader stores a pin and then reads the index (Dekker's handshake), which acquire
  // and release alone do not order. In the single total order, a publisher that finds a cell unpinned
  // made its last index store before the reader's pin, so the reader's second read sees that index
  // (not the cell: the publisher picks only non-current cells and is the only thread that moves the
  // index) or the later one that publishes the cell once it is written; the reader then retries, or
  // copies a whole reference.
  // Audio thread: no allocation, no lock, no wait.
  std::shared_ptr<T> Acquire() const {
    for (;;) {
      const int cell = current_.load();
      pins_[cell].fetch_add(1);
      if (current_.load() == cell) {
        std::shared_ptr<T> copy = cells_[cell];
        pins_[cell].fetch_sub(1);
        return copy;
      }
      pins_[cell].fetch_sub(1);
    }
  }

  // Makes object (empty: the slot holds nothing) the current reference. The reference it replaces is
  // retired, and dropped as soon as no reader holds a copy.
  void Publish(std::shared_ptr<T> object) {
    const int cell = SpareCell();
    cells_[cell] = std::move(object);
    current_.store(cell);
    ReleaseRetired();
  }

  // Moves the references of unpinned spare cells to the retired list and drops every retired
  // reference that nobody else holds. Called by Publish; owners call it to release objects that
  // readers still held at the last publication.
  void ReleaseRetired() {
    const int current = current_.load();
    for (int cell = 0; cell < kCells; ++cell) {
      if (cell != current && cells_[cell] && pins_[cell].load() == 0) retired_.push_back(std::move(cells_[cell]));
    }
    std::erase_if(retired_, [](const std::shared_ptr<T>& object) { return object.use_count() == 1; });
  }

  // Retired references still held by someone else.
  std::size_t RetiredCount() const { return retired_.size(); }

  // Whether ReleaseRetired has nothing left to do: nothing retired, and no spare cell holding a reference
  // (one a reader had pinned at the last publication).
  bool Settled() const {
    if (!retired_.empty()) return false;
    const int current = current_.load();
    for (int cell = 0; cell < kCells; ++cell) {
      if (cell != current && cells_[cell]) return false;
    }
    return true;
  }

 private:
  // One current cell, one a reader may still be copying from, and room for a reader that read the
  // index just before a publication: a spare cell is then always free or freed within a few
  // instructions.
  static constexpr int kCells = 4;

  int SpareCell() {
    for (;;) {
      const int current = current_.load();
      for (int cell = 0; cell < kCells; ++cell) {
        if (cell == current || pins_[cell].load() != 0) continue;
        if (cells_[cell]) retired_.push_back(std::move(cells_[cell]));
        return cell;
      }
      std::this_thread::yield();
    }
  }

  std::array<std::shared_ptr<T>, kCells> cells_{};
  mutable std::array<std::atomic<std::uint32_t>, kCells> pins_{};
  std::atomic<int> current_{0};
  std::vector<std::shared_ptr<T>> retired_;
};

}  // namespace vantor
