// Cost of the environmental-acoustics context (mode 2) as a host meets it, through the C interface.
//
// Block: an 8 × 3 × 6 m box room around the listener, sources 0.8 to 2.6 m away, every source moving
// every block (a 0.3 m circle, about 1.4 m/s), a scene update every other block outside the timing, so
// half the timed blocks take a new path set over and glide to it. B = 512 frames at 48 kHz (10.67 ms per
// block). block_ms is the moves and the block (every source submitted, the binaural block read back),
// move_ms the moves alone; sources have Doppler on or off. Before timing the worker is given a few
// passes to fit the room.
//
// fraction_of_bound is the case's arithmetic bound over block_ms, the work the renderer must do:
//
//   per source and frame   54 band split (three fourth-order crossovers, low and high, 9 each)
//   per path and frame     4 band weights + channels of its encoder + 2 × 4 for a delayed path
//                          (a fractional read per band)
//   per bus                the binaural decoder of its order (bench/support/binaural_decoder_work.h)
//
// The direct path encodes at the context's order; the six reflections at the first-order bus where the
// first-order room reverb is on (quality 5 and 9), else at the main order. Paths are those the presets
// keep: every source in the box sees all six walls, and each path set is cut to the preset's maximum
// (100 paths in all at quality 0, 1000 and 2000 for the reflection set at quality 5 and 9). The late
// reverb's fixed cost is not counted.
//
// SceneUpdate: one vantor_audio_update_scene with the room worker running beside it. With "moving" each
// source moved before it (the moves untimed); without, nothing changed since the last update: 1000
// sources, the processor bank's 1000 slots and the scene's 10 000 mesh slots, the floor of an update.
//
// ResidentMemory: the process's resident set grown by one context of 1000 sources in a 10 × 8 × 4 m
// room after it settled and rendered (resident_MB), against the resident set before it with the freed heap
// given back. It runs first and once.
//
// The worker pass with 1000 sources in a room of 10k triangles is in
// bench/shoebox_approximative_integrator_bench.cpp (WorkerPass, rays 1000, sources 1000, clutter 1).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"
#include "bench/support/binaural_decoder_work.h"
#include "bench/support/block_summary_reporter.h"
#include "bench/support/machine_bound.h"
#include "tests/support/box_mesh.h"

