#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/audio_buffer.h"
#include "engine/audio_callback_manager.h"
#include "engine/error_code.h"
#include "engine/mesh_config.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"

namespace vantor {

// The abstract rendering context: the seam between the exported C functions and the renderers. Every
// working per-context C function calls one of these operations and answers its result unchanged.
// The order of the virtual operations is fixed; derived contexts must not add virtuals before them.
//
// The mesh, scene, path-count and HRIR operations answer NotSupported unless a mode offers them. The
// base owns the context's audio callbacks.
//
// Threads: the submissions (20, 22, 24) and binaural reads (28, 29) belong to the host's audio thread;
// all other operations to one control thread at a time. Every operation except destruction, GetName,
// GetRenderingConfig and the two callback operations needs Initialize first.
class VantorContext {
 public:
  VantorContext();
  // 0
  virtual ~VantorContext();
  VantorContext(const VantorContext&) = delete;
  VantorContext& operator=(const VantorContext&) = delete;

  // 1: the mode's name.
  virtual std::string GetName() = 0;
  // 2: the record copied at construction, valid for the context's life (null when the record given
  // to the constructor was of another mode).
  virtual const RenderingConfig* GetRenderingConfig() = 0;
  // 3
  virtual int Initialize() = 0;

  // 4 to 14: meshes, materials and the scene.
  virtual int SubmitMeshWithConfig(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                                   std::uint32_t triangleCount, const MeshConfig* config, int* outMeshId);
  virtual int SubmitMeshAndMaterialFactor(const float* vertices, std::uint32_t vertexCount,
                                          const std::uint32_t* indices, std::uint32_t triangleCount,
                                          const float absorption[4], float scattering, float transmission,
                                          int* outMeshId);
  virtual int SubmitMesh(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                         std::uint32_t triangleCount, int materialType, int* outMeshId);
  virtual int RemoveMesh(int meshId);
  virtual int SetMeshEnable(int meshId, bool enable);
  virtual int SetMeshConfig(int meshId, const MeshConfig* config, std::uint32_t mask);
  virtual int CommitScene();
  virtual int UpdateScene();
  virtual int SetMeshScatteringFactor(int meshId, float scattering);
  virtual int SetMeshAbsorptionFactor(int meshId, const float absorption[4]);
  virtual int SetMeshTransmissionFactor(int meshId, float transmission);

  // 15 to 19: sources (control thread).
  virtual int AddSource(const SourceConfig* config, int* outSourceId, bool async) = 0;
  virtual int SetSourceConfig(int sourceId, const SourceConfig* config, std::uint32_t mask) = 0;
  virtual int SetSourceProperty(int sourceId, const std::uint32_t* propertyCode, const void* value) = 0;
  virtual int GetSourceConfig(int sourceId, SourceConfig* out) = 0;
  virtual int RemoveSource(int sourceId, bool async) = 0;

  // 20 to 24: submissions (audio thread) and the bed orientation (control thread).
  virtual int SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) = 0;
  virtual int SetAmbisonicOrientation(const float front[3], const float up[3]) = 0;
  virtual int SubmitPlanarPresetInputBuffer(const float* const* channels, std::size_t frames, int preset,
                                            int param, bool skipLfe) = 0;
  // Does exactly what SetAmbisonicOrientation does.
  virtual int SetAmbisonicBedOrientation(const float front[3], const float up[3]) = 0;
  // Planar channels already de-interleaved by the caller; SubmitPlanarPresetInputBuffer with skipLfe.
  virtual int SubmitInterleavedAmbisonicBuffer(const float* const* channels, std::size_t frames, int preset,
                                               int param) = 0;

  // 25 to 27: the listener (control thread).
  virtual int SetListenerPosition(const float position[3]) = 0;
  virtual int SetListenerOrientation(const float front[3], const float up[3]) = 0;
  virtual int SetListenerPose(const float position[3], const float front[3], const float up[3]) = 0;

  // 28, 29: the binaural read (audio thread); the audio callbacks run inside it.
  virtual int GetInterleavedBinauralBuffer(float* out, std::size_t frames, bool accumulate) = 0;
  virtual int GetPlanarBinauralBuffer(float* const out[2], std::size_t frames, bool accumulate) = 0;

  // 30: stores the new callback id, or -1 for a refused callback, through outCallbackId and answers
  // Success either way; a null outCallbackId registers nothing and answers InvalidArgument.
  virtual int RegisterAudioCallback(AudioCallback callback, AudioCallbackStage stage, void* userData,
                                    int* outCallbackId);
  // 31: answers Success, also for an id that names no registration.
  virtual int UnregisterAudioCallback(int callbackId);

  // 32: the number of path responses currently published.
  virtual int GetNumPathResponses();
  // 33
  virtual int LoadHrir(const char* path, bool alreadyN3D);

  // Not an operation slot: the older, interleaved form of an ambisonic bed, as the C interface takes it.
  // One block of framesPerBuffer frames of (order + 1)² ACN channels, frame by frame, scaled from N3D to
  // SN3D when isN3D is non-zero, is de-interleaved into the context's scratch and handed to
  // SubmitInterleavedAmbisonicBuffer. -1005 for a null block or an order outside 0 to 7 (nothing read);
  // -1 before Initialize.
  // Audio thread: no allocation, no lock, no wait.
  int SubmitInterleavedAmbisonicFrames(const float* interleaved, int order, int isN3D);

 protected:
  // Sizes the de-interleaving scratch once for the largest bed, order 7, so that no bed allocates on
  // the audio thread. A derived Initialize calls it.
  void PrepareInterleavedScratch(std::size_t framesPerBuffer);

  // Created empty with the context and released with it, so no callback outlives its context.
  std::shared_ptr<AudioCallbackManager> callbackManager;

 private:
  AudioBuffer interleavedScratch_;
};

}  // namespace vantor
