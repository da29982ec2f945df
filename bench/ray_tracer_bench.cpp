#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "acoustics/ray_tracer.h"
#include "acoustics/ray_tracer_impl_embree.h"
#include "acoustics/sampler.h"

// The room integrator's queries, one ray at a time on one thread, from inside a room whose walls are
// finely tessellated and which holds some furniture: the worker's closest-hit rays from the listener and
// its visibility probes towards the listener. items_per_second is rays per second, to hold against the
// rays a quality preset casts per scene update. The commit benchmarks give the time to bring a newly added
// mesh into the ray-tracing scene (items: triangles), and the time to commit a move of the whole room,
// which touches only its instance. Commits build with the library's bound of Embree's build threads
// (build_threads; TBB holds the first bound a process asks for, so one run measures one bound).
namespace {

using vantor::kIdentityTransform;
using vantor::Material;
using vantor::MeshTransform;
using Vec3 = std::array<float, 3>;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNearLimit = 1e-7f;
constexpr Vec3 kRoomLow = {-4.0f, -1.5f, -6.0f};
constexpr Vec3 kRoomHigh = {4.0f, 1.5f, 6.0f};
constexpr Vec3 kListener = {0.3f, 0.1f, -0.4f};
constexpr int kFurniture = 40;
constexpr int kRays = 4096;

struct MeshData {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;

  std::uint32_t VertexCount() const { return static_cast<std::uint32_t>(vertices.size() / 3); }
  std::uint32_t TriangleCount() const { return static_cast<std::uint32_t>(indices.size() / 3); }
};

// A face from corner spanned by u and v, cut into cells × cells quads of two triangles, wound to u × v.
void AppendGrid(MeshData& mesh, const Vec3& corner, const Vec3& u, const Vec3& v, int cells) {
  const std::uint32_t first = mesh.VertexCount();
  for (int i = 0; i <= cells; ++i) {
    for (int j = 0; j <= cells; ++j) {
      const float a = static_cast<float>(i) / static_cast<float>(cells);
      const float b = static_cast<float>(j) / static_cast<float>(cells);
      for (int k = 0; k < 3; ++k) mesh.vertices.push_back(corner[k] + a * u[k] + b * v[k]);
    }
  }
  const auto row = static_cast<std::uint32_t>(cells + 1);
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(cells); ++i) {
    for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(cells); ++j) {
      const std::uint32_t p = first + i * row + j;
      for (const std::uint32_t index : {p, p + row, p + 1, p + row, p + row + 1, p + 1}) mesh.indices.push_back(index);
    }
  }
}

// An axis-aligned box of 12 × cells² triangles wound to face inwards (a room) or outwards (furniture).
MeshData Box(const Vec3& low, const Vec3& high, int cells, bool inwards) {
  const Vec3 x = {high[0] - low[0], 0, 0}, y = {0, high[1] - low[1], 0}, z = {0, 0, high[2] - low[2]};
  const Vec3 highX = {high[0], low[1], low[2]}, highY = {low[0], high[1], low[2]}, highZ = {low[0], low[1], high[2]};
  // Each face as (corner, u, v) with u × v facing inwards; swapping u and v turns it outwards.
  const std::array<std::array<Vec3, 3>, 6> faces = {{{low, y, z}, {highX, z, y}, {low, z, x},
                                                     {highY, x, z}, {low, x, y}, {highZ, y, x}}};
  MeshData box;
  for (const auto& [corner, u, v] : faces) AppendGrid(box, corner, inwards ? u : v, inwards ? v : u, cells);
  return box;
}

MeshTransform Translation(const Vec3& offset) {
  MeshTransform m = kIdentityTransform;
  for (int k = 0; k < 3; ++k) m[12 + k] = offset[k];
  return m;
}

std::shared_ptr<Material> MakeMaterial() { return std::make_shared<Material>(0.2f, 0.3f, 0.0f); }

int AddMesh(vantor::Scene& scene, const MeshData& mesh, const MeshTransform& transform) {
  return scene.AddMesh(mesh.VertexCount(), mesh.vertices.data(), mesh.TriangleCount(), mesh.indices.data(),
                       transform.data(), MakeMaterial());
}

// The room with its walls cut into wallCells² quads each, and kFurniture boxes as meshes of their own.
class Room {
 public:
  explicit Room(int wallCells)
      : walls_(Box(kRoomLow, kRoomHigh, wallCells, true)), chair_(Box({0, 0, 0}, {0.5f, 0.8f, 0.5f}, 1, false)) {
    triangles_ = walls_.TriangleCount() + kFurniture * chair_.TriangleCount();
    wallsId_ = AddMesh(scene_, walls_, kIdentityTransform);
    std::minstd_rand random(3);
    std::uniform_real_distribution<float> x(kRoomLow[0] + 0.5f, kRoomHigh[0] - 1.0f);
    std::uniform_real_distribution<float> z(kRoomLow[2] + 0.5f, kRoomHigh[2] - 1.0f);
    for (int k = 0; k < kFurniture; ++k) AddMesh(scene_, chair_, Translation({x(random), kRoomLow[1], z(random)}));
    tracer_.CommitScene(scene_);
  }

  vantor::Scene& GetScene() { return scene_; }
  vantor::RayTracer& GetTracer() { return tracer_; }
  std::uint32_t GetTriangleCount() const { return triangles_; }
  int GetWallsId() const { return wallsId_; }

 private:
  MeshData walls_;
  MeshData chair_;
  vantor::Scene scene_;
  vantor::RayTracer tracer_;
  std::uint32_t triangles_ = 0;
  int wallsId_ = -1;
};

// Grid cells per wall for about 10k and 100k triangles in all.
int WallCells(std::int64_t thousands) { return static_cast<int>(std::sqrt(static_cast<double>(thousands) * 1000.0 / 12.0)); }

void BM_IntersectFromTheListener(benchmark::State& state) {
  Room room(WallCells(state.range(0)));
  vantor::SamplerStratified sampler(kRays);
  std::vector<vantor::Ray> rays;
  for (int i = 0; i < kRays; ++i) {
    const vantor::SamplerBase::Direction direction = sampler.Sample();
    rays.emplace_back(kListener.data(), direction.data(), kInfinity, kNearLimit);
  }
  vantor::RayHit hit;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(room.GetTracer().Intersect(rays[next], room.GetScene(), hit));
    next = (next + 1) % rays.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["triangles"] = room.GetTriangleCount();
}
BENCHMARK(BM_IntersectFromTheListener)->Arg(10)->Arg(100);

// Probes from points spread through the room towards the listener, the far limit at the listener; some
// pass, some meet furniture.
void BM_OccludedTowardsTheListener(benchmark::State& state) {
  Room room(WallCells(state.range(0)));
  std::minstd_rand random(5);
  std::vector<vantor::Ray> rays;
  for (int i = 0; i < kRays; ++i) {
    Vec3 point, towards;
    for (int k = 0; k < 3; ++k) {
      point[k] = std::uniform_real_distribution<float>(kRoomLow[k] + 0.1f, kRoomHigh[k] - 0.1f)(random);
      towards[k] = kListener[k] - point[k];
    }
    const float distance = std::sqrt(towards[0] * towards[0] + towards[1] * towards[1] + towards[2] * towards[2]);
    rays.emplace_back(point.data(), towards.data(), distance, kNearLimit);
  }
  std::size_t next = 0;
  std::int64_t occluded = 0;
  for (auto _ : state) {
    occluded += room.GetTracer().Occluded(rays[next], room.GetScene()) ? 1 : 0;
    next = (next + 1) % rays.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["triangles"] = room.GetTriangleCount();
  state.counters["occluded_fraction"] = static_cast<double>(occluded) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OccludedTowardsTheListener)->Arg(10)->Arg(100);

// One newly added mesh of about range(0) thousand triangles brought into the ray-tracing scene; adding it
// to the registry and taking it out again are not timed.
void BM_CommitAnAddedMesh(benchmark::State& state) {
  const MeshData mesh = Box(kRoomLow, kRoomHigh, WallCells(state.range(0)), true);
  vantor::Scene scene;
  vantor::RayTracer tracer;
  for (auto _ : state) {
    state.PauseTiming();
    const int id = AddMesh(scene, mesh, kIdentityTransform);
    state.ResumeTiming();
    tracer.CommitScene(scene);
    state.PauseTiming();
    scene.RemoveMesh(id);
    tracer.CommitScene(scene);
    scene.ReleaseRetiredMeshes();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * mesh.TriangleCount());
  state.counters["triangles"] = mesh.TriangleCount();
  state.counters["build_threads"] = vantor::RayTracerImplEmbree::kBuildThreads;
}
BENCHMARK(BM_CommitAnAddedMesh)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Moving the whole 100k-triangle room: only its instance and the top-level scene change.
void BM_CommitAMove(benchmark::State& state) {
  Room room(WallCells(100));
  const std::array<MeshTransform, 2> placements = {Translation({0.1f, 0, 0}), kIdentityTransform};
  int which = 0;
  for (auto _ : state) {
    room.GetScene().SetMeshTransform(room.GetWallsId(), placements[static_cast<std::size_t>(which)].data());
    room.GetTracer().CommitScene(room.GetScene());
    which ^= 1;
  }
  state.counters["triangles"] = room.GetTriangleCount();
}
BENCHMARK(BM_CommitAMove)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
