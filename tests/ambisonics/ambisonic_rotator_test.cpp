/*
 * Checks AmbisonicRotator by its output blocks, against answers reached another way: encoding the
 * rotated direction, a fitted dense matrix, closed-form first-order gains and energy per degree. A
 * test builds a planar block, publishes a rotation with SetRotation and runs Process, often
 * through the Rotate helper. The rotator keeps state between calls, so their order matters: the
 * first block after a new target turns towards it and arrives in its last sub-block, and the next
 * block with that target is held there throughout. Steady results are therefore read from a second
 * block, or from the tail of the first.
 */
#include "ambisonics/ambisonic_rotator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ambisonics/spherical_harmonics.h"
#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr float kRotationTolerance = 1e-4f;  // encode-then-rotate against encoding the rotated direction
constexpr float kFirstOrderTolerance = 1e-5f;
constexpr float kDegree = std::numbers::pi_v<float> / 180.0f;

using Matrix3 = Eigen::Matrix3f;  // column-major, as SetRotation reads it

// Rotation about the vertical (engine y) axis; +90° turns the front (+z) to the left (+x).
Matrix3 AboutVertical(float degrees) {
  return Eigen::AngleAxisf(degrees * kDegree, Eigen::Vector3f::UnitY()).toRotationMatrix();
}

// Degree l has 2l + 1 channels and starts at channel l², so order N needs (N + 1)² in total: 4 at
// order 1, 16 at order 3, 64 at order 7.
int ChannelCount(int order) { return (order + 1) * (order + 1); }

// SN3D gains of an engine-frame direction (x left, y up, z front); the ambisonic frame is (z, x, y).
std::vector<float> Encode(int order, const Eigen::Vector3f& engine) {
  std::vector<float> gains(static_cast<std::size_t>(ChannelCount(order)));
  // The axes are permuted in this call: engine front (0, 0, 1) goes in as (1, 0, 0) and engine
  // left (1, 0, 0) as (0, 1, 0). Swapping two arguments would still give plausible gains, but for
  // another direction.
  ComputeSphericalHarmonics(order, engine.z(), engine.x(), engine.y(), gains.data(), 0.0f, true, true);
  return gains;
}

// A planar block carrying one plane wave: channel c, frame t = gains[c] · envelope(t). The envelope keeps
// frames distinguishable, so a frame taken from the wrong place shows.
float Envelope(std::size_t t) { return 1.0f + 0.001f * static_cast<float>(t); }
// Neighbouring frames differ by 0.001 times the channel's gain. In channel 0, whose gain is 1,
// that is ten times kRotationTolerance, so a shift by a single frame fails there.
std::vector<float> PlaneWaveBlock(const std::vector<float>& gains, std::size_t frames) {
  std::vector<float> block(gains.size() * frames);
  for (std::size_t c = 0; c < gains.size(); ++c)
    for (std::size_t t = 0; t < frames; ++t) block[c * frames + t] = gains[c] * Envelope(t);
  return block;
}

// Checks the half-open frame range [from, to) in every channel. An ASSERT in a helper returns from
// the helper alone, so the calling test runs on after a failure unless it checks for one itself.
void ExpectFramesCarry(const std::vector<float>& block, std::size_t frames, std::size_t from, std::size_t to,
                       const std::vector<float>& gains, float tolerance, const char* what) {
  for (std::size_t c = 0; c < gains.size(); ++c)
    for (std::size_t t = from; t < to; ++t)
      ASSERT_NEAR(block[c * frames + t], gains[c] * Envelope(t), tolerance)
          << what << " channel " << c << " frame " << t;
}

// The block is taken by value and processed in place, so the caller's input survives for a later
// comparison or a second pass. The target is published anew on each call, even when it has not
// changed.
std::vector<float> Rotate(AmbisonicRotator& rotator, const Matrix3& rotation, std::vector<float> block,
                          std::size_t frames) {
  rotator.SetRotation(rotation.data());
  rotator.Process(block.data(), ChannelCount(rotator.Order()), frames, block.data());
  return block;
}

