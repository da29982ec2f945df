// When the paths of a room source reach the ears, heard through the C interface as a host hears them, and
// how a moving source and an occluder's edge change what they hear: by glides, never by steps.
//
// Arrival times are checked against an image-source model of the box written here. The renderer's own
// latency (band split, head-related filters, which differ by direction and order) is taken from a source
// heard along its direct path alone from each image source's position, rendered at the order its path is
// rendered at: a reflection must reach each ear exactly when such a direct sound would.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/room_impulse_response.h"

namespace vantor {
namespace {

using testing::RoomScene;
using testing::RoomSetup;
using testing::StereoResponse;
using testing::Box;
using testing::Facing;
using testing::MeshData;

constexpr double kSpeedOfSound = 343.0;
constexpr double kSampleRate = 48000.0;
constexpr double kMillisecond = 1e-3;
// What the result must show: each path within 0.05 ms of its image source.
constexpr double kArrivalTolerance = 0.05 * kMillisecond;
// A path is looked for this close to where it should be, and matched over this much either side of its
// peak; the paths of the room below lie at least 2.1 ms apart.
constexpr double kSearchHalfWidth = 0.3 * kMillisecond;
constexpr double kMatchHalfWidth = 0.5 * kMillisecond;
constexpr double kResponseSeconds = 0.04;
// Mono reverb variant (order 2) and first-order variant (order 3).
constexpr int kQualities[] = {4, 5};
constexpr int kFirstOrderVariant = 5;
// Renders its direct path at first order, as the first-order variant renders every wall reflection.
constexpr int kFirstOrderQuality = 3;

using Vec3 = std::array<double, 3>;

double Distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

Vec3 ToVec3(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// The direct path and the first-order image sources of a box, walls +x, −x, +y, −y, +z, −z.
struct ImageSource {
  std::string name;
  Vec3 position;
};

std::vector<ImageSource> ImageSources(const RoomSetup& room) {
  const Vec3 source = ToVec3(room.source);
  std::vector<ImageSource> images = {{"direct", source}};
  const char* const kWalls[] = {"+x", "-x", "+y", "-y", "+z", "-z"};
  for (int wall = 0; wall < 6; ++wall) {
    const int axis = wall / 2;
    const double plane = wall % 2 == 0 ? room.roomHigh[axis] : room.roomLow[axis];
    Vec3 image = source;
    image[axis] = 2.0 * plane - source[axis];
    images.push_back({kWalls[wall], image});
  }
  return images;
}

// The largest of three neighbouring values lies this far from the middle one, by the parabola through them.
double ParabolicOffset(double before, double at, double after) {
  const double curvature = before - 2.0 * at + after;
  return curvature < 0.0 ? 0.5 * (before - after) / curvature : 0.0;
}

// How much later than `alone` (one path heard by itself) the same path arrives in `room`, looked for
// within kSearchHalfWidth of `expected` seconds: the lag of the best match between the two around the lone
// path's peak (a matched filter), refined between samples by a parabola.
double ArrivalShift(const std::vector<float>& room, const std::vector<float>& alone, double expected) {
  const auto window = static_cast<std::ptrdiff_t>(std::ceil(kMatchHalfWidth * kSampleRate));
  const auto search = static_cast<std::ptrdiff_t>(std::ceil(kSearchHalfWidth * kSampleRate));
  std::ptrdiff_t peak = window;
  for (std::ptrdiff_t i = window; i + window < static_cast<std::ptrdiff_t>(alone.size()); ++i) {
    if (std::fabs(alone[i]) > std::fabs(alone[peak])) peak = i;
  }
  const auto centre = static_cast<std::ptrdiff_t>(std::lround(expected * kSampleRate));
  const auto match = [&](std::ptrdiff_t lag) {
    double sum = 0.0;
    for (std::ptrdiff_t j = peak - window; j <= peak + window; ++j) {
      const std::ptrdiff_t at = j + lag;
      if (at >= 0 && at < static_cast<std::ptrdiff_t>(room.size())) sum += double(alone[j]) * double(room[at]);
    }
    return sum;
  };
  std::ptrdiff_t best = centre - search;
  for (std::ptrdiff_t lag = centre - search; lag <= centre + search; ++lag) {
    if (match(lag) > match(best)) best = lag;
  }
  const double offset = ParabolicOffset(match(best - 1), match(best), match(best + 1));
  return (static_cast<double>(best) + offset) / kSampleRate;
}

const std::vector<float>& Ear(const StereoResponse& response, int ear) {
  return ear == 0 ? response.left : response.right;
}

// A 6 x 3 x 4 m box, the source 1.6 m from the listener, placed so that the seven paths arrive at least
// 2.1 ms apart.
RoomSetup TimingRoom(int quality, bool doppler) {
  RoomSetup setup;
  setup.quality = quality;
  setup.doppler = doppler;
  setup.listener = {0.22f, -0.22f, -1.08f};
  setup.source = {-0.63f, -0.77f, 0.18f};
  setup.scattering = 0.1f;
  return setup;
}

// The direct sound of a source at position, with nothing else to hear: Doppler on, so it arrives
// |position − listener| / c after it was emitted, plus the renderer's latency towards that direction.
RoomSetup LoneSource(int quality, const Vec3& position) {
  RoomSetup setup = TimingRoom(quality, true);
  setup.room = false;
  setup.roomGain = 0.0f;
  setup.source = {static_cast<float>(position[0]), static_cast<float>(position[1]), static_cast<float>(position[2])};
  return setup;
}

// The fit averages its last passes, starting from a 1 m cube, so a room's walls move with every pass until
// that history holds the box alone; how long that takes depends on how busy the machine is. A room counts
// as settled once its early response, rendered a while apart, no longer changes: a pass that still moved a
// wall would shift its reflection by a sample or more, far beyond this share of the response's peak (the
// late tail left from the previous rendering lies below it).
constexpr double kSettledChange = 1e-2;
constexpr auto kRecheckInterval = std::chrono::milliseconds(500);
// Renderings in a row that must agree, so that a stretch in which a busy machine ran no pass is not taken
// for a settled fit.
constexpr int kAgreementsNeeded = 2;
// A guard against a fit that never settles, not a measure of speed.
constexpr auto kSettleGuard = std::chrono::seconds(90);

bool Agree(const StereoResponse& a, const StereoResponse& b) {
  double peak = 0.0, change = 0.0;
  for (int ear = 0; ear < 2; ++ear) {
    const std::vector<float>& x = Ear(a, ear);
    const std::vector<float>& y = Ear(b, ear);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      peak = std::max(peak, double(std::fabs(x[i])));
      change = std::max(change, double(std::fabs(x[i] - y[i])));
    }
  }
  return change <= kSettledChange * peak;
}

// Settles every scene, then the rooms until their responses stop changing; false if the guard ran out.
bool SettleUntilUnchanged(const std::vector<RoomScene*>& all, const std::vector<RoomScene*>& rooms) {
  testing::SettleTogether(all);
  const auto guard = std::chrono::steady_clock::now() + kSettleGuard;
  std::vector<StereoResponse> last;
  for (RoomScene* room : rooms) last.push_back(room->ImpulseResponse(kResponseSeconds));
  for (int agreements = 0; agreements < kAgreementsNeeded;) {
    if (std::chrono::steady_clock::now() > guard) return false;
    testing::SettleTogether(rooms, kRecheckInterval);
    bool unchanged = true;
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      StereoResponse next = rooms[r]->ImpulseResponse(kResponseSeconds);
      unchanged = Agree(last[r], next) && unchanged;
      last[r] = std::move(next);
    }
    agreements = unchanged ? agreements + 1 : 0;
  }
  return true;
}

class RoomPathTimingTest : public ::testing::Test {
 protected:
  // Every scene of the test, settled together; rendered afterwards one at a time.
  static void SetUpTestSuite() {
    std::vector<RoomScene*> all, rooms;
    for (const int quality : kQualities) {
      for (const bool doppler : {true, false}) {
        rooms_.push_back(std::make_unique<RoomScene>(TimingRoom(quality, doppler)));
        all.push_back(rooms_.back().get());
        rooms.push_back(rooms_.back().get());
      }
      const std::vector<ImageSource> images = ImageSources(TimingRoom(quality, true));
      for (std::size_t path = 0; path < images.size(); ++path) {
        const bool firstOrder = quality == kFirstOrderVariant && path > 0;
        lone_.push_back(std::make_unique<RoomScene>(
            LoneSource(firstOrder ? kFirstOrderQuality : quality, images[path].position)));
        all.push_back(lone_.back().get());
      }
    }
    settled_ = SettleUntilUnchanged(all, rooms);
  }
  static void TearDownTestSuite() {
    rooms_.clear();
    lone_.clear();
  }

