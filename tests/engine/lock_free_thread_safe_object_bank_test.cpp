#include "engine/lock_free_thread_safe_object_bank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

// Counts constructions and destructions; a destruction records its thread. A gate, when given, holds the
// constructor until it opens, so a test can watch a creator thread that is still building.
struct Counters {
  std::atomic<int> built{0};
  std::atomic<int> destroyed{0};
  std::thread::id destroyedOn;
  std::atomic<bool> gateOpen{true};
};

struct Item {
  Item(int value, Counters* counters) : value(value), counters(counters) {
    while (!counters->gateOpen.load()) std::this_thread::yield();
    counters->built.fetch_add(1);
  }
  ~Item() {
    counters->destroyedOn = std::this_thread::get_id();
    counters->destroyed.fetch_add(1);
  }
  int value;
  Counters* counters;
};

// An Item whose construction fails, as a processor's may on its creator thread.
struct FailingItem : Item {
  FailingItem(int value, Counters* counters) : Item(value, counters) { throw std::runtime_error("not built"); }
};

using Bank = LockFreeThreadSafeObjectBank<Item>;

// Opens the gate from another thread after a pause, so the caller can block on the creator meanwhile.
std::thread OpenLater(Counters& counters) {
  return std::thread([&counters] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counters.gateOpen.store(true);
  });
}

class LockFreeThreadSafeObjectBankTest : public ::testing::Test {
 protected:
  // held is the last reader's copy of an object that has left its slot: the reader (another thread)
  // lets it go, and the object is destroyed only by ReleaseRetired, on this thread.
  void ExpectReleasedHereOnceTheReaderLetsGo(std::shared_ptr<Item>& held) {
    std::thread audio([&held] { held.reset(); });
    audio.join();
    EXPECT_EQ(counters.destroyed.load(), 0);
    bank->ReleaseRetired();
    EXPECT_EQ(counters.destroyed.load(), 1);
    EXPECT_EQ(counters.destroyedOn, std::this_thread::get_id());
  }

  Counters counters;
  std::shared_ptr<Bank> bank = std::make_shared<Bank>(4);
};

TEST_F(LockFreeThreadSafeObjectBankTest, SynchronousCreationTakesTheLowestFreeIdUntilFull) {
  for (int expected = 0; expected < 4; ++expected) {
    EXPECT_EQ(bank->CreateObjectProcessor(expected * 10, &counters), expected);
    ASSERT_NE(Bank::Get(bank, expected), nullptr);
    EXPECT_EQ(Bank::Get(bank, expected)->value, expected * 10);
  }
  EXPECT_EQ(bank->FirstFreeId(), -1);
  EXPECT_EQ(bank->CreateObjectProcessor(99, &counters), -1);
  EXPECT_EQ(counters.built.load(), 4);

  bank->Remove(1);
  EXPECT_EQ(bank->CreateObjectProcessor(11, &counters), 1);
  EXPECT_EQ(Bank::Get(bank, 1)->value, 11);
}

// A removed id is not handed to the next object: fresh ids go first, then freed ids in the order they
// were freed.
TEST_F(LockFreeThreadSafeObjectBankTest, FreedIdsWaitBehindEveryOtherFreeId) {
  ASSERT_EQ(bank->CreateObjectProcessor(0, &counters), 0);
  ASSERT_EQ(bank->CreateObjectProcessor(1, &counters), 1);
  bank->Remove(1);
  bank->Remove(0);
  EXPECT_EQ(bank->CreateObjectProcessor(2, &counters), 2);
  EXPECT_EQ(bank->CreateObjectProcessor(3, &counters), 3);
  EXPECT_EQ(bank->CreateObjectProcessor(4, &counters), 1);
  EXPECT_EQ(bank->CreateObjectProcessor(5, &counters), 0);
  EXPECT_EQ(bank->FirstFreeId(), -1);
}

TEST_F(LockFreeThreadSafeObjectBankTest, IdsOutOfRangeOrFreeAreEmptyAndIgnored) {
  bank->CreateObjectProcessor(0, &counters);
  for (const int id : {-1, 4, 2}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(bank->Contains(id));
    EXPECT_EQ(Bank::Get(bank, id), nullptr);
    bank->Remove(id);
    bank->RemoveAsync(id);
  }
  EXPECT_TRUE(bank->Contains(0));
  EXPECT_EQ(Bank::Get(nullptr, 0), nullptr);
  EXPECT_EQ(counters.destroyed.load(), 0);
}