TEST(AmbisonicRotator, EncodingThenRotatingEqualsEncodingTheRotatedDirectionAtEveryOrder) {
  constexpr std::size_t kFrames = 64;
  std::mt19937 rng(2024);
  std::normal_distribution<float> normal;
  // Three independent normal draws, normalised, give directions spread evenly over the sphere;
  // uniform draws would crowd towards the corners of a cube.
  auto randomUnit = [&] { return Eigen::Vector3f(normal(rng), normal(rng), normal(rng)).normalized(); };
  for (int order = 1; order <= kMaxAmbisonicOrder; ++order) {
    for (int trial = 0; trial < 20; ++trial) {
      // A fresh rotator starts at the identity, so each trial's first block is a turn from there
      // and does not depend on the trial before.
      AmbisonicRotator rotator(order);
      const Eigen::Vector3f direction = randomUnit();
      // The angle stays between 0.1 and 3.1 radians, about 5.7° to 178°. That is above the
      // one-degree threshold below which a target is not adopted, and short of the half turn where
      // both ways round are equally long.
      const Matrix3 rotation =
          Eigen::AngleAxisf(std::uniform_real_distribution<float>(0.1f, 3.1f)(rng), randomUnit())
              .toRotationMatrix();
      const std::vector<float> in = PlaneWaveBlock(Encode(order, direction), kFrames);
      const std::vector<float> expected = Encode(order, rotation * direction);
      const std::vector<float> turning = Rotate(rotator, rotation, in, kFrames);
      // With 64 frames there are two sub-blocks; frames 0 to 31 are still halfway through the
      // turn, and only frames 32 to 63 sit at the target.
      ExpectFramesCarry(turning, kFrames, kFrames - 32, kFrames, expected, kRotationTolerance, "end of the turn");
      const std::vector<float> held = Rotate(rotator, rotation, in, kFrames);
      ExpectFramesCarry(held, kFrames, 0, kFrames, expected, kRotationTolerance, "held");
      // Stops at the first failing trial and names it, since the assertions inside
      // ExpectFramesCarry cannot end this loop.
      if (::testing::Test::HasFailure()) FAIL() << "order " << order << " trial " << trial;
    }
  }
}

// The whole rotation as one dense C × C matrix, found without the recursion: the M with Y(R v) = M Y(v)
// for many directions v, by least squares in double precision. Cross-degree entries come out as they are,
// so a product that mixed degrees, or missed one, would differ from it.
Eigen::MatrixXd DenseRotation(int order, const Matrix3& rotation) {
  const int channels = ChannelCount(order);
  // Four times as many directions as channels, 256 for the 64 channels of order 7, keep the
  // least-squares system well overdetermined.
  const int directions = 4 * channels;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  Eigen::MatrixXd before(channels, directions), after(channels, directions);
  for (int k = 0; k < directions; ++k) {
    const Eigen::Vector3f v = Eigen::Vector3f(normal(rng), normal(rng), normal(rng)).normalized();
    // The vector returned by Encode lives until the end of this statement, and the assignment
    // copies its values into the column by then. The Map must not be stored and used later.
    before.col(k) = Eigen::Map<const Eigen::VectorXf>(Encode(order, v).data(), channels).cast<double>();
    after.col(k) = Eigen::Map<const Eigen::VectorXf>(Encode(order, rotation * v).data(), channels).cast<double>();
  }
  // With B = before and A = after, M B = A gives the normal equations (B Bᵀ) Mᵀ = B Aᵀ. The solver
  // therefore yields Mᵀ, and the last transpose turns it into M.
  return (before * before.transpose()).ldlt().solve(before * after.transpose()).transpose();
}

// Independent noise in each channel, unlike a plane wave, has no fixed relation between channels,
// so a wrong matrix entry cannot be hidden by the others. The same seed repeats the same block.
std::vector<float> NoiseBlock(int channels, std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> block(static_cast<std::size_t>(channels) * frames);
  for (float& x : block) x = uniform(rng);
  return block;
}