namespace {

using vantor::testing::Box;
using vantor::testing::Facing;
using vantor::testing::MeshData;
using Clock = std::chrono::steady_clock;
using Vec3 = std::array<float, 3>;

constexpr std::size_t kFrames = 512;
constexpr std::size_t kSampleRate = 48000;
constexpr double kMilliseconds = 1e3;
constexpr double kMicroseconds = 1e6;
constexpr double kMegabyte = 1024.0 * 1024.0;
constexpr double kGoldenAngle = 2.39996323;
constexpr Vec3 kBlockRoomLow = {-4.0f, -1.5f, -3.0f};
constexpr Vec3 kBlockRoomHigh = {4.0f, 1.5f, 3.0f};
constexpr Vec3 kMemoryRoomLow = {-5.0f, -2.0f, -4.0f};
constexpr Vec3 kMemoryRoomHigh = {5.0f, 2.0f, 4.0f};
constexpr float kNearestSource = 0.8f;
constexpr float kFarthestSource = 2.6f;
constexpr float kSourceHeight = 1.2f;  // either side of the listener's
constexpr float kCircleRadius = 0.3f;
constexpr float kRadiansPerBlock = 0.05f;
constexpr int kBlocksPerSceneUpdate = 2;
// Worker passes are at least 20 ms apart; the warm-up gives the room fit a few of them.
constexpr auto kWorkerPeriod = std::chrono::milliseconds(25);
constexpr int kWarmUpdates = 8;
constexpr int kMemoryBlocks = 16;
constexpr int kMemorySources = 1000;

// Per the presets (api/vantor_audio.h): quality → order, first-order room reverb, paths kept.
struct Preset {
  int order;
  bool firstOrderReverb;
  int pathsKept;
};
Preset PresetOf(int quality) {
  switch (quality) {
    case 0: return {1, false, 100};
    case 5: return {3, true, 1000};
    default: return {7, true, 2000};
  }
}

// The fourth-order crossovers of the band split: three, each a low and a high pass of nine taps.
constexpr double kBandSplitPerFrame = 3 * 2 * 9;
constexpr double kBands = 4;
constexpr double kReadPerBand = 2;
constexpr int kWalls = 6;

double Channels(int order) { return (order + 1.0) * (order + 1.0); }

double BoundSeconds(int quality, int sources, bool doppler) {
  const Preset preset = PresetOf(quality);
  const double delayed = doppler ? kBands * kReadPerBand : 0.0;
  double perFrame = sources * kBandSplitPerFrame;
  double decode = vantor::bench::BinauralDecoderMultiplyAdds(preset.order, kFrames, kSampleRate);
  if (preset.firstOrderReverb) {
    const double reflections = std::min(kWalls * sources, preset.pathsKept);
    perFrame += sources * (kBands + Channels(preset.order) + delayed);
    perFrame += reflections * (kBands + Channels(1) + delayed);
    decode += vantor::bench::BinauralDecoderMultiplyAdds(1, kFrames, kSampleRate);
  } else {
    const double paths = std::min((kWalls + 1) * sources, preset.pathsKept);
    perFrame += paths * (kBands + Channels(preset.order) + delayed);
  }
  return vantor::bench::MeasuredMachineBound().Seconds(perFrame * kFrames + decode);
}

// Sources around the listener on a golden-angle spiral, inside the block room.
std::vector<Vec3> SourcePlaces(int count) {
  std::vector<Vec3> places;
  for (int i = 0; i < count; ++i) {
    const double t = (i + 0.5) / count;
    const double distance = kNearestSource + (kFarthestSource - kNearestSource) * (i % 10) / 9.0;
    const double azimuth = kGoldenAngle * i;
    places.push_back({static_cast<float>(distance * std::sin(azimuth)),
                      static_cast<float>(kSourceHeight * (2.0 * t - 1.0)),
                      static_cast<float>(distance * std::cos(azimuth))});
  }
  return places;
}

std::vector<float> TestSignal() {
  std::vector<float> signal(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) signal[i] = 0.1f * static_cast<float>(std::sin(0.05 * i));
  return signal;
}

// One context through the C interface: its room, its sources, warmed up until the room is fitted.
class HostScene {
 public:
  // silent: every source submits silence.
  HostScene(int quality, int sources, bool doppler, const Vec3& low, const Vec3& high, bool silent = false)
      : signal_(silent ? std::vector<float>(kFrames, 0.0f) : TestSignal()), out_(2 * kFrames) {
    ready_ = vantor_audio_create_context(&context_, quality, kFrames, kSampleRate) == VANTOR_SUCCESS &&
             vantor_audio_initialize_context(context_) == VANTOR_SUCCESS && AddRoom(low, high) &&
             AddSources(sources, doppler) && WarmUp();
  }
  ~HostScene() {
    if (context_ != nullptr) vantor_audio_destroy(context_);
  }
  HostScene(const HostScene&) = delete;
  HostScene& operator=(const HostScene&) = delete;

  bool Ready() const { return ready_; }

  // Control thread.
  void MoveSources() {
    const float angle = kRadiansPerBlock * static_cast<float>(++step_);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const float moved[3] = {places_[i][0] + kCircleRadius * std::sin(angle), places_[i][1],
                              places_[i][2] + kCircleRadius * std::cos(angle)};
      vantor_audio_set_source_position(context_, ids_[i], moved);
    }
  }

  void UpdateScene() { vantor_audio_update_scene(context_); }

