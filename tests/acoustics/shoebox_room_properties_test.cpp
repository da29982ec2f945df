/*
 * Checks that a default room is a fully absorbing unit box, that its walls draw from separate
 * random sequences, and that room records survive copying and a trip through a swap chain.
 * ExpectDefaultRoom and ExpectSameRoom compare the visible fields, while DiffuseDraws exposes
 * generator state those comparisons cannot see. Drawing advances a wall's generator, so the copy
 * test takes its copies before it draws from any of them.
 */
#include "acoustics/shoebox_room_properties.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/swap_chain.h"

namespace vantor {
namespace {

using Bands = Material::Bands;

// Exact equality fits here because these values are expected to be set directly, not computed with
// rounding.
void ExpectDefaultRoom(const ShoeboxRoomProperties& room) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(room.centre[i], 0.0f);
    EXPECT_EQ(room.dimensions[i], 1.0f);
  }
  EXPECT_EQ(room.orientation[0], 0.0f);
  EXPECT_EQ(room.orientation[1], 0.0f);
  EXPECT_EQ(room.orientation[2], 0.0f);
  EXPECT_EQ(room.orientation[3], 1.0f);
  const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
  const float normal[3] = {0.0f, 0.0f, 1.0f};
  for (const Material& wall : room.walls) {
    EXPECT_EQ(wall.GetAbsorption(), (Bands{1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(wall.GetScattering(), 1.0f);
    EXPECT_EQ(wall.GetTransmission(), 0.0f);
    float out[3];
    EXPECT_EQ(wall.ReflectSpecular(toOrigin, normal, out), (Bands{0.0f, 0.0f, 0.0f, 0.0f})) << "nothing reflects";
  }
}

// Returns three floats per draw, so count 4 gives 12 values. The wall is taken by non-const
// reference because sampling moves its generator on; a second call on the same wall continues the
// sequence instead of repeating it.
std::vector<float> DiffuseDraws(Material& wall, int count) {
  const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
  const float normal[3] = {0.0f, 1.0f, 0.0f};
  std::vector<float> draws;
  for (int i = 0; i < count; ++i) {
    float out[3];
    wall.SampleDiffuse(toOrigin, normal, out);
    draws.insert(draws.end(), out, out + 3);
  }
  return draws;
}

TEST(ShoeboxRoomProperties, DefaultIsAUnitBoxThatAbsorbsEverything) {
  const ShoeboxRoomProperties room;
  EXPECT_EQ(ShoeboxRoomProperties::kWallCount, 6);
  ExpectDefaultRoom(room);
}

// Six independent 32-bit seeds: two walls drawing the same opening sequence would mean a shared seed.
TEST(ShoeboxRoomProperties, EachWallSeedsItsOwnGenerator) {
  ShoeboxRoomProperties room;
  std::vector<std::vector<float>> openings;
  for (Material& wall : room.walls) openings.push_back(DiffuseDraws(wall, 4));
  // Compares each unordered pair once, which makes 15 comparisons for six walls.
  for (std::size_t a = 0; a < openings.size(); ++a) {
    for (std::size_t b = a + 1; b < openings.size(); ++b) EXPECT_NE(openings[a], openings[b]) << a << " " << b;
  }
}

ShoeboxRoomProperties FittedRoom() {
  ShoeboxRoomProperties room;
  const float centre[3] = {1.0f, -2.0f, 3.5f};
  const float dimensions[3] = {4.0f, 2.5f, 6.0f};
  // A unit quaternion: 0.6² + 0.8² = 0.36 + 0.64 = 1.
  const float orientation[4] = {0.0f, 0.6f, 0.0f, 0.8f};
  for (int i = 0; i < 3; ++i) {
    room.centre[i] = centre[i];
    room.dimensions[i] = dimensions[i];
  }
  for (int i = 0; i < 4; ++i) room.orientation[i] = orientation[i];
  // Gives each wall its own values, so a copy that mixes up walls or bands shows. Wall 0 gets
  // absorption 0.10 to 0.13 and transmission 0.05; wall 5 gets 0.60 to 0.63 and 0.30, all within 0
  // to 1.
  for (int k = 0; k < ShoeboxRoomProperties::kWallCount; ++k) {
    const float a = 0.1f * static_cast<float>(k + 1);
    const float absorption[4] = {a, a + 0.01f, a + 0.02f, a + 0.03f};
    room.walls[k].SetAbsorption(absorption);
    room.walls[k].SetScattering(a);
    room.walls[k].SetTransmission(a / 2.0f);
  }
  return room;
}

void ExpectSameRoom(const ShoeboxRoomProperties& actual, const ShoeboxRoomProperties& expected) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actual.centre[i], expected.centre[i]);
    EXPECT_EQ(actual.dimensions[i], expected.dimensions[i]);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(actual.orientation[i], expected.orientation[i]);
  for (int k = 0; k < ShoeboxRoomProperties::kWallCount; ++k) {
    EXPECT_EQ(actual.walls[k].GetAbsorption(), expected.walls[k].GetAbsorption()) << "wall " << k;
    EXPECT_EQ(actual.walls[k].GetScattering(), expected.walls[k].GetScattering()) << "wall " << k;
    EXPECT_EQ(actual.walls[k].GetTransmission(), expected.walls[k].GetTransmission()) << "wall " << k;
  }
}

TEST(ShoeboxRoomProperties, CopiesCarryEveryFieldAndTheWallGenerators) {
  ShoeboxRoomProperties source = FittedRoom();
  ShoeboxRoomProperties constructed(source);
  // Starts as a default room with generators of its own, which the assignment has to replace.
  ShoeboxRoomProperties assigned;
  assigned = source;
  ExpectSameRoom(constructed, source);
  ExpectSameRoom(assigned, source);
  for (int k = 0; k < ShoeboxRoomProperties::kWallCount; ++k) {
    // The source draws only after both copies exist, so all three start from the same generator
    // state.
    const std::vector<float> fromSource = DiffuseDraws(source.walls[k], 20);
    EXPECT_EQ(DiffuseDraws(constructed.walls[k], 20), fromSource) << "wall " << k;
    EXPECT_EQ(DiffuseDraws(assigned.walls[k], 20), fromSource) << "wall " << k;
  }
}

// The room chain of the integrator: one record per slot, depth 2, every slot built from the default.
TEST(ShoeboxRoomProperties, RoomChainHandsOutTheDefaultUntilTheFirstPublication) {
  SwapChain<ShoeboxRoomProperties> chain(1, 2);
  EXPECT_FALSE(chain.AcquireNewest());
  ExpectDefaultRoom(*chain.GetReadSlot());

  const ShoeboxRoomProperties fitted = FittedRoom();
  *chain.BeginPublish() = fitted;
  chain.EndPublish();
  ASSERT_TRUE(chain.AcquireNewest());
  ExpectSameRoom(*chain.GetReadSlot(), fitted);
  // A failed acquire leaves the read slot on the last room acquired, which the next line confirms.
  EXPECT_FALSE(chain.AcquireNewest()) << "nothing newer waits";
  ExpectSameRoom(*chain.GetReadSlot(), fitted);
}

}  // namespace
}  // namespace vantor