// Each output row is summed over all input channels, not just those of its own degree, so leakage
// between degrees shows as an error. The sum runs in double precision to keep its own rounding out
// of the comparison.
void ExpectDenseProduct(const std::vector<float>& out, const std::vector<float>& in, const Eigen::MatrixXd& dense,
                        std::size_t frames, std::size_t from, float tolerance, const char* what) {
  const auto channels = static_cast<std::size_t>(dense.rows());
  for (std::size_t t = from; t < frames; ++t) {
    for (std::size_t row = 0; row < channels; ++row) {
      double expected = 0.0;
      for (std::size_t c = 0; c < channels; ++c) expected += dense(row, c) * in[c * frames + t];
      ASSERT_NEAR(out[row * frames + t], expected, tolerance) << what << " channel " << row << " frame " << t;
    }
  }
}

// Turning block (its last sub-block sits at the target) and held block, on noise in every channel, against
// the dense product. 100 frames leave a short last sub-block.
TEST(AmbisonicRotator, ProductPerDegreeEqualsTheDenseProduct) {
  constexpr float kDenseProductTolerance = 2e-4f;
  constexpr std::size_t kFrames = 100, kLastSubBlock = 96;
  const Eigen::Vector3f oblique = Eigen::Vector3f(0.3f, -1.0f, 0.6f).normalized();
  // The identity case must come out as a plain copy. The half turns have two equally short ways
  // round; whichever is taken, the last sub-block has to land on the target.
  const struct {
    const char* name;
    Matrix3 rotation;
  } kRotations[] = {
      {"identity", Matrix3::Identity()},
      {"180 degrees about the vertical", AboutVertical(180.0f)},
      {"180 degrees about the left axis", Eigen::AngleAxisf(std::numbers::pi_v<float>, Eigen::Vector3f::UnitX()).toRotationMatrix()},
      {"180 degrees about an oblique axis", Eigen::AngleAxisf(std::numbers::pi_v<float>, oblique).toRotationMatrix()},
      {"73 degrees about an oblique axis", Eigen::AngleAxisf(73.0f * kDegree, oblique).toRotationMatrix()},
  };
  // The seed runs on through all orders and rotations, so each block gets its own noise and a
  // result left over from an earlier block would not match.
  unsigned seed = 1;
  for (int order = 1; order <= kMaxAmbisonicOrder; ++order) {
    for (const auto& r : kRotations) {
      SCOPED_TRACE(::testing::Message() << "order " << order << ", " << r.name);
      const Eigen::MatrixXd dense = DenseRotation(order, r.rotation);
      AmbisonicRotator rotator(order);
      const std::vector<float> turningIn = NoiseBlock(ChannelCount(order), kFrames, seed++);
      const std::vector<float> heldIn = NoiseBlock(ChannelCount(order), kFrames, seed++);
      // This call has to come before the held one: it makes the rotator adopt the target, which
      // the second block then keeps from frame 0.
      ExpectDenseProduct(Rotate(rotator, r.rotation, turningIn, kFrames), turningIn, dense, kFrames, kLastSubBlock,
                         kDenseProductTolerance, "turning");
      ExpectDenseProduct(Rotate(rotator, r.rotation, heldIn, kFrames), heldIn, dense, kFrames, 0,
                         kDenseProductTolerance, "held");
    }
  }
}

TEST(AmbisonicRotator, NearTheIdentityBlocksAreCopied) {
  constexpr std::size_t kFrames = 48;
  for (float degrees : {0.0f, 0.5f, 0.99f}) {
    AmbisonicRotator rotator(3);
    const std::vector<float> in = PlaneWaveBlock(Encode(3, {0.3f, -0.4f, 0.866f}), kFrames);
    // The comparison is exact. At 0.99° a real rotation would mix about 1.7% of the front channel
    // into the left one, so equality shows that the block was copied and not multiplied.
    EXPECT_EQ(Rotate(rotator, AboutVertical(degrees), in, kFrames), in) << degrees;
    // Nothing was adopted: a second block is copied too, into a separate buffer as well.
    std::vector<float> out(in.size(), 0.0f);
    rotator.Process(in.data(), ChannelCount(3), kFrames, out.data());
    EXPECT_EQ(out, in) << degrees;
  }
}

