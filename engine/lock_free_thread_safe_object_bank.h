#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/lock_free_thread_safe_object.h"
#include "engine/free_id_set.h"

namespace vantor {

// A fixed-capacity table of shared objects of type T indexed by id, through which the threads that
// create and remove objects hand them to readers that must never wait (the audio thread). Each id has a
// publication slot; objects are built on the calling thread or on a creator thread started for the
// slot. A new object takes the free id that has waited longest (fresh ids lowest first, then freed ids
// in the order they were freed), so an id freed by a removal is not handed straight to the next object.
//
// An object leaving its slot is retired on the publishing side and released there once no reader holds
// it, so the audio thread never runs an object's destructor. Every operation that publishes into a slot
// or starts a thread for it first joins the thread last started for that slot, so operations on one slot
// take effect in the order they were called.
//
// Threads:
//   Get, Slot(id).Acquire, Contains, IsFreeId: any thread, any number at once; no allocation, no lock.
//   FirstFreeId, Create*, ReplaceAt, CreationFailed, FreeFailedCreation(s), Remove*, ReleaseRetired: one
//   managing thread at a time (the control thread; for a bus bank, the audio thread may be that thread
//   for CreateBusAsync and FreeFailedCreation once initialisation is done).
//   Creator threads touch only their own slot.
template <typename T>
class LockFreeThreadSafeObjectBank {
 public:
  explicit LockFreeThreadSafeObjectBank(std::size_t capacity)
      : slots_(capacity),
        threads_(capacity),
        ready_(new std::atomic<std::uint8_t>[capacity]),
        freeIds_(capacity),
        listed_(capacity, 0) {
    for (std::size_t id = 0; id < capacity; ++id) ready_[id].store(kSettled);
    unsettled_.reserve(capacity);
  }
  // Waits for every creator and remover thread that still runs; the objects go with the slots.
  ~LockFreeThreadSafeObjectBank() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  LockFreeThreadSafeObjectBank(const LockFreeThreadSafeObjectBank&) = delete;
  LockFreeThreadSafeObjectBank& operator=(const LockFreeThreadSafeObjectBank&) = delete;

  std::size_t Capacity() const { return slots_.size(); }

  // The id the next creation takes (the free id that has waited longest), or -1 when the bank is full.
  int FirstFreeId() const { return freeIds_.First(); }

  // Builds T(args...) here and publishes it at FirstFreeId; -1 (nothing built) when full.
  template <typename... Args>
  int CreateObjectProcessor(const Args&... args) {
    const int id = FirstFreeId();
    if (id < 0) return -1;
    CreateAt(id, args...);
    return id;
  }

  // Reserves id (taken from FirstFreeId) at once and builds T(args...) on a creator thread, which
  // publishes it; until then Get answers empty. Copies of args go to the thread. False, and nothing
  // reserved, when id is not free or the thread cannot be started.
  template <typename... Args>
  bool CreateObjectProcessorAsync(int id, const Args&... args) {
    return CreateAtAsync(id, args...);
  }

  // Builds T(args...) at index; an index in use keeps its object and nothing is built.
  template <typename... Args>
  void CreateBus(int index, const Args&... args) {
    if (IsFreeId(index)) CreateAt(index, args...);
  }

  // As CreateObjectProcessorAsync at a given index.
  template <typename... Args>
  bool CreateBusAsync(int index, const Args&... args) {
    return CreateAtAsync(index, args...);
  }

  // Publishes an object built whole elsewhere at a free id (the mesh registry completes a mesh, its
  // primitives included, before any reader can see it); an id in use or out of range keeps its object
  // and answers false.
  bool PublishAt(int id, std::shared_ptr<T> object) {
    if (!IsFreeId(id)) return false;
    SettleSlot(id);
    slots_[static_cast<std::size_t>(id)].Publish(std::move(object));
    ListUnsettled(id);
    freeIds_.Erase(id);
    return true;
  }

  // Publishes object in place of the one at an id in use, after the slot's last thread has finished: the
  // id stays reserved throughout, so a reader finds the old object or the new one and never an empty
  // slot. The old object is retired like any object leaving its slot. False, and nothing changed, for an
  // id that is not in use.
  bool ReplaceAt(int id, std::shared_ptr<T> object) {
    if (!Contains(id)) return false;
    SettleSlot(id);
    slots_[static_cast<std::size_t>(id)].Publish(std::move(object));
    ListUnsettled(id);
    return true;
  }

  // Whether an id in use lost its object for good: the creation started for it has finished without
  // publishing anything (the object's constructor threw), so nothing will ever fill the slot. False
  // while that creation still runs, and for a free id.
  // Audio thread: no allocation, no lock, no wait.
  bool CreationFailed(int id) const {
    return Contains(id) && ready_[static_cast<std::size_t>(id)].load() == kCreationFailed;
  }

  // Frees an id whose creation failed, so that it can be taken again (it joins the free ids at the back);
  // true when it did. The creator thread has finished its work by then, so joining it waits at most for
  // the thread's own exit.
  bool FreeFailedCreation(int id) {
    if (!CreationFailed(id)) return false;
    SettleSlot(id);
    freeIds_.Insert(id);
    return true;
  }

  // FreeFailedCreation for every id; onFreed(id) is told each freed id, so the owner can drop what it
  // kept for it.
  template <typename OnFreed>
  void FreeFailedCreations(OnFreed onFreed) {
    for (std::size_t id = 0; id < slots_.size(); ++id) {
      if (FreeFailedCreation(static_cast<int>(id))) onFreed(static_cast<int>(id));
    }
  }

