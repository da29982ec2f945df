#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/lock_free_thread_safe_object.h"

namespace vantor {
namespace {

constexpr int kPublications = 20000;
constexpr int kReaders = 3;
constexpr std::uint32_t kAlive = 0xA11CEu;

thread_local bool tIsReader = false;
std::atomic<int> gDestroyedOnReader{0};

// Every word holds the same value while the object lives; the destructor overwrites them, so a reader
// that copies a reference that was being replaced, or uses an object already destroyed, sees it.
struct Record {
  explicit Record(std::uint32_t value) { words.fill(value); }
  ~Record() {
    if (tIsReader) gDestroyedOnReader.fetch_add(1);
    words.fill(0);
    alive = 0;
  }
  std::array<std::uint32_t, 8> words;
  std::uint32_t alive = kAlive;
};

std::string CheckRecord(const Record& record, std::uint32_t& last) {
  if (record.alive != kAlive) return "used after destruction";
  for (std::uint32_t word : record.words) {
    if (word != record.words[0]) return "torn record";
  }
  if (record.words[0] < last) return "went back in time";
  last = record.words[0];
  return {};
}

TEST(LockFreeThreadSafeObjectStress, ReadersSeeWholeLiveNewerObjectsAndNeverDestroyOne) {
  LockFreeThreadSafeObject<Record> slot;
  slot.Publish(std::make_shared<Record>(0));
  std::atomic<bool> done{false};
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      tIsReader = true;
      std::uint32_t last = 0;
      while (!done.load() && faults[r].empty()) {
        const std::shared_ptr<Record> record = slot.Acquire();
        faults[r] = CheckRecord(*record, last);
        std::this_thread::yield();
        if (faults[r].empty()) faults[r] = CheckRecord(*record, last);
      }
    });
  }
  for (std::uint32_t value = 1; value <= kPublications; ++value) {
    slot.Publish(std::make_shared<Record>(value));
    std::this_thread::yield();  // let the readers interleave with many publications, not a few
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  slot.ReleaseRetired();

  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_EQ(gDestroyedOnReader.load(), 0);
  EXPECT_EQ(slot.RetiredCount(), 0u);
  EXPECT_EQ(slot.Acquire()->words[0], static_cast<std::uint32_t>(kPublications));
}

}  // namespace
}  // namespace vantor