// First order, front plane wave rotated by α about the vertical: W = 1, Y = sin α, Z = 0, X = cos α.
std::vector<float> TurnedFront(float degrees) {
  const float a = degrees * kDegree;
  return {1.0f, std::sin(a), 0.0f, std::cos(a)};
}

struct TurnCase {
  const char* name;
  std::vector<float> heldDegrees;  // targets given (and adopted) before the block under test
  // Where the turn starts: the last of heldDegrees, or 0 for a fresh rotator.
  float fromDegrees;
  // May run past 180 so that plain linear interpolation follows the shorter way: 190 describes the
  // same matrix as -170.
  float toDegrees;
  std::size_t frames;
  // Exclusive end frames in rising order; the last equals frames, so the ranges cover the block
  // without gaps.
  std::vector<std::size_t> subBlockEnds;
};

TEST(AmbisonicRotator, TurnsInThirtyTwoFrameStepsAlongTheShorterWay) {
  const TurnCase kCases[] = {
      {"256 frames", {}, 0.0f, 90.0f, 256, {32, 64, 96, 128, 160, 192, 224, 256}},
      {"100 frames", {}, 0.0f, 90.0f, 100, {32, 64, 96, 100}},
      {"from 10 to 11.2 degrees", {10.0f}, 10.0f, 11.2f, 256, {32, 64, 96, 128, 160, 192, 224, 256}},
      {"through 180 degrees", {170.0f}, 170.0f, 190.0f, 128, {32, 64, 96, 128}},
  };
  const std::vector<float> front = {1.0f, 0.0f, 0.0f, 1.0f};
  for (const TurnCase& c : kCases) {
    SCOPED_TRACE(c.name);
    AmbisonicRotator rotator(1);
    // Each held angle gets one 64-frame block, enough to complete the turn to it, so the block
    // under test starts exactly from there.
    for (float held : c.heldDegrees) Rotate(rotator, AboutVertical(held), PlaneWaveBlock(front, 64), 64);
    const std::vector<float> out =
        Rotate(rotator, AboutVertical(c.toDegrees), PlaneWaveBlock(front, c.frames), c.frames);
    std::size_t begin = 0;
    for (std::size_t end : c.subBlockEnds) {
      // A whole sub-block uses the rotation reached at its end, not at its start or middle. For 0°
      // to 90° over 256 frames the first step is 32/256 of the way, 11.25°; over 100 frames the
      // steps are 28.8°, 57.6°, 86.4° and 90°.
      const float t = static_cast<float>(end) / static_cast<float>(c.frames);
      // From 170° to 190° the four steps are 175°, 180°, 185° and 190°. The longer way would
      // already be at 85° after the first step.
      const float degrees = c.fromDegrees + t * (c.toDegrees - c.fromDegrees);
      ExpectFramesCarry(out, c.frames, begin, end, TurnedFront(degrees), kFirstOrderTolerance, "sub-block");
      begin = end;
    }
    const std::vector<float> next =
        Rotate(rotator, AboutVertical(c.toDegrees), PlaneWaveBlock(front, c.frames), c.frames);
    ExpectFramesCarry(next, c.frames, 0, c.frames, TurnedFront(c.toDegrees), kFirstOrderTolerance, "next block");
  }
}

