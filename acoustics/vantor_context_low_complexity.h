#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "acoustics/low_complexity_object_processor.h"
#include "acoustics/shoebox_approximative_integrator.h"
#include "dsp/aligned_allocator.h"
#include "dsp/sequenced_double_buffer.h"
#include "engine/ambisonic_render_context.h"
#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/rendering_config.h"

namespace vantor {

class ArtificialReverb;
class Material;
class RayTracer;
class Sampler;
class Scene;
class ShoeboxRoomEstimator;

namespace testing {
// Lets the context's own tests read a mesh's material and the scene's recorded changes.
struct VantorContextLowComplexityPeer;
}

// Environmental acoustics, low complexity (mode 2, "EnvironmentalAcoustics-LC"). The host's meshes form a
// scene that an Embree ray tracer mirrors; a room integrator fits a shoebox room around the listener on
// its worker thread and, at every scene update, traces each source's direct path through the scene
// (weakened by every wall it crosses) and builds the six first-order wall reflections of the room. Each
// source block is split into four bands and rendered along its paths by the early-reflection encoder; a
// late reverb whose decay follows the fitted room is added. Two variants, fixed by the configuration's
// foaReverb: the mono one (all paths into the main bus, a mono send into a stereo reverb) and the
// first-order one (wall reflections into six first-order wall buffers, split by each wall's scattering
// into a specular part and a diffuse part through a first-order reverb, both decoded with the order-1
// bus).
//
// Beds, head-locked stereo, the listener, HRIR loading and the binaural fetch are those of every binaural
// context (AmbisonicRenderContext).
//
// Threads: sources, meshes and the listener on control threads; CommitScene and UpdateScene on the
// update thread (the control thread by default); submissions and fetches on the audio thread, which
// never allocates, locks or waits and never reads the control side's source table. The source table is
// shared by the source operations and the scene update under a mutex of the control side, so a host may
// run them on different threads; the update holds it only to copy the table, never while a host law
// runs, so a law may call any operation of the context (an UpdateScene from inside the running update
// answers 0 at once).
//
// Before Initialize: the operations on a source id answer -1001 (no source exists), the material
// setters 0 (no mesh has a material), SetAmbisonicOrientation stores the orientation (kept after
// Initialize) and answers 0, CommitScene answers -1007 (SceneNotReady); every other operation except
// destruction, GetName, GetRenderingConfig and the callback operations answers -1 (Failure) before it
// looks at its arguments.
class VantorContextLowComplexity final : public AmbisonicRenderContext {
 public:
  using ObjectProcessor = LowComplexityObjectProcessor;

  // A record whose mode is not 2 leaves the context without configuration (and it cannot be initialised).
  explicit VantorContextLowComplexity(const RenderingConfigLowComplexity* config);
  ~VantorContextLowComplexity() override;

  std::string GetName() override;
  const RenderingConfigLowComplexity* GetRenderingConfig() override;
  // Builds every component once; a second call answers -1 and changes nothing.
  int Initialize() override;

  int SubmitMeshWithConfig(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                           std::uint32_t triangleCount, const MeshConfig* config, int* outMeshId) override;
  int SubmitMeshAndMaterialFactor(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                                  std::uint32_t triangleCount, const float absorption[4], float scattering,
                                  float transmission, int* outMeshId) override;
  int SubmitMesh(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                 std::uint32_t triangleCount, int materialType, int* outMeshId) override;
  int RemoveMesh(int meshId) override;
  int SetMeshEnable(int meshId, bool enable) override;
  int SetMeshConfig(int meshId, const MeshConfig* config, std::uint32_t mask) override;
  int CommitScene() override;
  int UpdateScene() override;
  int SetMeshScatteringFactor(int meshId, float scattering) override;
  int SetMeshAbsorptionFactor(int meshId, const float absorption[4]) override;
  int SetMeshTransmissionFactor(int meshId, float transmission) override;

  int AddSource(const SourceConfig* config, int* outSourceId, bool async) override;
  int SetSourceConfig(int sourceId, const SourceConfig* config, std::uint32_t mask) override;
  int SetSourceProperty(int sourceId, const std::uint32_t* propertyCode, const void* value) override;
  int GetSourceConfig(int sourceId, SourceConfig* out) override;
  int RemoveSource(int sourceId, bool async) override;
  int SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) override;

  int GetNumPathResponses() override;