  // The object at id, empty for an id out of range, free, or still being built.
  // Audio thread: no allocation, no lock, no wait.
  static std::shared_ptr<T> Get(const std::shared_ptr<LockFreeThreadSafeObjectBank>& bank, int id) {
    if (!bank || !bank->Contains(id)) return {};
    return bank->slots_[static_cast<std::size_t>(id)].Acquire();
  }

  // The slot of an id that Contains confirmed.
  // Audio thread: no allocation, no lock, no wait.
  LockFreeThreadSafeObject<T>& Slot(int id) { return slots_[static_cast<std::size_t>(id)]; }

  // Audio thread: no allocation, no lock, no wait.
  bool Contains(int id) const { return InRange(id) && !freeIds_.IsFree(id); }
  // Audio thread: no allocation, no lock, no wait.
  bool IsFreeId(int id) const { return freeIds_.IsFree(id); }

  // Publishes an empty slot. The caller serialises it with the slot's other operations.
  void ClearSlot(int id) { slots_[static_cast<std::size_t>(id)].Publish(nullptr); }

  // Empties the slot and frees id at once; an id out of range or free changes nothing.
  void Remove(int id) {
    if (!Contains(id)) return;
    SettleSlot(id);
    ClearSlot(id);
    ListUnsettled(id);
    freeIds_.Insert(id);
  }

  // Frees id at once and empties the slot on a remover thread (here, when no thread can be started).
  void RemoveAsync(int id) {
    if (!Contains(id)) return;
    if (!StartSlotThread(id, [this, id] { ClearSlot(id); })) ClearSlot(id);
    freeIds_.Insert(id);
  }

  // Waits until the creation last started for id has published its object (or failed: CreationFailed
  // still tells). It watches the slot's outcome instead of joining its thread: only the thread that starts
  // the slot's next thread joins the last one, so a bed retrying a failed bus on the audio thread never
  // joins the same thread as this wait. Only for an id that Contains confirmed; the caller may block, so
  // never the audio thread.
  void WaitForCreation(int id) {
    if (!InRange(id)) return;
    while (ready_[static_cast<std::size_t>(id)].load() == kBusy) std::this_thread::yield();
  }

  // Joins the slot threads that have finished and releases the retired objects that no reader holds any
  // more. The owner calls it now and then on its managing thread (a removal releases at once what no
  // reader holds; this catches what a reader still held then). Only the slots that a publication or a
  // thread left unsettled are visited, so a bank where nothing changed costs next to nothing.
  void ReleaseRetired() {
    std::erase_if(unsettled_, [this](int slot) {
      const auto id = static_cast<std::size_t>(slot);
      if (threads_[id].joinable() && ready_[id].load() != kBusy) threads_[id].join();
      if (threads_[id].joinable()) return false;
      slots_[id].ReleaseRetired();
      if (!slots_[id].Settled()) return false;
      listed_[id] = 0;
      return true;
    });
  }

 private:
  // What a slot's last thread left: still working, done, or a creation that threw.
  static constexpr std::uint8_t kBusy = 0;
  static constexpr std::uint8_t kSettled = 1;
  static constexpr std::uint8_t kCreationFailed = 2;

  bool InRange(int id) const { return id >= 0 && static_cast<std::size_t>(id) < slots_.size(); }

  void JoinSlotThread(int id) {
    std::thread& thread = threads_[static_cast<std::size_t>(id)];
    if (thread.joinable()) thread.join();
  }

  // Joins the slot's last thread before an operation gives the slot new contents, which also ends any
  // failure that thread left behind.
  void SettleSlot(int id) {
    JoinSlotThread(id);
    ready_[static_cast<std::size_t>(id)].store(kSettled);
  }

  template <typename... Args>
  void CreateAt(int id, const Args&... args) {
    PublishAt(id, std::make_shared<T>(args...));
  }

  template <typename... Args>
  bool CreateAtAsync(int id, const Args&... args) {
    if (!IsFreeId(id)) return false;
    const bool started = StartSlotThread(id, [this, id, args...] {
      slots_[static_cast<std::size_t>(id)].Publish(std::make_shared<T>(args...));
    });
    if (started) freeIds_.Erase(id);
    return started;
  }

  // Runs work on a new thread for the slot after joining the previous one; false when no thread can be
  // started (no thread resource, or no memory for one). A work item that throws leaves the slot as it
  // was and marks the creation failed.
  template <typename Work>
  bool StartSlotThread(int id, Work work) {
    SettleSlot(id);
    ListUnsettled(id);
    std::atomic<std::uint8_t>& ready = ready_[static_cast<std::size_t>(id)];
    ready.exchange(kBusy);
    try {
      threads_[static_cast<std::size_t>(id)] = std::thread([work = std::move(work), &ready] {
        std::uint8_t outcome = kSettled;
        try {
          work();
        } catch (...) {
          outcome = kCreationFailed;
        }
        ready.exchange(outcome);
      });
    } catch (...) {
      ready.exchange(kSettled);
      return false;
    }
    return true;
  }

  // Managing thread: a slot that may hold retired objects or a thread to join is listed once.
  void ListUnsettled(int id) {
    std::uint8_t& listed = listed_[static_cast<std::size_t>(id)];
    if (listed != 0) return;
    listed = 1;
    unsettled_.push_back(id);
  }

  std::vector<LockFreeThreadSafeObject<T>> slots_;
  std::vector<std::thread> threads_;
  // kBusy while the slot's latest thread works, then kSettled or kCreationFailed.
  std::unique_ptr<std::atomic<std::uint8_t>[]> ready_;
  FreeIdSet freeIds_;
  // Managing side: the slots ReleaseRetired visits (reserved for every slot), and which of them are listed.
  std::vector<int> unsettled_;
  std::vector<std::uint8_t> listed_;
};

}  // namespace vantor