TEST(AmbisonicRotator, TargetsWithinOneDegreeOfTheAdoptedRotationAreNotAdopted) {
  constexpr std::size_t kFrames = 64;
  const std::vector<float> front = {1.0f, 0.0f, 0.0f, 1.0f};
  AmbisonicRotator rotator(1);
  Rotate(rotator, AboutVertical(10.0f), PlaneWaveBlock(front, kFrames), kFrames);
  // 10.5° is held at the adopted 10° for as many blocks as it stays.
  for (int block = 0; block < 3; ++block) {
    // The distance is measured from the adopted 10°, which 10.5° misses by only half a degree.
    // Repeating the block shows that the output does not creep towards the refused target.
    const auto out = Rotate(rotator, AboutVertical(10.5f), PlaneWaveBlock(front, kFrames), kFrames);
    ExpectFramesCarry(out, kFrames, 0, kFrames, TurnedFront(10.0f), kFirstOrderTolerance, "held at 10 degrees");
  }
  // Back near the identity from 11.2°: that block still turns, then blocks are copied exactly.
  Rotate(rotator, AboutVertical(11.2f), PlaneWaveBlock(front, kFrames), kFrames);
  // The 11.2° target is 1.2° from the adopted 10°, so it was taken up. From there 0.4° is 10.8°
  // away and is adopted in turn, although it lies within one degree of the identity.
  const auto returning = Rotate(rotator, AboutVertical(0.4f), PlaneWaveBlock(front, kFrames), kFrames);
  ExpectFramesCarry(returning, kFrames, kFrames - 32, kFrames, TurnedFront(0.4f), kFirstOrderTolerance,
                    "turned back");
  const std::vector<float> in = PlaneWaveBlock(front, kFrames);
  // Multiplying by the 0.4° rotation would put about 0.007 into the Y channel, so exact equality
  // proves the copy.
  EXPECT_EQ(Rotate(rotator, AboutVertical(0.4f), in, kFrames), in);
}

TEST(AmbisonicRotator, NinetyDegreesTurnsAFrontalWaveToTheLeftAtFirstOrder) {
  constexpr std::size_t kFrames = 32;
  AmbisonicRotator rotator(1);
  const std::vector<float> in = PlaneWaveBlock(Encode(1, {0.0f, 0.0f, 1.0f}), kFrames);
  Rotate(rotator, AboutVertical(90.0f), in, kFrames);
  const auto out = Rotate(rotator, AboutVertical(90.0f), in, kFrames);
  ExpectFramesCarry(out, kFrames, 0, kFrames, Encode(1, {1.0f, 0.0f, 0.0f}), kFirstOrderTolerance, "left");
  // Literal gains in the order W, Y, Z, X back up the line above: an axis mix-up inside Encode
  // would alter input and expectation alike, but not these numbers.
  ExpectFramesCarry(out, kFrames, 0, kFrames, {1.0f, 1.0f, 0.0f, 0.0f}, kFirstOrderTolerance, "W and Y only");
}

TEST(AmbisonicRotator, InPlaceAndSeparateBuffersGiveIdenticalOutput) {
  constexpr std::size_t kFrames = 100;
  const Matrix3 rotation = Eigen::AngleAxisf(1.3f, Eigen::Vector3f(1, 2, -0.5f).normalized()).toRotationMatrix();
  // Two rotators are needed because each call advances the state; sharing one would give the
  // second buffer a held block while the first one turned.
  AmbisonicRotator inPlace(5), separate(5);
  const std::vector<float> in =
      PlaneWaveBlock(Encode(5, Eigen::Vector3f(0.2f, 0.9f, -0.3f).normalized()), kFrames);
  for (int block = 0; block < 2; ++block) {  // turning, then held
    // An output channel depends on several input channels, so overwriting one before it has been
    // read for the others would make a differ from b.
    std::vector<float> a = in, b(in.size(), 0.0f);
    inPlace.SetRotation(rotation.data());
    separate.SetRotation(rotation.data());
    inPlace.Process(a.data(), ChannelCount(5), kFrames, a.data());
    separate.Process(in.data(), ChannelCount(5), kFrames, b.data());
    EXPECT_EQ(a, b) << "block " << block;
  }
}