TEST_F(LockFreeThreadSafeObjectBankTest, CreateBusKeepsABusThatIsAlreadyThere) {
  bank->CreateBus(2, 1, &counters);
  const std::shared_ptr<Item> first = bank->Slot(2).Acquire();
  bank->CreateBus(2, 2, &counters);
  EXPECT_EQ(bank->Slot(2).Acquire(), first);
  EXPECT_EQ(counters.built.load(), 1);
  EXPECT_FALSE(bank->IsFreeId(2));
  EXPECT_EQ(bank->FirstFreeId(), 0);
}

TEST_F(LockFreeThreadSafeObjectBankTest, AsynchronousCreationIsEmptyUntilTheCreatorPublishes) {
  counters.gateOpen.store(false);
  const int id = bank->FirstFreeId();
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(id, 7, &counters));
  EXPECT_FALSE(bank->IsFreeId(id));  // reserved at once
  EXPECT_EQ(bank->FirstFreeId(), id + 1);
  EXPECT_EQ(Bank::Get(bank, id), nullptr);
  EXPECT_FALSE(bank->CreateObjectProcessorAsync(id, 8, &counters));  // not free: refused

  counters.gateOpen.store(true);
  while (Bank::Get(bank, id) == nullptr) std::this_thread::yield();
  EXPECT_EQ(Bank::Get(bank, id)->value, 7);
  bank->ReleaseRetired();  // joins the finished creator
  EXPECT_EQ(counters.built.load(), 1);
}

TEST_F(LockFreeThreadSafeObjectBankTest, OperationsOnASlotWaitForItsRunningThread) {
  counters.gateOpen.store(false);
  const int id = bank->FirstFreeId();
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(id, 7, &counters));
  std::thread opener = OpenLater(counters);
  bank->Remove(id);  // joins the creator first, so the creation cannot land after the removal
  opener.join();
  EXPECT_EQ(counters.built.load(), 1);
  EXPECT_EQ(Bank::Get(bank, id), nullptr);
  EXPECT_TRUE(bank->IsFreeId(id));
  EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_F(LockFreeThreadSafeObjectBankTest, WaitingForACreationReturnsOnceItHasPublished) {
  counters.gateOpen.store(false);
  ASSERT_TRUE(bank->CreateBusAsync(3, 5, &counters));
  std::thread opener = OpenLater(counters);
  bank->WaitForCreation(3);
  const std::shared_ptr<Item> bus = bank->Slot(3).Acquire();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->value, 5);
  opener.join();
  bank->WaitForCreation(3);  // nothing left to wait for
}

TEST_F(LockFreeThreadSafeObjectBankTest, ARemovedObjectHeldByTheAudioThreadIsReleasedOffIt) {
  const int id = bank->CreateObjectProcessor(3, &counters);
  std::shared_ptr<Item> held = Bank::Get(bank, id);
  bank->Remove(id);
  EXPECT_EQ(Bank::Get(bank, id), nullptr);  // gone for lookups at once
  EXPECT_EQ(held->value, 3);                // while the copy taken before stays valid
  ExpectReleasedHereOnceTheReaderLetsGo(held);
}

// Releases with nothing to release in between must not forget the slots still waiting for their readers.
TEST_F(LockFreeThreadSafeObjectBankTest, ObjectsHeldThroughSeveralReleasesGoOnceTheirReadersLetGo) {
  const int first = bank->CreateObjectProcessor(1, &counters);
  const int second = bank->CreateObjectProcessor(2, &counters);
  std::shared_ptr<Item> heldFirst = Bank::Get(bank, first);
  std::shared_ptr<Item> heldSecond = Bank::Get(bank, second);
  bank->Remove(first);
  bank->Remove(second);
  for (int release = 0; release < 3; ++release) bank->ReleaseRetired();
  EXPECT_EQ(counters.destroyed.load(), 0);
  std::thread([&heldSecond] { heldSecond.reset(); }).join();
  bank->ReleaseRetired();
  EXPECT_EQ(counters.destroyed.load(), 1);
  EXPECT_EQ(heldFirst->value, 1);
  std::thread([&heldFirst] { heldFirst.reset(); }).join();
  bank->ReleaseRetired();
  bank->ReleaseRetired();
  EXPECT_EQ(counters.destroyed.load(), 2);
  EXPECT_EQ(counters.destroyedOn, std::this_thread::get_id());
}