  static RoomScene& Room(std::size_t quality, bool doppler) { return *rooms_[2 * quality + (doppler ? 0 : 1)]; }
  static RoomScene& Lone(std::size_t quality, std::size_t path) { return *lone_[7 * quality + path]; }

  static std::vector<std::unique_ptr<RoomScene>> rooms_;
  static std::vector<std::unique_ptr<RoomScene>> lone_;
  static bool settled_;
};

std::vector<std::unique_ptr<RoomScene>> RoomPathTimingTest::rooms_;
std::vector<std::unique_ptr<RoomScene>> RoomPathTimingTest::lone_;
bool RoomPathTimingTest::settled_ = false;

// With Doppler on every path reaches each ear |image − listener| / c after the sound left the source;
// with it off the direct sound comes without that delay and every reflection follows it by its extra
// path, (|image − listener| − |source − listener|) / c.
TEST_F(RoomPathTimingTest, ReflectionsArriveWhenTheImageSourcesOfTheBoxSay) {
  ASSERT_TRUE(settled_) << "the rooms' responses still changed after the settling guard";
  for (std::size_t q = 0; q < std::size(kQualities); ++q) {
    const RoomSetup setup = TimingRoom(kQualities[q], true);
    const std::vector<ImageSource> images = ImageSources(setup);
    const Vec3 listener = ToVec3(setup.listener);
    const double directDistance = Distance(listener, ToVec3(setup.source));
    std::vector<StereoResponse> alone;
    for (std::size_t path = 0; path < images.size(); ++path) {
      alone.push_back(Lone(q, path).ImpulseResponse(kResponseSeconds));
    }
    for (const bool doppler : {true, false}) {
      const StereoResponse room = Room(q, doppler).ImpulseResponse(kResponseSeconds);
      // Without Doppler the whole response comes earlier by the direct path's time of flight.
      const double advance = doppler ? 0.0 : directDistance / kSpeedOfSound;
      for (std::size_t path = 0; path < images.size(); ++path) {
        for (int ear = 0; ear < 2; ++ear) {
          const double expected = -advance;
          const double found = ArrivalShift(Ear(room, ear), Ear(alone[path], ear), expected);
          EXPECT_NEAR(found, expected, kArrivalTolerance)
              << "quality " << kQualities[q] << (doppler ? ", Doppler on" : ", Doppler off") << ", path "
              << images[path].name << (ear == 0 ? ", left" : ", right") << ": arrives " << found / kMillisecond
              << " ms after a direct sound from its image source, expected " << expected / kMillisecond;
        }
      }
    }
  }
}


// ---- Moving sources and occluders: glides, never steps ------------------------------------------------

// A sine of this frequency and amplitude A moves by at most 2 A sin(pi f / fs) from one sample to the
// next; a step or a gap in the rendering shows as a step beyond that bound.
constexpr double kPi = 3.14159265358979323846;
constexpr double kSineHz = 500.0;
constexpr float kSineAmplitude = 0.5f;
// The bound's margin: a gain that glides, the reflections' slight pitch shift as their lags change and the
// head-related filters' own response to the sine stay within it.
constexpr double kStepMargin = 1.5;
// High-frequency energy in any window, relative to the signal's energy per window: a click spreads over
// the whole band, a glide leaves nothing there.
constexpr double kBurstShare = 1e-5;  // -50 dB
constexpr double kBurstCutoffHz = 4000.0;
constexpr std::size_t kBurstWindow = 256;
// Blocks rendered before the change starts: the sine's own onset and the filters' ringing lie in them.
constexpr std::size_t kLeadBlocks = 16;

std::vector<float> SineBlock(std::size_t block, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(block * frames + i) / kSampleRate;
    out[i] = kSineAmplitude * float(std::sin(2.0 * kPi * kSineHz * t));
  }
  return out;
}

