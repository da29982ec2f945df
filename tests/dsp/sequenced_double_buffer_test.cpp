/*
 * Checks on a single thread that a read returns the latest published record, that partial updates
 * build on it, and that neither path touches the heap or a lock.
 */
#include "dsp/sequenced_double_buffer.h"

#include <gtest/gtest.h>

#include <array>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using Record = std::array<float, 4>;

TEST(SequencedDoubleBuffer, ReadsTheLastWriteAndAlternatesTheEntry) {
  SequencedDoubleBuffer<Record> buffer(Record{1, 2, 3, 4});
  EXPECT_EQ(buffer.Read(), (Record{1, 2, 3, 4}));
  EXPECT_EQ(buffer.Index(), 0);
  // The initial record sits in entry 0, so three writes publish in entries 1, 0 and 1.
  const int expectedIndex[] = {1, 0, 1};
  for (int write = 0; write < 3; ++write) {
    const float v = static_cast<float>(write);
    buffer.Write(Record{v, v, v, v});
    EXPECT_EQ(buffer.Index(), expectedIndex[write]);
    EXPECT_EQ(buffer.Read(), (Record{v, v, v, v}));
  }
}

TEST(SequencedDoubleBuffer, ModifyStartsFromTheCurrentRecord) {
  SequencedDoubleBuffer<Record> buffer(Record{1, 2, 3, 4});
  buffer.Modify([](Record& r) { r[2] = 9; });
  // This update goes to the entry last holding {1, 2, 3, 4}; unless the current record is carried
  // over first, the 9 would be lost.
  buffer.Modify([](Record& r) { r[0] = 7; });
  EXPECT_EQ(buffer.Read(), (Record{7, 2, 9, 4}));
}

TEST(SequencedDoubleBuffer, ReadAndWriteAllocateAndLockNothing) {
  SequencedDoubleBuffer<Record> buffer;
  testing::HeapCallCounter counter;
  buffer.Write(Record{1, 1, 1, 1});
  buffer.Modify([](Record& r) { r[1] = 2; });
  EXPECT_EQ(buffer.Read()[1], 2.0f);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