TEST_F(LockFreeThreadSafeObjectBankTest, AsynchronousRemovalFreesTheIdAtOnce) {
  const int id = bank->CreateObjectProcessor(3, &counters);
  bank->RemoveAsync(id);
  EXPECT_TRUE(bank->IsFreeId(id));
  EXPECT_EQ(Bank::Get(bank, id), nullptr);
  // Reusing the id, once the fresh ids are taken, waits for the remover, so the new object is not
  // cleared by it.
  for (int fresh = 1; fresh < 4; ++fresh) ASSERT_EQ(bank->CreateObjectProcessor(fresh, &counters), fresh);
  EXPECT_EQ(bank->CreateObjectProcessor(4, &counters), id);
  EXPECT_EQ(Bank::Get(bank, id)->value, 4);
  EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_F(LockFreeThreadSafeObjectBankTest, DestroyingTheBankWaitsForACreatorStillBuilding) {
  counters.gateOpen.store(false);
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(0, 1, &counters));
  std::thread opener = OpenLater(counters);
  bank.reset();
  opener.join();
  EXPECT_EQ(counters.built.load(), 1);
  EXPECT_EQ(counters.destroyed.load(), 1);  // the object it published went with the bank
}

TEST_F(LockFreeThreadSafeObjectBankTest, ReplacingKeepsTheIdAndRetiresTheOldObjectOffTheReader) {
  const int id = bank->CreateObjectProcessor(1, &counters);
  std::shared_ptr<Item> held = Bank::Get(bank, id);
  ASSERT_TRUE(bank->ReplaceAt(id, std::make_shared<Item>(2, &counters)));
  EXPECT_TRUE(bank->Contains(id));
  EXPECT_EQ(bank->FirstFreeId(), id + 1);
  EXPECT_EQ(Bank::Get(bank, id)->value, 2);
  ExpectReleasedHereOnceTheReaderLetsGo(held);
}

TEST_F(LockFreeThreadSafeObjectBankTest, ReplacingAnIdNotInUseChangesNothing) {
  for (const int id : {-1, 4, 0}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(bank->ReplaceAt(id, std::make_shared<Item>(1, &counters)));
    EXPECT_FALSE(bank->Contains(id));
    EXPECT_EQ(Bank::Get(bank, id), nullptr);
  }
  EXPECT_EQ(bank->FirstFreeId(), 0);
}

// The creator is joined first, so its late publication cannot overwrite the replacement.
TEST_F(LockFreeThreadSafeObjectBankTest, ReplacingWaitsForACreatorStillBuilding) {
  counters.gateOpen.store(false);
  const int id = bank->FirstFreeId();
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(id, 1, &counters));
  std::thread opener = OpenLater(counters);
  ASSERT_TRUE(bank->ReplaceAt(id, std::make_shared<Item>(2, &counters)));
  opener.join();
  EXPECT_EQ(Bank::Get(bank, id)->value, 2);
}

// A reader that looks the id up again and again while the managing thread replaces its object finds
// an object every time. Both go on until each has done its share, so their runs overlap.
TEST_F(LockFreeThreadSafeObjectBankTest, AReaderNeverFindsAReplacedIdEmpty) {
  constexpr int kReplacements = 20000;
  constexpr int kLookups = 200000;
  const int id = bank->CreateObjectProcessor(0, &counters);
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  std::atomic<int> emptyLookups{0};
  std::thread audio([&] {
    while (!done.load()) {
      if (!Bank::Get(bank, id)) emptyLookups.fetch_add(1);
      lookups.fetch_add(1);
    }
  });
  int value = 0;
  while (value < kReplacements || lookups.load() < kLookups) bank->ReplaceAt(id, std::make_shared<Item>(++value, &counters));
  done.store(true);
  audio.join();
  EXPECT_EQ(emptyLookups.load(), 0);
  EXPECT_EQ(Bank::Get(bank, id)->value, value);
}

// A creator whose construction threw leaves its id reserved with nothing in it; the bank tells that
// apart from a creation still running and from a published object, and frees the id on request (behind
// every other free id), naming it to the owner.
TEST(LockFreeThreadSafeObjectBankFailureTest, ACreationThatThrewIsToldApartAndItsIdFreed) {
  Counters counters;
  auto bank = std::make_shared<LockFreeThreadSafeObjectBank<FailingItem>>(3);
  counters.gateOpen.store(false);
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(0, 1, &counters));
  EXPECT_FALSE(bank->CreationFailed(0)) << "still building";
  EXPECT_FALSE(bank->FreeFailedCreation(0)) << "still building";
  counters.gateOpen.store(true);
  bank->WaitForCreation(0);
  EXPECT_TRUE(bank->CreationFailed(0));
  EXPECT_TRUE(bank->Contains(0));
  bank->ReleaseRetired();  // joins the creator: still known as failed
  EXPECT_TRUE(bank->CreationFailed(0));
  std::vector<int> freed;
  bank->FreeFailedCreations([&freed](int id) { freed.push_back(id); });
  EXPECT_EQ(freed, std::vector<int>{0});
  EXPECT_TRUE(bank->IsFreeId(0));
  EXPECT_FALSE(bank->CreationFailed(0)) << "a free id";
  EXPECT_EQ(bank->FirstFreeId(), 1);
  bank->FreeFailedCreations([&freed](int id) { freed.push_back(id); });
  EXPECT_EQ(freed.size(), 1u) << "freed once";
}