// The largest sample-to-sample step of x from block `from` on, relative to the bound of a sine of x's peak
// over the blocks within `reach` blocks of the step's own, so a
// source whose level changes slowly is held to its own level.
double LargestStepShare(const std::vector<float>& x, std::size_t frames, std::size_t from, std::size_t reach) {
  const double perUnit = 2.0 * std::sin(kPi * kSineHz / kSampleRate);
  const std::size_t blocks = x.size() / frames;
  std::vector<double> blockPeaks(blocks, 0.0);
  for (std::size_t i = 0; i < blocks * frames; ++i) {
    blockPeaks[i / frames] = std::max(blockPeaks[i / frames], double(std::fabs(x[i])));
  }
  double worst = 0.0;
  for (std::size_t b = from; b < blocks; ++b) {
    double peak = 0.0;
    for (std::size_t k = b > reach ? b - reach : 0; k <= std::min(blocks - 1, b + reach); ++k) {
      peak = std::max(peak, blockPeaks[k]);
    }
    for (std::size_t i = std::max<std::size_t>(b * frames, 1); i < (b + 1) * frames; ++i) {
      if (peak > 0.0) worst = std::max(worst, std::fabs(double(x[i]) - x[i - 1]) / (perUnit * peak));
    }
  }
  return worst;
}