TEST(AmbisonicRotator, MalformedCallsChangeNothing) {
  EXPECT_THROW(AmbisonicRotator(0), std::invalid_argument);
  EXPECT_THROW(AmbisonicRotator(8), std::invalid_argument);
  constexpr std::size_t kFrames = 32;
  AmbisonicRotator rotator(2);
  const std::vector<float> in = PlaneWaveBlock(Encode(2, {0.0f, 0.0f, 1.0f}), kFrames);
  // The value -1 marks untouched output, so any write by the two calls below is seen.
  std::vector<float> out(in.size(), -1.0f);
  rotator.SetRotation(AboutVertical(45.0f).data());
  // Four channels do not match the nine of order 2, and the call after this one has zero frames;
  // both must return without writing.
  rotator.Process(in.data(), ChannelCount(1), kFrames, out.data());
  rotator.Process(in.data(), ChannelCount(2), 0, out.data());
  EXPECT_EQ(out, std::vector<float>(in.size(), -1.0f));
  // A matrix with non-finite entries leaves the published target as it was.
  Matrix3 broken = AboutVertical(45.0f);
  broken(1, 2) = std::numeric_limits<float>::quiet_NaN();
  rotator.SetRotation(broken.data());
  rotator.Process(in.data(), ChannelCount(2), kFrames, out.data());
  // At 32 frames the block is a single sub-block, so this range starts at frame 0 and the entire
  // block must already sit at 45°.
  ExpectFramesCarry(out, kFrames, kFrames - 32, kFrames,
                    Encode(2, AboutVertical(45.0f) * Eigen::Vector3f(0, 0, 1)), kRotationTolerance,
                    "still the 45 degree target");
}

TEST(AmbisonicRotator, WarmedUpTurningAndHeldBlocksMakeNoHeapCall) {
  constexpr std::size_t kFrames = 256;
  AmbisonicRotator rotator(kMaxAmbisonicOrder);
  std::vector<float> block = PlaneWaveBlock(Encode(kMaxAmbisonicOrder, {0.0f, 0.0f, 1.0f}), kFrames);
  Rotate(rotator, AboutVertical(30.0f), block, kFrames);
  // From the adopted 30°, 60° causes a turn, while 60.2° lies within one degree of 60° and is
  // held, so both paths run under the counter.
  const Matrix3 turning = AboutVertical(60.0f), held = AboutVertical(60.2f);
  // Everything that allocates comes before this line. Rotate is avoided below because copying its
  // block argument would itself count as a heap call.
  testing::HeapCallCounter counter;
  rotator.SetRotation(turning.data());
  rotator.Process(block.data(), ChannelCount(kMaxAmbisonicOrder), kFrames, block.data());
  rotator.SetRotation(held.data());
  rotator.Process(block.data(), ChannelCount(kMaxAmbisonicOrder), kFrames, block.data());
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

// Energy per degree is what any rotation keeps, so it holds whatever target a block happened to see.
TEST(AmbisonicRotator, TargetsPublishedFromAnotherThreadKeepEveryBlockARotation) {
  constexpr int kOrder = 3;
  constexpr std::size_t kFrames = 64;
  constexpr float kEnergyTolerance = 1e-3f;
  AmbisonicRotator rotator(kOrder);
  const std::vector<float> gains = Encode(kOrder, Eigen::Vector3f(0.5f, 0.5f, 0.7f).normalized());
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done.load(); ++i) {
      // The angle sweeps from 0 to 5.99 radians in steps of 0.01 and then wraps to 0, so Process
      // can meet both small and large changes of target.
      const Matrix3 rotation =
          Eigen::AngleAxisf(0.01f * static_cast<float>(i % 600), Eigen::Vector3f(0.3f, 1, 0.2f).normalized())
              .toRotationMatrix();
      rotator.SetRotation(rotation.data());
      std::this_thread::yield();
    }
  });
  for (int block = 0; block < 3000; ++block) {
    std::vector<float> data = PlaneWaveBlock(gains, kFrames);
    rotator.Process(data.data(), ChannelCount(kOrder), kFrames, data.data());
    for (int l = 0; l <= kOrder; ++l) {
      float expected = 0.0f, actual = 0.0f;
      for (int c = l * l; c < (l + 1) * (l + 1); ++c) {
        expected += gains[c] * gains[c];
        // Only frame 0 is read, where the envelope is 1 and the gains compare directly. It lies in
        // the first sub-block, so during a turn this tests an intermediate matrix, which must be a
        // true rotation too.
        actual += data[c * kFrames] * data[c * kFrames];
      }
      ASSERT_NEAR(actual, expected, kEnergyTolerance) << "block " << block << " degree " << l;
    }
  }
  // The flag must be set before the join, since the publishing loop ends only when it sees it.
  done.store(true);
  control.join();
}

}  // namespace
}  // namespace vantor