  // For tools and tests (, on the update thread after UpdateScene): the room model's parts as
  // Initialize built them; empty or unusable before it.
  const std::shared_ptr<ShoeboxApproximativeIntegrator>& GetIntegrator() const { return integrator; }
  const std::shared_ptr<Scene>& GetScene() const { return scene; }
  const std::shared_ptr<RayTracer>& GetRayTracer() const { return rayTracer; }

 protected:
  // Audio thread: no allocation, no lock, no wait.
  void RenderBlock() override;

 private:
  friend struct testing::VantorContextLowComplexityPeer;

  using ProcessorBank = LockFreeThreadSafeObjectBank<ObjectProcessor>;
  using WallScatterings = std::array<float, 6>;

  bool FoaVariant() const { return config->foaReverb != 0; }

  // Meshes.
  int AddMesh(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
              std::uint32_t triangleCount, const MeshConfig& record);
  int SubmitMeshRecord(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                       std::uint32_t triangleCount, const MeshConfig& record, int* outMeshId);
  bool NamesMesh(int meshId) const;
  std::shared_ptr<Material> FindMeshMaterial(int meshId) const;

  // Sources.
  LowComplexityProcessorSetup MakeProcessorSetup(const std::shared_ptr<DirectiveSoundSource>& source) const;
  void StoreOrRebuild(int sourceId, ObjectProcessor& processor, const SourceConfig& record, bool applyDoppler);

  // Scene update.
  void FollowSourceDistances();
  void PublishWallScatterings();
  void PublishLateField();

  // Render.
  // The pending sources' blocks split side by side, then each rendered in the order it was submitted.
  // Audio thread: no allocation, no lock, no wait.
  void RenderPendingSources();
  // Audio thread: no allocation, no lock, no wait.
  void MixWallsIntoFirstOrderBus();
  // Audio thread: no allocation, no lock, no wait.
  void AddMonoReverb();

  std::shared_ptr<RenderingConfigLowComplexity> config;
  // The source table of the control side (source operations, the scene update's copy of it).
  mutable std::mutex sourcesMutex;
  SoundSourceMap sources;
  // The scene update's copy of the table, which the integrator walks with no lock held; copied again
  // only when the table changed, so it holds the sources of the last update until the next one.
  // Declared before the integrator, which keeps its address.
  SoundSourceMap renderSources;
  // Per source, the longest path the last scene update found, with the positions and the room epoch it
  // was found for.
  struct FollowedPath {
    bool found = false;
    std::array<float, 3> position;
    std::array<float, 3> listener;
    std::uint64_t roomEpoch = 0;
    float longest = 0.0f;
  };
  std::unordered_map<int, FollowedPath> followedPaths;
  // One scene update at a time (the integrator's render step is not re-entrant), and the thread that
  // runs it, so a host law calling back into the update answers at once instead of waiting for itself.
  std::mutex updateMutex;
  std::atomic<std::thread::id> updatingThread;
  std::shared_ptr<ProcessorBank> objectBank;
  // The scene outlives the integrator, whose worker traces it.
  std::shared_ptr<Scene> scene;
  std::vector<AlignedFloatVector> wallBuffers;
  AlignedFloatVector foaSpecularBuffer;
  AlignedFloatVector foaDiffuseBuffer;
  std::shared_ptr<RayTracer> rayTracer;
  std::unordered_map<int, std::shared_ptr<Material>> meshMaterials;
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<ShoeboxRoomEstimator> roomEstimator;
  std::shared_ptr<ShoeboxApproximativeIntegrator> integrator;
  std::shared_ptr<ArtificialReverb> reverb;
  // The scattering of the six walls of the room the last scene update adopted, handed to the audio
  // thread whole.
  SequencedDoubleBuffer<WallScatterings> wallScatterings;
  // The energy the late reverb is to bring to each ear per unit of a source's diffuse-field energy, per
  // unit of its input (mono: into each ear; first order: into each of its four channels).
  float lateEarEnergy = 1.0f;
  AlignedFloatVector delayedSourceBuffer;
  AlignedFloatVector reverbSend;
  AlignedFloatVector reverbOutput;
  // The paths bound for the main bus, added into it in one tiled pass once the block's sources have
  // rendered; those beyond its room go into the bus at once.
  std::unique_ptr<AmbisonicTileAccumulator> stagedPaths;
  LowComplexityRenderTargets renderTargets;
  // The spatialised sources submitted since the last render, in submission order, each with its block
  // staged (audio thread only). Room for maxSources, reserved by Initialize; the bank releases a processor
  // only once no reader holds it, so dropping these references never destroys one here.
  std::vector<std::shared_ptr<ObjectProcessor>> pendingSources;
};

}  // namespace vantor
