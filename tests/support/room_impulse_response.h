#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"
#include "support/box_mesh.h"

namespace vantor::testing {

// A box room made of one inward-facing mesh, a listener and one source in it, driven through the C
// interface as a host drives it; impulse responses rendered from it are what a host would hear.
struct RoomSetup {
  int mode = VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS;  // free field: no room, the same listener and source
  int quality = 5;
  std::size_t framesPerBuffer = 512;
  std::size_t sampleRate = 48000;
  std::array<float, 3> roomLow = {-3.0f, -1.5f, -2.0f};
  std::array<float, 3> roomHigh = {3.0f, 1.5f, 2.0f};
  std::array<float, 4> absorption = {0.2f, 0.2f, 0.2f, 0.2f};  // energy fractions, bands 1, 2, 4, 8 kHz
  float scattering = 0.1f;
  float transmission = 0.0f;
  std::array<float, 3> listener = {0.0f, 0.0f, 0.0f};
  std::array<float, 3> source = {0.0f, 0.0f, 1.0f};
  bool doppler = false;
  // Without the room an environmental context holds no mesh: the source is heard along its direct path
  // alone, and with room gain 0 it sends nothing to the late reverb either.
  bool room = true;
  float roomGain = 1.0f;
};

// Left and right ear of a rendered response, sample by sample.
struct StereoResponse {
  std::vector<float> left;
  std::vector<float> right;
};

// The scene-update rhythm a host keeps: the room worker starts a pass no sooner than 20 ms after the
// last one, and only once an update asked for it.
inline constexpr auto kRoomUpdatePeriod = std::chrono::milliseconds(25);
// Long enough for the fit of every quality to settle (the slowest averages 200 passes).
inline constexpr auto kRoomSettleTime = std::chrono::milliseconds(5500);

class RoomScene {
 public:
  explicit RoomScene(const RoomSetup& setup) : setup_(setup) {
    Check(vantor_audio_create_context_by_mode(&context_, setup.mode, setup.quality, setup.framesPerBuffer,
                                              setup.sampleRate));
    Check(vantor_audio_initialize_context(context_));
    if (Environmental()) AddRoom();
    const float front[3] = {0.0f, 0.0f, 1.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    Check(vantor_audio_set_listener_pose(context_, setup.listener.data(), front, up));
    VantorSourceConfig config = DefaultSourceConfig();
    std::copy(setup.source.begin(), setup.source.end(), config.position);
    config.doppler = setup.doppler;
    config.roomGain = setup.roomGain;
    Check(vantor_audio_add_source_with_config(context_, &config, &source_, false));
  }
  ~RoomScene() { vantor_audio_destroy(context_); }
  RoomScene(const RoomScene&) = delete;
  RoomScene& operator=(const RoomScene&) = delete;

  bool Environmental() const { return setup_.mode == VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS; }
  bool HasRoom() const { return Environmental() && setup_.room; }

  // What vantor_audio_add_source builds, as the header lists it.
  static VantorSourceConfig DefaultSourceConfig() {
    VantorSourceConfig config{};
    config.front[2] = 1.0f;
    config.up[1] = 1.0f;
    config.directivityOrder = 1.0f;
    config.size = 0.1f;
    config.gain = 1.0f;
    config.roomGain = 1.0f;
    config.attenuationMode = 2;
    config.minDistance = 0.25f;
    config.maxDistance = 250.0f;
    return config;
  }

  VantorContext* Context() const { return context_; }
  int SourceId() const { return source_; }
  int RoomMeshId() const { return roomMesh_; }
  const RoomSetup& Setup() const { return setup_; }

  // A free-field context has no scene to update.
  void Update() {
    if (Environmental()) Check(vantor_audio_update_scene(context_));
  }

  // Another source with the scene's settings at position; returns its id. A source not submitted in a
  // block is silent in it, so each source's response can be rendered on its own.
  int AddSource(const std::array<float, 3>& position) {
    VantorSourceConfig config = DefaultSourceConfig();
    std::copy(position.begin(), position.end(), config.position);
    config.doppler = setup_.doppler;
    int id = -1;
    Check(vantor_audio_add_source_with_config(context_, &config, &id, false));
    return id;
  }

  // Renders blocks of mono input (the block's first framesPerBuffer samples of input, zero beyond its
  // end) and appends what the ears get.
  void Render(const std::vector<float>& input, std::size_t blocks, StereoResponse& out) {
    Render(source_, input, blocks, out);
  }
  // The same for the source with the given id.
  void Render(int sourceId, const std::vector<float>& input, std::size_t blocks, StereoResponse& out) {
    const std::size_t n = setup_.framesPerBuffer;
    std::vector<float> block(n), left(n), right(n);
    float* const ears[2] = {left.data(), right.data()};
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < n; ++i) block[i] = b * n + i < input.size() ? input[b * n + i] : 0.0f;
      Check(vantor_audio_submit_source_buffer(context_, sourceId, block.data(), n));
      Check(vantor_audio_get_planar_binaural_buffer(context_, ears, n, false));
      out.left.insert(out.left.end(), left.begin(), left.end());
      out.right.insert(out.right.end(), right.begin(), right.end());
    }
  }

  // The response to a unit impulse at sample 0 of the first block, over at least the given seconds. The
  // source's processor has rendered warmupBlocks of silence first, so the paths' ramps have settled.
  StereoResponse ImpulseResponse(double seconds, std::size_t warmupBlocks = 32) {
    return ImpulseResponseOf(source_, seconds, warmupBlocks);
  }
  // The same for the source with the given id.
  StereoResponse ImpulseResponseOf(int sourceId, double seconds, std::size_t warmupBlocks = 32) {
    StereoResponse warmup, response;
    Render(sourceId, {}, warmupBlocks, warmup);
    const auto samples = static_cast<std::size_t>(std::ceil(seconds * static_cast<double>(setup_.sampleRate)));
    const std::size_t blocks = (samples + setup_.framesPerBuffer - 1) / setup_.framesPerBuffer;
    Render(sourceId, {1.0f}, blocks, response);
    return response;
  }

  static void Check(int result) {
    if (result != VANTOR_SUCCESS) throw std::runtime_error("a call through the C interface failed");
  }

 private:
  // The box, if the setup has one, committed as the environmental context's scene.
  void AddRoom() {
    const RoomSetup& setup = setup_;
    if (setup.room) {
      const MeshData room = Box(setup.roomLow, setup.roomHigh, Facing::Inward);
      Check(vantor_audio_submit_mesh_and_material_factor(context_, room.vertices.data(), room.VertexCount(),
                                                         room.indices.data(), room.TriangleCount(),
                                                         setup.absorption.data(), setup.scattering,
                                                         setup.transmission, &roomMesh_));
    }
    Check(vantor_audio_commit_scene(context_));
  }

  RoomSetup setup_;
  VantorContext* context_ = nullptr;
  int roomMesh_ = -1;
  int source_ = -1;
};

// Scene updates at the host's rhythm, all rooms together, until the fits have settled: each room's
// worker runs on its own thread, so settling many rooms costs no more wall-clock time than one.
inline void SettleTogether(const std::vector<RoomScene*>& rooms,
                           std::chrono::milliseconds duration = kRoomSettleTime) {
  const auto end = std::chrono::steady_clock::now() + duration;
  do {
    for (RoomScene* room : rooms) room->Update();
    std::this_thread::sleep_for(kRoomUpdatePeriod);
  } while (std::chrono::steady_clock::now() < end);
  for (RoomScene* room : rooms) room->Update();
}

}  // namespace vantor::testing
