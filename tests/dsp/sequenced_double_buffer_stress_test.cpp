#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dsp/sequenced_double_buffer.h"

namespace vantor {
namespace {

constexpr std::uint32_t kWrites = 100000;
constexpr int kReaders = 3;
constexpr std::size_t kWords = 16;  // as large as a pose, so a copy takes long enough to be overtaken

using Record = std::array<std::uint32_t, kWords>;

// Word i of record k is k + i: two records mixed, or a record copied while its words were stored,
// break the progression.
Record Numbered(std::uint32_t k) {
  Record record;
  for (std::size_t i = 0; i < kWords; ++i) record[i] = k + static_cast<std::uint32_t>(i);
  return record;
}

std::string Check(const Record& record, std::uint32_t& lastSeen) {
  for (std::size_t i = 0; i < kWords; ++i) {
    if (record[i] != record[0] + i) return "torn record " + std::to_string(record[0]);
  }
  if (record[0] > kWrites) return "record never written " + std::to_string(record[0]);
  // A record completed in the entry being rewritten but not yet published must not be returned before
  // the older one still published: successive reads never go back.
  if (record[0] < lastSeen) return "went back from " + std::to_string(lastSeen) + " to " + std::to_string(record[0]);
  lastSeen = record[0];
  return {};
}

// One writer publishing as fast as it can (a write, often two, can land while a reader copies) and
// readers that must only ever see whole records that were written, never an older one after a newer one.
TEST(SequencedDoubleBufferStress, ReadersSeeOnlyWholeWrittenRecords) {
  SequencedDoubleBuffer<Record> buffer(Numbered(0));
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::string> faults(kReaders);
  std::vector<std::uint32_t> reads(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::uint32_t lastSeen = 0;
      while (!done.load() && faults[r].empty()) {
        faults[r] = Check(buffer.Read(), lastSeen);
        if (++reads[r] == 1) started.fetch_add(1);
      }
    });
  }
  // On a loaded machine the readers may start late; the writes only count once all of them read.
  while (started.load() < kReaders) std::this_thread::yield();
  for (std::uint32_t k = 1; k <= kWrites; ++k) {
    if (k % 2 == 0) {
      buffer.Write(Numbered(k));
    } else {
      // A partial update publishes a whole record too: it starts from the writer's own last record.
      buffer.Modify([k](Record& record) { record = Numbered(k); });
    }
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], "") << "reader " << r;
    EXPECT_GT(reads[r], 0u) << "reader " << r;
  }
  EXPECT_EQ(buffer.Read(), Numbered(kWrites));
}

}  // namespace
}  // namespace vantor
