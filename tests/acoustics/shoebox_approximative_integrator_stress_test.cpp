#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "acoustics/shoebox_approximative_integrator.h"
#include "acoustics/triangle_mesh.h"
#include "support/box_mesh.h"

namespace vantor {
namespace {

// Every hand-over of the integrator at once: the update thread renders and adds and removes sources,
// the worker casts and probes, an audio thread takes the path sets and reads them, a control thread
// moves the listener and the sources, changes a material, toggles a mesh and commits, and one more
// thread asks for the path count. That one writes nothing the others read, so no synchronisation of
// theirs can hide a race of its reads. The thread sanitizer is the judge; the checks below only make
// sure that everything ran.
constexpr int kRenderSteps = 1500;
constexpr int kStepsPerSourceChange = 40;
constexpr int kStepsPerPause = 8;
constexpr int kControlStepsPerCommit = 25;
constexpr int kLifecycles = 40;
constexpr std::uint32_t kRaysPerPass = 250;
constexpr std::uint64_t kMaxPathResponses = 40;
constexpr int kMovingSources = 6;
constexpr int kChurningSourceId = 100;

using testing::Box;
using testing::Facing;
using testing::MeshData;
using Vec3 = std::array<float, 3>;

int AddMesh(Scene& scene, const MeshData& mesh, const std::shared_ptr<Material>& material) {
  return scene.AddMesh(mesh.VertexCount(), mesh.vertices.data(), mesh.TriangleCount(), mesh.indices.data(),
                       kIdentityTransform.data(), material);
}

std::shared_ptr<DirectiveSoundSource> MakeSource(int id, const Vec3& position) {
  const float front[3] = {0.0f, 0.0f, 1.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  return std::make_shared<DirectiveSoundSource>(position.data(), front, up, energy, 0.1f, id, 0.1f, 1.0f, 1.0f);
}

// What an audio block does with the newest set of one chain.
// Audio thread: no allocation, no lock, no wait.
bool RenderSet(SpatialPathSwapChain& chain) {
  chain.AcquireNewest();
  bool finite = true;
  for (const auto& entry : *chain.GetReadSlot()) {
    for (const SpatialPathResponse& path : entry.second) finite = finite && std::isfinite(path.bandGains[0]);
  }
  return finite;
}

class World {
 public:
  World() {
    AddMesh(scene_, Box({-4.0f, -1.5f, -5.0f}, {4.0f, 1.5f, 5.0f}, Facing::Inward), std::make_shared<Material>(0.3f, 0.2f, 0.0f));
    partition_ = AddMesh(scene_, Box({-2.0f, -1.5f, -0.1f}, {2.0f, 0.5f, 0.1f}, Facing::Inward), partitionMaterial_);
    tracer_->CommitScene(scene_);
    for (int i = 0; i < kMovingSources; ++i) {
      moving_.push_back(MakeSource(i, {-3.0f + static_cast<float>(i), 0.0f, -3.0f}));
      sources_[i] = moving_.back();
    }
  }

  std::unique_ptr<ShoeboxApproximativeIntegrator> MakeIntegrator(bool foaReverb) {
    return std::make_unique<ShoeboxApproximativeIntegrator>(
        listener_, tracer_, 1, std::make_shared<Sampler>(0, kRaysPerPass),
        std::make_shared<ShoeboxRoomEstimator>(kRaysPerPass, 8), sources_, kMaxPathResponses, foaReverb);
  }

  // Update thread, between render steps: the source map may change only there.
  void ToggleChurningSource() {
    if (sources_.erase(kChurningSourceId) == 0) sources_[kChurningSourceId] = MakeSource(kChurningSourceId, {1.0f, 0.5f, 3.0f});
  }

  // Control thread.
  void Disturb(std::mt19937& random, int step) {
    std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
    listener_->SetPosition(0.5f + jitter(random), 0.2f, 2.0f + jitter(random));
    for (int i = 0; i < kMovingSources; ++i) moving_[i]->SetPosition(-3.0f + static_cast<float>(i), jitter(random), -3.0f);
    partitionMaterial_->SetScattering(0.5f + jitter(random));
    partitionMaterial_->SetTransmission(0.5f + jitter(random));
    const float absorption[4] = {0.5f + jitter(random), 0.5f, 0.5f, 0.5f};
    partitionMaterial_->SetAbsorption(absorption);
    if (step % kControlStepsPerCommit == 0) {
      if ((step / kControlStepsPerCommit) % 2 == 0) {
        scene_.DisableMesh(partition_);
      } else {
        scene_.EnableMesh(partition_);
      }
      tracer_->CommitScene(scene_);
    }
  }

  Scene& GetScene() { return scene_; }

 private:
  std::shared_ptr<OmniListener> listener_ = std::make_shared<OmniListener>();
  std::shared_ptr<RayTracer> tracer_ = std::make_shared<RayTracer>();
  std::shared_ptr<Material> partitionMaterial_ = std::make_shared<Material>(0.5f, 0.5f, 0.5f);
  Scene scene_;
  int partition_ = -1;
  std::vector<std::shared_ptr<DirectiveSoundSource>> moving_;
  SoundSourceMap sources_;
};

TEST(ShoeboxApproximativeIntegratorStress, AllHandOversRunConcurrently) {
  for (const bool foa : {false, true}) {
    SCOPED_TRACE(foa ? "first-order variant" : "mono variant");
    World world;
    auto integrator = world.MakeIntegrator(foa);
    const auto pathChain = integrator->GetPathSwapChain();
    const auto reflectionChain = integrator->GetReflectionPathSwapChain();
    std::atomic<bool> done{false};
    std::atomic<bool> allFinite{true};
    std::atomic<std::int32_t> largestCount{0};

    std::thread audio([&] {
      while (!done.load()) {
        bool finite = RenderSet(*pathChain);
        if (reflectionChain) finite = RenderSet(*reflectionChain) && finite;
        if (!finite) allFinite.store(false);
      }
    });
    std::thread control([&] {
      std::mt19937 random(7);
      for (int step = 0; !done.load(); ++step) {
        world.Disturb(random, step);
        std::this_thread::yield();
      }
    });
    std::thread counter([&] {
      std::int32_t largest = 0;
      while (!done.load()) largest = std::max(largest, integrator->CountPathResponses());
      largestCount.store(largest);
    });
    for (int step = 0; step < kRenderSteps; ++step) {
      integrator->Render(world.GetScene());
      if (step % kStepsPerSourceChange == 0) world.ToggleChurningSource();
      if (step % kStepsPerPause == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done.store(true);
    audio.join();
    control.join();
    counter.join();

    EXPECT_FALSE(integrator->WorkerFailed());
    EXPECT_GT(integrator->GetReverbTimes()[0], 0.0f) << "the worker never published a room";
    EXPECT_TRUE(allFinite.load());
    EXPECT_GT(largestCount.load(), 0);
    EXPECT_LE(largestCount.load(), static_cast<std::int32_t>((foa ? 2 : 1) * kMaxPathResponses));
    integrator.reset();
    // The chains outlive the integrator while a processor still holds them.
    EXPECT_TRUE(RenderSet(*pathChain));
  }
}

// Integrators built, rendered a few times at random moments of their worker's cycle and destroyed, while
// an audio thread keeps taking from their chains: every start, stop and join is race-free and returns.
TEST(ShoeboxApproximativeIntegratorStress, StartAndTeardownAtAnyMomentOfThePass) {
  World world;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> renders(0, 3);
  std::uniform_int_distribution<int> pauseMicroseconds(0, 25000);
  for (int cycle = 0; cycle < kLifecycles; ++cycle) {
    auto integrator = world.MakeIntegrator(cycle % 2 == 1);
    const auto chain = integrator->GetPathSwapChain();
    std::atomic<bool> done{false};
    std::thread audio([&] {
      while (!done.load()) RenderSet(*chain);
    });
    const int count = renders(random);
    for (int i = 0; i < count; ++i) {
      integrator->Render(world.GetScene());
      std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
    }
    EXPECT_FALSE(integrator->WorkerFailed());
    integrator.reset();
    done.store(true);
    audio.join();
  }
}

}  // namespace
}  // namespace vantor