// A second-order Butterworth high-pass (bilinear transform), run twice: a fourth-order slope that takes
// the 500 Hz sine some 70 dB down and leaves a click's spread.
std::vector<double> HighPassed(const std::vector<float>& x) {
  const double w = std::tan(kPi * kBurstCutoffHz / kSampleRate), q = std::sqrt(0.5);
  const double norm = 1.0 / (1.0 + w / q + w * w);
  const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
  const double a1 = 2.0 * (w * w - 1.0) * norm, a2 = (1.0 - w / q + w * w) * norm;
  std::vector<double> y(x.begin(), x.end());
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double& v : y) {
      const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

// The most high-frequency energy any window from sample `from` on holds, relative to the mean energy per
// window of x over [referenceFrom, referenceTo).
double LargestBurstShare(const std::vector<float>& x, std::size_t from, std::size_t referenceFrom,
                         std::size_t referenceTo) {
  const std::vector<double> high = HighPassed(x);
  double reference = 0.0;
  for (std::size_t i = referenceFrom; i < referenceTo; ++i) reference += double(x[i]) * x[i];
  reference *= double(kBurstWindow) / double(referenceTo - referenceFrom);
  double worst = 0.0;
  for (std::size_t start = from; start + kBurstWindow <= x.size(); start += kBurstWindow / 2) {
    double energy = 0.0;
    for (std::size_t i = start; i < start + kBurstWindow; ++i) energy += high[i] * high[i];
    worst = std::max(worst, energy / reference);
  }
  return worst;
}

// Whether every block of x from block `from` on carries sound: its peak at least a tenth of x's.
bool NoGap(const std::vector<float>& x, std::size_t frames, std::size_t from) {
  float peak = 0.0f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  for (std::size_t start = from * frames; start + frames <= x.size(); start += frames) {
    float block = 0.0f;
    for (std::size_t i = start; i < start + frames; ++i) block = std::max(block, std::fabs(x[i]));
    if (block < 0.1f * peak) return false;
  }
  return true;
}

// A source with Doppler off walks across the box at 2 m/s, moved before every block as a host's frame
// loop would: its direct sound and six reflections, each lag gliding as the paths change, never step or
// fall silent.
TEST(MovingSourceTest, GlidesWithoutAStepOrAGapWithDopplerOff) {
  constexpr double kSpeed = 2.0;  // metres per second
  constexpr std::size_t kMovingBlocks = 180;  // about 1.9 s, 3.8 m
  const float kStart[3] = {-1.9f, -0.77f, 0.18f};
  std::vector<std::unique_ptr<RoomScene>> scenes;
  std::vector<RoomScene*> all;
  // A steady tone in a room interferes with its own late field, which at this distance in the timing
  // room is about as loud as the direct sound, into deep minima wherever the source passes; walls that
  // absorb more keep the late field well below the paths under test.
  constexpr float kAbsorbentWalls = 0.6f;
  for (const int quality : kQualities) {
    RoomSetup setup = TimingRoom(quality, false);
    setup.absorption = {kAbsorbentWalls, kAbsorbentWalls, kAbsorbentWalls, kAbsorbentWalls};
    scenes.push_back(std::make_unique<RoomScene>(setup));
    all.push_back(scenes.back().get());
  }
  testing::SettleTogether(all);
  for (std::unique_ptr<RoomScene>& settled : scenes) {
    RoomScene& scene = *settled;
    const int quality = scene.Setup().quality;
    const std::size_t frames = scene.Setup().framesPerBuffer;
    const double stepPerBlock = kSpeed * double(frames) / kSampleRate;
    StereoResponse out;
    for (std::size_t block = 0; block < kLeadBlocks + kMovingBlocks; ++block) {
      const double travelled = block < kLeadBlocks ? 0.0 : double(block - kLeadBlocks) * stepPerBlock;
      const float position[3] = {kStart[0] + float(travelled), kStart[1], kStart[2]};
      RoomScene::Check(vantor_audio_set_source_position(scene.Context(), scene.SourceId(), position));
      scene.Update();
      scene.Render(SineBlock(block, frames), 1, out);
    }
    for (int ear = 0; ear < 2; ++ear) {
      const std::vector<float>& x = Ear(out, ear);
      const std::string where = "quality " + std::to_string(quality) + (ear == 0 ? ", left" : ", right");
      EXPECT_LE(LargestStepShare(x, frames, kLeadBlocks, 2), kStepMargin) << where;
      EXPECT_TRUE(NoGap(x, frames, kLeadBlocks)) << where;
    }
  }
}

struct OccluderCase {
  const char* name;
  float transmission;
};

void PrintTo(const OccluderCase& c, std::ostream* out) { *out << c.name; }

class OccluderEdgeTest : public ::testing::TestWithParam<OccluderCase> {};

// A slab 1 m wide slides across the line of sight between the listener and a source 2 m ahead, 2 cm per
// block (moved by its transform and committed, as a host moves a door): once its edge crosses the line the
// direct path comes through the slab (its transmission) or not at all. The sound glides to its new level:
// no step beyond a sine's bound, no burst of high frequencies, in either reverb variant.
TEST_P(OccluderEdgeTest, EdgeCrossingTheLineOfSightGlides) {
  constexpr float kSlide = 0.02f;  // metres per block
  constexpr std::size_t kSlidingBlocks = 80;
  constexpr float kFirstOffset = -1.3f;  // the slab's edge 0.8 m clear of the line of sight
  // The block at which the edge crosses the line of sight: before it the direct sound is heard whole.
  constexpr std::size_t kCrossing = kLeadBlocks + std::size_t((-0.5f - kFirstOffset) / kSlide);
  for (const int quality : kQualities) {
    RoomSetup setup;
    setup.quality = quality;
    setup.room = false;
    setup.roomGain = 0.0f;  // the direct path alone: only the edge changes the sound
    setup.source = {0.0f, 0.0f, 2.0f};
    RoomScene scene(setup);
    const MeshData slab = Box({-0.5f, -1.0f, 0.9f}, {0.5f, 1.0f, 1.1f}, Facing::Outward);
    VantorMeshConfig config{};
    config.enabled = true;
    config.materialType = 29;
    std::fill(std::begin(config.absorption), std::end(config.absorption), 0.1f);
    config.transmission = GetParam().transmission;
    for (int i = 0; i < 4; ++i) config.transform[5 * i] = 1.0f;
    config.transform[12] = kFirstOffset;
    int mesh = -1;
    RoomScene::Check(vantor_audio_submit_mesh_with_config(scene.Context(), slab.vertices.data(), slab.VertexCount(),
                                                          slab.indices.data(), slab.TriangleCount(), &config, &mesh));
    RoomScene::Check(vantor_audio_commit_scene(scene.Context()));
    const std::size_t frames = scene.Setup().framesPerBuffer;
    StereoResponse out;
    for (std::size_t block = 0; block < kLeadBlocks + kSlidingBlocks; ++block) {
      if (block >= kLeadBlocks) {
        config.transform[12] = kFirstOffset + kSlide * float(block - kLeadBlocks);
        RoomScene::Check(vantor_audio_set_mesh_config(scene.Context(), mesh, &config, VANTOR_MESH_TRANSFORM));
        RoomScene::Check(vantor_audio_commit_scene(scene.Context()));
      }
      scene.Update();
      scene.Render(SineBlock(block, frames), 1, out);
    }
    for (int ear = 0; ear < 2; ++ear) {
      const std::vector<float>& x = Ear(out, ear);
      const std::string where = "quality " + std::to_string(quality) + (ear == 0 ? ", left" : ", right");
      // Held against the loudest block, before the crossing: a click after it would stand out all the more.
      EXPECT_LE(LargestStepShare(x, frames, kLeadBlocks, x.size() / frames), kStepMargin) << where;
      const double burst = LargestBurstShare(x, kLeadBlocks * frames, kLeadBlocks * frames, kCrossing * frames);
      EXPECT_LE(burst, kBurstShare) << where << ": " << 10.0 * std::log10(burst) << " dB";
      // The slab did come between: the level after the crossing is below the level before it.
      double before = 0.0, after = 0.0;
      for (std::size_t i = kLeadBlocks * frames; i < kCrossing * frames; ++i) before = std::max(before, double(std::fabs(x[i])));
      for (std::size_t i = x.size() - frames; i < x.size(); ++i) after = std::max(after, double(std::fabs(x[i])));
      EXPECT_LT(after, 0.5 * before) << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transmissions, OccluderEdgeTest,
                         ::testing::Values(OccluderCase{"transmission0p1", 0.1f}, OccluderCase{"transmission0", 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantor
