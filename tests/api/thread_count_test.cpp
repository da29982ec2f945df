// The threads each mode starts, as the public header states them, counted in /proc/self/task.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"
#include "support/box_mesh.h"

namespace {

using vantor::testing::MeshData;

constexpr int kQuality = 5;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
// What the header promises: one room worker per environmental-acoustics context, and Embree's build pool
// of at most VANTOR_EMBREE_BUILD_THREADS threads, the committing thread among them, for the process.
constexpr int kWorkerThreads = 1;
constexpr int kEmbreePoolThreads = VANTOR_EMBREE_BUILD_THREADS - 1;
// Cells per side of a tessellated floor: 2 × 224² ≈ 100k triangles, enough work for a build to spread
// over every thread TBB lets it have.
constexpr int kFloorCells = 224;

int ProcessThreads() {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The count before the library starts anything. A sanitizer's runtime starts a thread of its own with
// the process's first thread, so one thread is started and joined first.
int ThreadsBefore() {
  std::thread([] {}).join();
  return ProcessThreads();
}

MeshData Floor(int cells) {
  MeshData mesh;
  for (int i = 0; i <= cells; ++i) {
    for (int k = 0; k <= cells; ++k) mesh.vertices.insert(mesh.vertices.end(), {float(i) * 0.05f, -1.5f, float(k) * 0.05f});
  }
  const auto at = [cells](int i, int k) { return static_cast<std::uint32_t>(i * (cells + 1) + k); };
  for (int i = 0; i < cells; ++i) {
    for (int k = 0; k < cells; ++k) {
      mesh.indices.insert(mesh.indices.end(), {at(i, k), at(i, k + 1), at(i + 1, k), at(i + 1, k), at(i, k + 1), at(i + 1, k + 1)});
    }
  }
  return mesh;
}

class ThreadCount : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(__linux__)
    GTEST_SKIP() << "threads are counted in /proc";
#endif
  }
};

TEST_F(ThreadCount, AFreeFieldContextRunsOnTheHostsThreadsAlone) {
  const int before = ThreadsBefore();
  VantorContext* context = nullptr;
  ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&context, VANTOR_MODE_FREE_FIELD, kQuality, kFrames, kRate));
  ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_initialize_context(context));
  const float position[3] = {0.0f, 0.0f, 1.0f};
  int source = -1;
  ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, position, &source, false));
  std::vector<float> mono(kFrames, 0.5f), stereo(2 * kFrames);
  ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, source, mono.data(), kFrames));
  ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, stereo.data(), kFrames, false));
  EXPECT_EQ(ProcessThreads(), before);
  EXPECT_EQ(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

// Two contexts commit a large mesh each: each adds its worker, and the build pool stays within its bound
// for both together (unbounded it would grow towards one thread per hardware thread).
TEST_F(ThreadCount, EnvironmentalAcousticsAddsAWorkerPerContextAndOneBoundedBuildPool) {
  const int before = ThreadsBefore();
  const MeshData floor = Floor(kFloorCells);
  constexpr int kContexts = 2;
  VantorContext* contexts[kContexts] = {};
  for (VantorContext*& context : contexts) {
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&context, VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS,
                                                                  kQuality, kFrames, kRate));
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_initialize_context(context));
    EXPECT_EQ(ProcessThreads(), before) << "no thread before the first commit and update";
  }
  for (VantorContext* context : contexts) {
    int mesh = -1;
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_submit_mesh(context, floor.vertices.data(), floor.VertexCount(),
                                                       floor.indices.data(), floor.TriangleCount(), 2, &mesh));
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_commit_scene(context));
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_update_scene(context));
  }
  const int added = ProcessThreads() - before;
  EXPECT_GE(added, kContexts * kWorkerThreads);
  EXPECT_LE(added, kContexts * kWorkerThreads + kEmbreePoolThreads);
  for (VantorContext* context : contexts) EXPECT_EQ(VANTOR_SUCCESS, vantor_audio_destroy(context));
  EXPECT_LE(ProcessThreads() - before, kEmbreePoolThreads) << "the workers end with their contexts";
}

}  // namespace
