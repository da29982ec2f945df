#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "acoustics/ray_tracer.h"

namespace vantor {
namespace {

constexpr int kCommits = 1500;
// How long the committing thread waits, at most, for a query to see the last committed state.
constexpr std::chrono::seconds kSettledCheckGuard{10};
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNearLimit = 1e-7f;
constexpr float kDistanceTolerance = 1e-4f;
constexpr float kNormalTolerance = 1e-5f;

// The scene along +z from the origin. The slope crosses the first ray at kSlopeNear when placed plainly,
// or at kSlopeFar when stretched along x, which turns its normal; the back wall is always there. The
// small wall crosses only the second ray, at a distance d that comes back in its own material's
// scattering, d / kScatteringPerMetre, with a new Material every time it is added.
constexpr float kSlopeNear = 2.0f;
constexpr float kSlopeFar = 4.0f;
constexpr float kBack = 10.0f;
constexpr float kSmallWallAt[] = {3.0f, 5.0f, 7.0f};
constexpr float kScatteringPerMetre = 10.0f;
constexpr float kSecondRayX = 5.5f;

const float kFirstOrigin[3] = {0.0f, 0.3f, 0.0f};
const float kSecondOrigin[3] = {kSecondRayX, 0.2f, 0.0f};
const float kAlongZ[3] = {0.0f, 0.0f, 1.0f};
const float kBackwards[3] = {0.0f, 0.0f, -1.0f};

MeshTransform Placement(float scaleX, float x, float z) {
  MeshTransform m = kIdentityTransform;
  m[0] = scaleX;
  m[12] = x;
  m[14] = z;
  return m;
}

// The state a commit left, packed so that it travels in one atomic.
struct Committed {
  bool slopeEnabled = true;
  bool slopeStretched = false;
  int smallWall = -1;  // index into kSmallWallAt, -1 when absent

  int Pack() const { return (slopeEnabled ? 1 : 0) | (slopeStretched ? 2 : 0) | ((smallWall + 1) << 2); }
  static Committed Unpack(int packed) { return {(packed & 1) != 0, (packed & 2) != 0, (packed >> 2) - 1}; }
};

bool NormalIs(const RayHit& hit, float x, float z) {
  const float length = std::sqrt(x * x + z * z);
  return std::fabs(hit.normal[0] - x / length) < kNormalTolerance && std::fabs(hit.normal[1]) < kNormalTolerance &&
         std::fabs(hit.normal[2] - z / length) < kNormalTolerance;
}

bool At(const RayHit& hit, float distance) {
  return hit.hit && std::fabs(hit.distance - distance) < kDistanceTolerance && hit.primitive &&
         hit.primitive->material == hit.material;
}

class RayTracerStress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slope: plane z = x / 2 in its own frame, wound to face -z, normal (1, 0, -2)/√5.
    const float slope[12] = {-1, -1, -0.5f, -1, 1, -0.5f, 1, -1, 0.5f, 1, 1, 0.5f};
    const float back[12] = {-10, -10, 0, -10, 10, 0, 10, -10, 0, 10, 10, 0};
    const MeshTransform plain = Placement(1, 0, kSlopeNear);
    const MeshTransform behind = Placement(1, 0, kBack);
    slopeId = scene.AddMesh(4, slope, 2, kQuad, plain.data(), slopeMaterial);
    backId = scene.AddMesh(4, back, 2, kQuad, behind.data(), backMaterial);
    ASSERT_GE(slopeId, 0);
    ASSERT_GE(backId, 0);
  }

  int AddSmallWall(int position) {
    const float wall[12] = {-0.5f, -0.5f, 0, -0.5f, 0.5f, 0, 0.5f, -0.5f, 0, 0.5f, 0.5f, 0};
    const float distance = kSmallWallAt[position];
    const MeshTransform placement = Placement(1, kSecondRayX, distance);
    const auto material = std::make_shared<Material>(0.2f, distance / kScatteringPerMetre, 0.1f);
    return scene.AddMesh(4, wall, 2, kQuad, placement.data(), material);
  }

  // The state of the slope that the first ray's hit belongs to: 1 plain, 2 stretched, 3 out of the scene,
  // 0 none.
  int FirstRayState(const RayHit& hit) const {
    const bool onSlope = hit.meshId == slopeId && hit.material == slopeMaterial;
    if (onSlope && At(hit, kSlopeNear) && NormalIs(hit, 1, -2)) return 1;
    if (onSlope && At(hit, kSlopeFar) && NormalIs(hit, 1, -4)) return 2;
    if (hit.meshId == backId && hit.material == backMaterial && At(hit, kBack) && NormalIs(hit, 0, -1)) return 3;
    return 0;
  }

  // Index into kSmallWallAt of the small wall the second ray met, -1 for the back wall, -2 for an answer
  // that belongs to no state.
  int SecondRayState(const RayHit& hit) const {
    if (At(hit, kBack) && hit.meshId == backId && hit.material == backMaterial) return -1;
    for (int k = 0; k < 3; ++k) {
      if (At(hit, kSmallWallAt[k]) && hit.meshId != slopeId && hit.meshId != backId &&
          hit.material->GetScattering() == kSmallWallAt[k] / kScatteringPerMetre && NormalIs(hit, 0, -1)) {
        return k;
      }
    }
    return -2;
  }