// What a failed creator leaves behind ends with the slot's next contents: a removal followed by a new
// object there, or a replacement.
TEST(LockFreeThreadSafeObjectBankFailureTest, ANewObjectInAFailedSlotIsNoFailedCreation) {
  Counters counters;
  auto bank = std::make_shared<LockFreeThreadSafeObjectBank<FailingItem>>(1);
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(0, 1, &counters));
  bank->WaitForCreation(0);
  ASSERT_TRUE(bank->CreationFailed(0));
  bank->Remove(0);
  ASSERT_TRUE(bank->PublishAt(0, nullptr));
  EXPECT_FALSE(bank->CreationFailed(0));
  EXPECT_FALSE(bank->FreeFailedCreation(0));
  EXPECT_TRUE(bank->Contains(0));
}

// An Item that cannot be built from a negative value, as a bus cannot while memory runs out.
struct SometimesFailingItem : Item {
  SometimesFailingItem(int value, Counters* counters) : Item(value, counters) {
    if (value < 0) throw std::bad_alloc();
  }
};

// The bed path: a bus order whose creator failed is freed by the next bed and its creation started again.
TEST(LockFreeThreadSafeObjectBankFailureTest, ABusWhoseCreatorFailedIsBuiltOnTheNextTry) {
  Counters counters;
  auto bank = std::make_shared<LockFreeThreadSafeObjectBank<SometimesFailingItem>>(8);
  constexpr int kOrder = 3;
  ASSERT_TRUE(bank->CreateBusAsync(kOrder, -1, &counters));
  bank->WaitForCreation(kOrder);
  EXPECT_EQ(bank->Slot(kOrder).Acquire(), nullptr);
  ASSERT_TRUE(bank->FreeFailedCreation(kOrder));
  ASSERT_TRUE(bank->CreateBusAsync(kOrder, 7, &counters));
  bank->WaitForCreation(kOrder);
  ASSERT_NE(bank->Slot(kOrder).Acquire(), nullptr);
  EXPECT_EQ(bank->Slot(kOrder).Acquire()->value, 7);
  EXPECT_FALSE(bank->FreeFailedCreation(kOrder));
}

// A bed retries a failed bus on the audio thread while the control thread waits for that order's bus
// (an HRIR reload): the two must never both join the creator thread (which ends the process).
TEST(LockFreeThreadSafeObjectBankFailureTest, WaitingForABusWhileABedRetriesItIsSafe) {
  Counters counters;
  auto bank = std::make_shared<LockFreeThreadSafeObjectBank<SometimesFailingItem>>(8);
  constexpr int kOrder = 1;
  constexpr int kRetries = 500;
  ASSERT_TRUE(bank->CreateBusAsync(kOrder, -1, &counters));
  std::atomic<bool> retrying{true};
  std::thread audio([&] {
    for (int retries = 0; retries < kRetries;) {
      if (!bank->Contains(kOrder) || bank->FreeFailedCreation(kOrder)) {
        bank->CreateBusAsync(kOrder, -1, &counters);
        ++retries;
      }
    }
    retrying.store(false);
  });
  while (retrying.load()) {
    if (bank->Contains(kOrder)) bank->WaitForCreation(kOrder);
  }
  audio.join();
  bank->WaitForCreation(kOrder);
  EXPECT_TRUE(bank->CreationFailed(kOrder));
}

TEST_F(LockFreeThreadSafeObjectBankTest, APublishedObjectIsNoFailedCreation) {
  ASSERT_TRUE(bank->CreateObjectProcessorAsync(0, 1, &counters));
  bank->WaitForCreation(0);
  EXPECT_FALSE(bank->CreationFailed(0));
  EXPECT_EQ(bank->CreateObjectProcessor(2, &counters), 1);
  EXPECT_FALSE(bank->CreationFailed(1));
}

TEST_F(LockFreeThreadSafeObjectBankTest, LookupsOfALiveObjectAllocateAndLockNothing) {
  const int id = bank->CreateObjectProcessor(5, &counters);
  testing::HeapCallCounter counter;
  for (int block = 0; block < 100; ++block) {
    EXPECT_EQ(Bank::Get(bank, id)->value, 5);
    EXPECT_TRUE(bank->Contains(id));
    EXPECT_EQ(bank->Slot(id).Acquire()->value, 5);
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