  // Audio thread.
  void RenderBlock() {
    for (const int id : ids_) vantor_audio_submit_source_buffer(context_, id, signal_.data(), kFrames);
    vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false);
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  bool AddRoom(const Vec3& low, const Vec3& high) {
    const MeshData room = Box(low, high, Facing::Inward);
    const float absorption[4] = {0.2f, 0.25f, 0.3f, 0.35f};
    int mesh = -1;
    return vantor_audio_submit_mesh_and_material_factor(context_, room.vertices.data(), room.VertexCount(),
                                                        room.indices.data(), room.TriangleCount(), absorption,
                                                        0.3f, 0.0f, &mesh) == VANTOR_SUCCESS &&
           vantor_audio_commit_scene(context_) == VANTOR_SUCCESS;
  }

  bool AddSources(int count, bool doppler) {
    places_ = SourcePlaces(count);
    for (const Vec3& place : places_) {
      int id = -1;
      if (vantor_audio_add_source(context_, 0, place.data(), &id, false) != VANTOR_SUCCESS) return false;
      if (vantor_audio_set_doppler_effect(context_, id, doppler ? 1 : 0) != VANTOR_SUCCESS) return false;
      ids_.push_back(id);
    }
    return true;
  }

  bool WarmUp() {
    for (int update = 0; update < kWarmUpdates; ++update) {
      if (vantor_audio_update_scene(context_) != VANTOR_SUCCESS) return false;
      RenderBlock();
      std::this_thread::sleep_for(kWorkerPeriod);
    }
    return true;
  }

  VantorContext* context_ = nullptr;
  std::vector<Vec3> places_;
  std::vector<int> ids_;
  std::vector<float> signal_;
  std::vector<float> out_;
  int step_ = 0;
  bool ready_ = false;
};

bool CameUp(benchmark::State& state, const HostScene& scene) {
  if (!scene.Ready()) state.SkipWithError("the context, its room or its sources did not come up");
  return scene.Ready();
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Per block, on average: the whole block (moving the sources and rendering) and the moves alone.
struct BlockTimes {
  double blockSeconds;
  double moveSeconds;
};

// The timed loop of the block benches: the sources move every block, a scene update comes every other
// block outside the timing.
BlockTimes TimeMovingBlocks(benchmark::State& state, HostScene& scene) {
  double blockSeconds = 0.0, moveSeconds = 0.0;
  int block = 0;
  for (auto _ : state) {
    if (++block % kBlocksPerSceneUpdate == 0) scene.UpdateScene();
    const auto start = Clock::now();
    scene.MoveSources();
    const double moved = SecondsSince(start);
    scene.RenderBlock();
    const double seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
    blockSeconds += seconds;
    moveSeconds += moved;
  }
  const double blocks = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  return {blockSeconds / blocks, moveSeconds / blocks};
}

void BM_RoomBlock(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const int sources = static_cast<int>(state.range(1));
  const bool doppler = state.range(2) != 0;
  HostScene scene(quality, sources, doppler, kBlockRoomLow, kBlockRoomHigh);
  if (!CameUp(state, scene)) return;
  const BlockTimes times = TimeMovingBlocks(state, scene);
  state.counters["block_ms"] = kMilliseconds * times.blockSeconds;
  state.counters["move_ms"] = kMilliseconds * times.moveSeconds;
  state.counters["fraction_of_bound"] = BoundSeconds(quality, sources, doppler) / times.blockSeconds;
  state.counters["quality"] = quality;
  state.counters["sources"] = sources;
  state.counters["doppler"] = doppler ? 1 : 0;
}

// BM_RoomBlock's scene with every source submitting silence: its paths, moves and updates stay, and a
// source that plays nothing should cost next to nothing (silent_source_us per source).
void BM_RoomSilentBlock(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const int sources = static_cast<int>(state.range(1));
  HostScene scene(quality, sources, true, kBlockRoomLow, kBlockRoomHigh, true);
  if (!CameUp(state, scene)) return;
  const BlockTimes times = TimeMovingBlocks(state, scene);
  state.counters["silent_block_ms"] = kMilliseconds * times.blockSeconds;
  state.counters["silent_source_us"] = kMicroseconds * times.blockSeconds / sources;
}

void BlockArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"quality", "sources", "doppler"});
  for (const int doppler : {0, 1}) {
    for (const int sources : {1, 64, 256}) benchmark->Args({5, sources, doppler});
    for (const int sources : {256, 1000}) benchmark->Args({9, sources, doppler});
    benchmark->Args({0, 256, doppler});
  }
}

