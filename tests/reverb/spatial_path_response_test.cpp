#include "reverb/spatial_path_response.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor {
namespace {

SpatialPathResponse Record(std::int32_t sourceId, std::int32_t wall) {
  SpatialPathResponse r;
  r.sourceId = sourceId;
  r.pathId = sourceId + (wall + 1) * kWallPathIdStep;
  return r;
}

TEST(SpatialPathResponse, DefaultRecordIsSilentAndFullBand) {
  const SpatialPathResponse r;
  EXPECT_EQ(r.attenuation, 0.0f);
  EXPECT_EQ(r.energyScale, 1.0f);
  EXPECT_FALSE(r.bandZeroOnly);
  for (float g : r.bandGains) EXPECT_EQ(g, 0.0f);
}

// Every publication replaces the whole set: records are grouped by source, and a source that has no
// paths any more has no entry rather than an empty one.
TEST(PublishPathSet, GroupsBySourceAndDropsSourcesWithoutPaths) {
  SpatialPathSwapChain chain(kPathSetsPerSlot, kPathSwapChainDepth);
  EXPECT_TRUE(chain.GetReadSlot()->empty());
  PublishPathSet(chain, {Record(3, -1), Record(4, -1), Record(3, 2)});
  ASSERT_TRUE(chain.AcquireNewest());
  const SpatialPathSet& first = *chain.GetReadSlot();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first.at(3).size(), 2u);
  EXPECT_EQ(first.at(3)[1].pathId, 3 + 3 * kWallPathIdStep);
  EXPECT_EQ(first.at(4).size(), 1u);

  PublishPathSet(chain, {Record(4, 0)});
  PublishPathSet(chain, {Record(5, 1)});  // overwrites the one before: only the newest is taken
  ASSERT_TRUE(chain.AcquireNewest());
  const SpatialPathSet& second = *chain.GetReadSlot();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.at(5)[0].pathId, 5 + 2 * kWallPathIdStep);

  // The third slot comes round again: the set of the first publication is cleared, not merged.
  PublishPathSet(chain, {Record(3, 5)});
  ASSERT_TRUE(chain.AcquireNewest());
  PublishPathSet(chain, {});
  ASSERT_TRUE(chain.AcquireNewest());
  EXPECT_TRUE(chain.GetReadSlot()->empty());
}

}  // namespace
}  // namespace vantor