  static int ExpectedFirstRayState(const Committed& state) {
    if (!state.slopeEnabled) return 3;
    return state.slopeStretched ? 2 : 1;
  }

  static constexpr std::uint32_t kQuad[6] = {0, 1, 2, 1, 3, 2};

  Scene scene;
  RayTracer tracer;
  const std::shared_ptr<Material> slopeMaterial = std::make_shared<Material>(0.3f, 0.5f, 0.0f);
  const std::shared_ptr<Material> backMaterial = std::make_shared<Material>(0.4f, 0.9f, 0.0f);
  int slopeId = -1;
  int backId = -1;
};

// One thread changes and commits the scene (moves and stretches, enables and disables, removes and adds,
// reusing a freed id before the commit) while two threads query. Every answer must belong to one committed
// state with the material of the mesh it met; an answer given while no commit ran must belong to exactly
// the state the last commit left.
TEST_F(RayTracerStress, QueriesAnswerForOneCommittedStateWhileAThirdThreadCommits) {
  // Even while no commit runs; the state published with an even value is the one that commit left.
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<int> committedState{Committed{}.Pack()};
  std::atomic<bool> done{false};
  std::atomic<int> foreignAnswers{0};
  std::atomic<int> staleAnswers{0};
  std::atomic<int> exactChecks{0};
  ASSERT_TRUE(tracer.CommitScene(scene));

  auto query = [&] {
    const Ray first(kFirstOrigin, kAlongZ, kInfinity, kNearLimit);
    const Ray firstShort(kFirstOrigin, kAlongZ, (kSlopeNear + kSlopeFar) / 2, kNearLimit);
    const Ray firstToTheBack(kFirstOrigin, kAlongZ, kBack + 1, kNearLimit);
    const Ray second(kSecondOrigin, kAlongZ, kInfinity, kNearLimit);
    const Ray away(kFirstOrigin, kBackwards, kInfinity, kNearLimit);
    RayHit firstHit, secondHit;
    while (!done.load()) {
      const std::uint32_t before = sequence.load();
      const Committed state = Committed::Unpack(committedState.load());
      tracer.Intersect(first, scene, firstHit);
      const bool occludedShort = tracer.Occluded(firstShort, scene);
      tracer.Intersect(second, scene, secondHit);
      const bool backOccludes = tracer.Occluded(firstToTheBack, scene);
      const bool awayOccluded = tracer.Occluded(away, scene);
      const bool settled = before % 2 == 0 && sequence.load() == before;

      // Each query on its own belongs to some committed state; a commit may fall between two of them.
      const int firstState = FirstRayState(firstHit);
      const int secondState = SecondRayState(secondHit);
      if (firstState == 0 || secondState == -2 || !backOccludes || awayOccluded) foreignAnswers.fetch_add(1);
      if (settled) {
        exactChecks.fetch_add(1);
        const int expected = ExpectedFirstRayState(state);
        if (firstState != expected || occludedShort != (expected == 1) || secondState != state.smallWall) {
          staleAnswers.fetch_add(1);
        }
      }
    }
  };
  std::thread firstQuery(query);
  std::thread secondQuery(query);

  std::minstd_rand choices(7);
  Committed state;
  int smallWallId = -1;
  bool changesApplied = true;
  for (int round = 0; round < kCommits && changesApplied; ++round) {
    const unsigned choice = choices() % 6;
    if (choice == 0) {
      state.slopeStretched = !state.slopeStretched;
      const MeshTransform placement = state.slopeStretched ? Placement(2, 0, kSlopeFar) : Placement(1, 0, kSlopeNear);
      scene.SetMeshTransform(slopeId, placement.data());
    } else if (choice == 1) {
      state.slopeEnabled = !state.slopeEnabled;
      state.slopeEnabled ? scene.EnableMesh(slopeId) : scene.DisableMesh(slopeId);
    } else {
      // Remove, add, or both before one commit (the new wall then takes the freed id).
      if (smallWallId >= 0 && choice != 2) {
        scene.RemoveMesh(smallWallId);
        smallWallId = -1;
        state.smallWall = -1;
      }
      if (smallWallId < 0 && choice != 3) {
        state.smallWall = static_cast<int>(choices() % 3);
        smallWallId = AddSmallWall(state.smallWall);
        changesApplied = smallWallId >= 0;
      }
    }
    sequence.fetch_add(1);
    changesApplied = changesApplied && tracer.CommitScene(scene);
    committedState.store(state.Pack());
    sequence.fetch_add(1);
    scene.ReleaseRetiredMeshes();
  }
  // On a busy machine the commits can all be over before a query thread has run once between two of
  // them; the last state then stays settled, so give the queries a look at it (guarded, never timed).
  const auto giveUp = std::chrono::steady_clock::now() + kSettledCheckGuard;
  while (exactChecks.load() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  done.store(true);
  firstQuery.join();
  secondQuery.join();

  EXPECT_TRUE(changesApplied);
  EXPECT_EQ(foreignAnswers.load(), 0);
  EXPECT_EQ(staleAnswers.load(), 0);
  EXPECT_GT(exactChecks.load(), 0);
}

}  // namespace
}  // namespace vantor