void BM_RoomSceneUpdate(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const bool moving = state.range(1) != 0;
  HostScene scene(5, sources, false, kBlockRoomLow, kBlockRoomHigh);
  if (!CameUp(state, scene)) return;
  double total = 0.0;
  for (auto _ : state) {
    if (moving) scene.MoveSources();
    const auto start = Clock::now();
    scene.UpdateScene();
    const double seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["update_us"] = kMicroseconds * total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["sources"] = sources;
  state.counters["moving"] = moving ? 1 : 0;
}

void SceneUpdateArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"sources", "moving"});
  benchmark->Args({1000, 0});
  for (const int sources : {1, 256, 1000}) benchmark->Args({sources, 1});
}

// Resident pages of this process, from /proc (0 where there is none).
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0.0, resident = 0.0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_RoomResidentMemory(benchmark::State& state) {
  const bool doppler = state.range(0) != 0;
  for (auto _ : state) {
    // Freed heap goes back first, so pages that an earlier case left resident are not counted as reused.
    malloc_trim(0);
    const double before = ResidentBytes();
    HostScene scene(5, kMemorySources, doppler, kMemoryRoomLow, kMemoryRoomHigh);
    if (!CameUp(state, scene)) return;
    for (int block = 0; block < kMemoryBlocks; ++block) {
      scene.MoveSources();
      if (block % kBlocksPerSceneUpdate == 0) scene.UpdateScene();
      scene.RenderBlock();
    }
    state.counters["resident_MB"] = (ResidentBytes() - before) / kMegabyte;
  }
  state.counters["sources"] = kMemorySources;
  state.counters["doppler"] = doppler ? 1 : 0;
}

BENCHMARK(BM_RoomResidentMemory)->ArgName("doppler")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomBlock)->Apply(BlockArguments)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomSceneUpdate)->Apply(SceneUpdateArguments)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomSilentBlock)
    ->ArgNames({"quality", "sources"})
    ->Args({5, 256})
    ->Args({9, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

using vantor::bench::BlockSummaryReporter;

// One table of the block cases (the fastest repetition of each).
void PrintTable(const BlockSummaryReporter& reporter) {
  if (reporter.Cells().empty()) return;
  const vantor::bench::MachineBound& bound = vantor::bench::MeasuredMachineBound();
  std::printf("\nMode 2, moving sources in an 8 x 3 x 6 m room, B = %zu at %zu Hz; %s, %d lanes, %.2f GHz "
              "measured, %.1f multiply-adds per cycle (%d ports)\n",
              kFrames, kSampleRate, bound.vectorUnit.c_str(), bound.lanes, bound.clockHz * 1e-9,
              bound.MultiplyAddsPerCycle(), bound.MultiplyAddPorts());
  std::printf("ms per block (fraction of the bound)\n%8s %8s   %-18s %-18s\n", "quality", "sources", "Doppler off",
              "Doppler on");
  for (const auto& [key, cell] : reporter.Cells()) {
    if (key[2] != 0) continue;
    std::printf("%8d %8d", key[0], key[1]);
    for (const int doppler : {0, 1}) {
      const BlockSummaryReporter::Cell* found = reporter.Find({key[0], key[1], doppler});
      if (found == nullptr) {
        std::printf("   %-18s", "-");
      } else {
        std::printf("   %7.3f (%6.4f)  ", found->blockMs, found->fraction);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantor::bench::AddMachineBoundContext();
  BlockSummaryReporter reporter({"quality", "sources", "doppler"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter);
  benchmark::Shutdown();
  return 0;
}
