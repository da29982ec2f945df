#include "data/embedded_hrir_wav_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vantor {
namespace {

// Published FNV-1a 64-bit test vectors (Fowler, Noll, Vo reference code).
struct HashCase {
  const char* text;
  std::uint64_t expected;
};
const HashCase kHashCases[] = {
    {"", 0xcbf29ce484222325ULL},
    {"a", 0xaf63dc4c8601ec8cULL},
    {"foobar", 0x85944171f73967e8ULL},
};

TEST(Fnv1aHash, MatchesPublishedVectors) {
  for (const HashCase& c : kHashCases) {
    EXPECT_EQ(Fnv1aHash{}(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Fnv1aHash, HashesBytesBeyondNulAndAboveAscii) {
  // Each byte is taken unsigned: a signed char above 0x7f must not sign-extend into the xor.
  const std::string withNul("a\0b", 3);
  const std::string highByte("\xff", 1);
  std::uint64_t expectedHigh = (Fnv1aHash::kOffsetBasis ^ 0xffULL) * Fnv1aHash::kPrime;
  EXPECT_EQ(Fnv1aHash{}(highByte), expectedHigh);
  EXPECT_NE(Fnv1aHash{}(withNul), Fnv1aHash{}(std::string("ab")));
}

TEST(EmbeddedHrirWavTable, HoldsExactlyTheSevenOrders) {
  const EmbeddedHrirWavTable& table = EmbeddedHrirWavTable::Instance();
  EXPECT_EQ(table.Size(), 7u);
  for (int order = 1; order <= 7; ++order) {
    EXPECT_NE(table.Find("ShHrirOrder" + std::to_string(order)), nullptr) << order;
  }
  EXPECT_EQ(&table, &EmbeddedHrirWavTable::Instance());
}

}  // namespace
}  // namespace vantor
