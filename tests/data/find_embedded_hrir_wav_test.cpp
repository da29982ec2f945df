/*
 * Looks up embedded WAV images by name and checks that a hit is a separately owned string holding
 * the bytes of the matching entry of kShHrirImages, while other names give null. The expected
 * bytes come from CommittedImage, which reads the array directly, so the comparison does not
 * depend on the lookup. One lookup runs during static initialisation and leaves its result for a
 * later test.
 */
#include "data/find_embedded_hrir_wav.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/sh_hrir_images.h"

namespace vantor {
namespace {

// Looked up during static initialisation of this binary, before main and before any context could
// exist: the table must already be complete then.
const bool kFoundBeforeMain = FindEmbeddedHrirWav("ShHrirOrder7") != nullptr;

struct ImageCase {
  const char* key;
  int order;
  std::size_t imageSize;
};
// Sizes are 44 header bytes plus 256 frames of (N+1)^2 16-bit samples.
const ImageCase kImageCases[] = {
    {"ShHrirOrder1", 1, 2092},  {"ShHrirOrder2", 2, 4652},  {"ShHrirOrder3", 3, 8236},
    {"ShHrirOrder4", 4, 12844}, {"ShHrirOrder5", 5, 18476}, {"ShHrirOrder6", 6, 25132},
    {"ShHrirOrder7", 7, 32812},
};
// Seven 44-byte headers (308) plus 512 bytes for each of the 4 + 9 + ... + 64 = 203 channels
// (103936).
constexpr std::size_t kTotalImageBytes = 104244;

// The array begins at order 1, hence the shift by one; order must lie in 1 to 7.
std::string CommittedImage(int order) {
  const auto image = kShHrirImages[order - 1];
  return std::string(image.begin(), image.end());
}

TEST(FindEmbeddedHrirWav, EveryOrderYieldsAnExactCopyOfItsImage) {
  std::size_t total = 0;
  for (const ImageCase& c : kImageCases) {
    const std::unique_ptr<std::string> copy = FindEmbeddedHrirWav(c.key);
    ASSERT_NE(copy, nullptr) << c.key;
    ASSERT_EQ(copy->size(), c.imageSize) << c.key;
    EXPECT_EQ(copy->compare(0, 4, "RIFF"), 0) << c.key;
    EXPECT_EQ(*copy, CommittedImage(c.order)) << c.key;  // NUL bytes included: std::string compares length
    EXPECT_NE(copy->find('\0'), std::string::npos) << c.key;
    total += copy->size();
  }
  EXPECT_EQ(total, kTotalImageBytes);
}

TEST(FindEmbeddedHrirWav, AnyOtherNameYieldsNull) {
  // The explicit length 13 keeps the trailing NUL; without it the string would be the valid
  // 12-character name and the lookup would succeed.
  const std::string kOtherNames[] = {
      "ShHrirOrder0",  "ShHrirOrder8",  "ShHrirOrder10",                       // no such order
      "shhrirorder1",  "SHHRIRORDER1",                                          // other letter case
      "ShHrirOrder1 ", " ShHrirOrder1", std::string("ShHrirOrder1\0", 13),     // extra bytes
      "ShHrirOrder",   "",                                                      // prefix only, empty
  };
  for (const std::string& name : kOtherNames) {
    EXPECT_EQ(FindEmbeddedHrirWav(name), nullptr) << '"' << name << '"';
  }
}

TEST(FindEmbeddedHrirWav, CopiesAreIndependentOfEachOtherAndOfTheTable) {
  std::unique_ptr<std::string> first = FindEmbeddedHrirWav("ShHrirOrder3");
  const std::unique_ptr<std::string> second = FindEmbeddedHrirWav("ShHrirOrder3");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->data(), second->data());
  (*first)[0] = 'X';
  (*first)[first->size() - 1] ^= 0x55;
  // Both ends of the first copy now differ from the image, since xor with a non-zero value changes
  // a byte whatever it held. The second copy reveals storage shared between copies, the fresh
  // lookup a write that reached the table.
  EXPECT_EQ(*second, CommittedImage(3));
  EXPECT_EQ(*FindEmbeddedHrirWav("ShHrirOrder3"), CommittedImage(3));
}

TEST(FindEmbeddedHrirWav, TableIsCompleteBeforeMain) { EXPECT_TRUE(kFoundBeforeMain); }

TEST(FindEmbeddedHrirWav, ConcurrentLookupsAllSeeTheSameImages) {
  constexpr int kThreads = 8;
  constexpr int kRoundsPerThread = 50;
  // Each thread increments its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < kRoundsPerThread; ++round) {
        // The offset t makes threads ask for different orders at once: in round 0 thread 6 takes
        // order 7, in round 1 it wraps to order 1.
        const int order = 1 + (t + round) % 7;
        const auto copy = FindEmbeddedHrirWav("ShHrirOrder" + std::to_string(order));
        if (copy == nullptr || *copy != CommittedImage(order)) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vantor
