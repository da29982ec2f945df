/*
 * These tests read the version through the C entry point, as text and as numbers, and check the
 * table of signed unit axes. Passing three null pointers is the way to ask for the text alone. The
 * text must stay at one address with unchanged content, whichever thread asks.
 */
#include "engine/library_statics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"

namespace vantor {
namespace {

TEST(LibraryStatics, VersionTextHasTheBannerAndEndsWithTheVersion) {
  const std::string text = vantor_get_version(nullptr, nullptr, nullptr);
  // One leading newline, three lines of 53 characters and the 14 of the version suffix: 1 + 159 +
  // 14 = 174.
  EXPECT_EQ(text.size(), 174u);
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  const std::string suffix = "VERSION: 0.8.2";
  // Stops the test before the subtraction below could wrap around and make substr throw.
  ASSERT_GE(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  // Three art lines of 52 printable characters, each ending in a newline.
  for (int line = 0; line < 3; ++line) {
    const std::string art = text.substr(1 + 53 * line, 52);
    // The character is taken as unsigned because isprint is undefined for negative values.
    EXPECT_TRUE(std::all_of(art.begin(), art.end(), [](unsigned char c) { return std::isprint(c) != 0; }));
    EXPECT_EQ(text[1 + 53 * line + 52], '\n');
  }
}

TEST(LibraryStatics, VersionNumbersGoOnlyWhereAPointerIsGiven) {
  int major = -7, minor = -7, patch = -7;
  vantor_get_version(nullptr, &minor, nullptr);
  EXPECT_EQ(major, -7);
  EXPECT_EQ(minor, 8);
  EXPECT_EQ(patch, -7);
  vantor_get_version(&major, &minor, &patch);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(patch, 2);
}

TEST(LibraryStatics, TheVersionPointerIsStableAcrossCallsAndThreads) {
  const char* first = vantor_get_version(nullptr, nullptr, nullptr);
  // Copied before the threads start, so a later call that rewrote the same storage would show in
  // the last check.
  const std::string content = first;
  std::vector<const char*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element and is joined before the results are read, so no
    // lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = vantor_get_version(nullptr, nullptr, nullptr); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const char* pointer : seen) EXPECT_EQ(pointer, first);
  EXPECT_EQ(std::string(first), content);
}

TEST(LibraryStatics, AxisTableHoldsTheSixDirectionsWithNegativeZeros) {
  const float expected[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  ASSERT_EQ(NegatedUnitAxes.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // This comparison treats -0 and 0 as equal, so the sign of a zero needs the signbit check.
      EXPECT_EQ(NegatedUnitAxes[i][c], expected[i][c]);
      // Entries 0, 2 and 4 negate the axis after them, zeros included.
      EXPECT_EQ(std::signbit(NegatedUnitAxes[i][c]), i % 2 == 0) << i << "," << c;
    }
  }
}

}  // namespace
}  // namespace vantor
