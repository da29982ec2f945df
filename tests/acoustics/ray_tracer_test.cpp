#include "acoustics/ray_tracer.h"

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acoustics/ray_tracer_impl_embree.h"
#include "support/heap_call_counter.h"

namespace vantor {
namespace testing {

struct RayTracerImplEmbreePeer {
  static RTCDevice Device(RayTracerImplEmbree& tracer) { return tracer.device_; }
};

}  // namespace testing

namespace {

using Vec3 = std::array<double, 3>;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The near limit the room integrator gives its rays.
constexpr float kNearLimit = 1e-7f;
// Float rounding of hit distances, points and barycentrics in scenes a few metres across.
constexpr double kDistanceTolerance = 1e-4;
constexpr double kBarycentricTolerance = 1e-4;
constexpr double kNormalTolerance = 1e-5;
// Table rays meet their triangle at least this far (in barycentric terms) from its edges, where the
// choice between two triangles sharing an edge would be arbitrary.
constexpr double kEdgeMargin = 1e-2;
// A far limit this fraction short of, or past, the surface.
constexpr float kLimitMargin = 1e-3f;

Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Scale(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 Normalised(const Vec3& a) { return Scale(1.0 / std::sqrt(Dot(a, a)), a); }
Vec3 ToVec3(const float v[3]) { return {v[0], v[1], v[2]}; }

void ExpectNear(const Vec3& actual, const Vec3& expected, double tolerance) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

// Host arrays of one mesh.
struct MeshData {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;

  std::uint32_t VertexCount() const { return static_cast<std::uint32_t>(vertices.size() / 3); }
  std::uint32_t TriangleCount() const { return static_cast<std::uint32_t>(indices.size() / 3); }
  Vec3 Vertex(std::uint32_t triangle, int corner) const {
    const std::uint32_t index = indices[3 * triangle + static_cast<std::uint32_t>(corner)];
    return {vertices[3 * index], vertices[3 * index + 1], vertices[3 * index + 2]};
  }
};

// The quad corner, corner + u, corner + v, corner + u + v as two triangles whose winding gives u × v.
void AppendQuad(MeshData& mesh, const Vec3& corner, const Vec3& u, const Vec3& v) {
  const std::uint32_t first = mesh.VertexCount();
  for (const Vec3& p : {corner, Add(corner, u), Add(corner, v), Add(Add(corner, u), v)}) {
    for (const double c : p) mesh.vertices.push_back(static_cast<float>(c));
  }
  for (const std::uint32_t k : {0u, 1u, 2u, 1u, 3u, 2u}) mesh.indices.push_back(first + k);
}

// Six walls wound so that every normal faces into the room, as a listener inside sees them.
MeshData BoxRoom(const Vec3& low, const Vec3& high) {
  const Vec3 size = Sub(high, low);
  const Vec3 x = {size[0], 0, 0}, y = {0, size[1], 0}, z = {0, 0, size[2]};
  MeshData room;
  AppendQuad(room, low, y, z);                               // x = low, normal +x
  AppendQuad(room, {high[0], low[1], low[2]}, z, y);          // x = high, normal -x
  AppendQuad(room, low, z, x);                               // y = low, normal +y
  AppendQuad(room, {low[0], high[1], low[2]}, x, z);          // y = high, normal -y
  AppendQuad(room, low, x, y);                               // z = low, normal +z
  AppendQuad(room, {low[0], low[1], high[2]}, y, x);          // z = high, normal -z
  return room;
}

// A square in the plane z = 0, |x|, |y| <= halfWidth, facing -z (towards a listener at the origin once
// it is moved out along +z).
MeshData Wall(double halfWidth) {
  MeshData wall;
  AppendQuad(wall, {-halfWidth, -halfWidth, 0}, {0, 2 * halfWidth, 0}, {2 * halfWidth, 0, 0});
  return wall;
}

// A quad in the plane x + y = 1 whose mesh-frame normal is (1, 1, 0)/√2.
MeshData Slope() {
  MeshData slope;
  AppendQuad(slope, {1, 0, -1}, {-1, 1, 0}, {0, 0, 2});
  return slope;
}

// Linear part given by rows, then a translation.
MeshTransform Placement(const std::array<Vec3, 3>& rows, const Vec3& translation) {
  MeshTransform m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[4 * c + r] = static_cast<float>(rows[r][c]);
    m[12 + r] = static_cast<float>(translation[r]);
  }
  m[15] = 1.0f;
  return m;
}

MeshTransform Translation(double x, double y, double z) {
  return Placement({Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {x, y, z});
}

Vec3 ToWorld(const MeshTransform& m, const Vec3& p) {
  Vec3 world;
  for (int r = 0; r < 3; ++r) world[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
  return world;
}

double Determinant(const MeshTransform& m) {
  const Vec3 a = {m[0], m[1], m[2]}, b = {m[4], m[5], m[6]}, c = {m[8], m[9], m[10]};
  return Dot(a, Cross(b, c));
}

Ray MakeRay(const Vec3& origin, const Vec3& direction, float tMax = kInfinity) {
  const float o[3] = {static_cast<float>(origin[0]), static_cast<float>(origin[1]), static_cast<float>(origin[2])};
  const float d[3] = {static_cast<float>(direction[0]), static_cast<float>(direction[1]),
                      static_cast<float>(direction[2])};
  return Ray(o, d, tMax, kNearLimit);
}

Ray WithFarLimit(Ray ray, float tMax) {
  ray.tMax = tMax;
  return ray;
}

// A mesh as the test placed it, for the reference cast.
struct PlacedMesh {
  int id;
  const MeshData* data;
  MeshTransform transform;
  std::shared_ptr<Material> material;
};

struct ReferenceHit {
  const PlacedMesh* mesh;
  std::uint32_t primId;
  double distance;
  Vec3 point;
  Vec3 normal;
  double u;
  double v;
  double edgeMargin;
};

// The closest hit by brute force over every triangle, in double precision, on the world vertices. The
// normal is the cross product of the world edges, flipped under a mirroring placement so that it stays on
// the side the mesh-frame winding faces.
std::optional<ReferenceHit> ReferenceCast(const Ray& ray, const std::vector<PlacedMesh>& meshes) {
  const Vec3 o = ToVec3(ray.origin), d = ToVec3(ray.direction);
  std::optional<ReferenceHit> closest;
  for (const PlacedMesh& mesh : meshes) {
    for (std::uint32_t t = 0; t < mesh.data->TriangleCount(); ++t) {
      const Vec3 w0 = ToWorld(mesh.transform, mesh.data->Vertex(t, 0));
      const Vec3 e1 = Sub(ToWorld(mesh.transform, mesh.data->Vertex(t, 1)), w0);
      const Vec3 e2 = Sub(ToWorld(mesh.transform, mesh.data->Vertex(t, 2)), w0);
      const Vec3 p = Cross(d, e2);
      const double det = Dot(e1, p);
      if (det == 0.0) continue;
      const Vec3 s = Sub(o, w0);
      const double u = Dot(s, p) / det;
      const Vec3 q = Cross(s, e1);
      const double v = Dot(d, q) / det;
      const double distance = Dot(e2, q) / det;
      if (u < 0 || v < 0 || u + v > 1 || distance <= 0 || distance > ray.tMax) continue;
      if (closest && closest->distance <= distance) continue;
      const double side = Determinant(mesh.transform) < 0 ? -1.0 : 1.0;
      closest = ReferenceHit{&mesh, t, distance, Add(Add(w0, Scale(u, e1)), Scale(v, e2)),
                             Scale(side, Normalised(Cross(e1, e2))), u, v, std::min({u, v, 1 - u - v})};
    }
  }
  return closest;
}

// One Scene with the Embree back end, and the test's own record of what it placed.
class TracedScene {
 public:
  int Add(const MeshData& data, const MeshTransform& transform, std::shared_ptr<Material> material) {
    const int id = scene.AddMesh(data.VertexCount(), data.vertices.data(), data.TriangleCount(),
                                 data.indices.data(), transform.data(), material);
    EXPECT_GE(id, 0);
    placed.push_back(PlacedMesh{id, &data, transform, std::move(material)});
    return id;
  }

  bool Commit() { return tracer.CommitScene(scene); }
  RayHit Cast(const Ray& ray) {
    RayHit hit;
    EXPECT_EQ(tracer.Intersect(ray, scene, hit), hit.hit);
    return hit;
  }
  bool Occluded(const Ray& ray) { return tracer.Occluded(ray, scene); }
  std::optional<ReferenceHit> Reference(const Ray& ray) const { return ReferenceCast(ray, placed); }

  Scene scene;
  RayTracerImplEmbree tracer;
  std::vector<PlacedMesh> placed;
};

void ExpectMatches(const RayHit& hit, const ReferenceHit& expected) {
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.meshId, expected.mesh->id);
  EXPECT_EQ(hit.primId, expected.primId);
  EXPECT_NEAR(hit.distance, expected.distance, kDistanceTolerance);
  ExpectNear(ToVec3(hit.point), expected.point, kDistanceTolerance);
  ExpectNear(ToVec3(hit.normal), expected.normal, kNormalTolerance);
  EXPECT_NEAR(hit.u, expected.u, kBarycentricTolerance);
  EXPECT_NEAR(hit.v, expected.v, kBarycentricTolerance);
  EXPECT_EQ(hit.material, expected.mesh->material);
  ASSERT_NE(hit.primitive, nullptr);
  EXPECT_EQ(hit.primitive->material, expected.mesh->material);
  const std::uint32_t* corners = expected.mesh->data->indices.data() + 3 * expected.primId;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(hit.primitive->triangle->vertexIndices[k], static_cast<std::int32_t>(corners[k]));
}

// The default record of a miss, as the integrator relies on it.
void ExpectMiss(const RayHit& hit) {
  EXPECT_FALSE(hit.hit);
  EXPECT_EQ(hit.material, nullptr);
  EXPECT_EQ(hit.primitive, nullptr);
  EXPECT_EQ(ToVec3(hit.normal), (Vec3{0, 0, 0}));
  EXPECT_EQ(hit.distance, kInfinity);
  EXPECT_EQ(hit.meshId, -1);
}

std::shared_ptr<Material> MakeMaterial(float scattering) { return std::make_shared<Material>(0.2f, scattering, 0.1f); }

struct RayCase {
  Vec3 origin;
  Vec3 direction;
};

TEST(RayTracer, ClosestHitsFromInsideABoxRoom) {
  const MeshData room = BoxRoom({-2, -1, -4}, {3, 2, 1.5});
  TracedScene world;
  world.Add(room, kIdentityTransform, MakeMaterial(0.4f));
  ASSERT_TRUE(world.Commit());
  const RayCase kCases[] = {
      {{0.3, 0.2, -0.4}, {1, 0, 0}},    {{0.3, 0.2, -0.4}, {-1, 0, 0}},   {{0.3, 0.2, -0.4}, {0, 1, 0}},
      {{0.3, 0.2, -0.4}, {0, -1, 0}},   {{0.3, 0.2, -0.4}, {0, 0, 1}},    {{0.3, 0.2, -0.4}, {0, 0, -1}},
      {{0.3, 0.2, -0.4}, {1, 1, 1}},    {{0.3, 0.2, -0.4}, {-2, 0.5, 1}}, {{0.3, 0.2, -0.4}, {0.3, -1, -0.2}},
      {{-1.5, 1.7, 1.0}, {0.1, 0.2, -1}}, {{2.5, -0.8, -3.5}, {-1, 0.3, 0.6}},
  };
  for (const RayCase& c : kCases) {
    const Ray ray = MakeRay(c.origin, c.direction);
    SCOPED_TRACE(::testing::Message() << "direction " << c.direction[0] << ", " << c.direction[1] << ", "
                                      << c.direction[2]);
    const std::optional<ReferenceHit> expected = world.Reference(ray);
    ASSERT_TRUE(expected.has_value());
    ASSERT_GE(expected->edgeMargin, kEdgeMargin);
    const RayHit hit = world.Cast(ray);
    ExpectMatches(hit, *expected);
    // Walls wound inwards face a listener inside: the integrator keeps these hits.
    EXPECT_LT(Dot(ToVec3(ray.direction), ToVec3(hit.normal)), 0.0);

    const auto distance = static_cast<float>(expected->distance);
    const Ray shortRay = WithFarLimit(ray, distance * (1 - kLimitMargin));
    const Ray longRay = WithFarLimit(ray, distance * (1 + kLimitMargin));
    ExpectMiss(world.Cast(shortRay));
    EXPECT_FALSE(world.Occluded(shortRay));
    EXPECT_TRUE(world.Cast(longRay).hit);
    EXPECT_TRUE(world.Occluded(longRay));
    EXPECT_TRUE(world.Occluded(ray));
  }
}

TEST(RayTracer, ClosestOfTwoParallelWallsFromEitherSide) {
  const MeshData wall = Wall(1.0);
  TracedScene world;
  const auto nearMaterial = MakeMaterial(0.1f), farMaterial = MakeMaterial(0.9f);
  const int nearId = world.Add(wall, Translation(0, 0, 2), nearMaterial);
  const int farId = world.Add(wall, Translation(0, 0, 5), farMaterial);
  ASSERT_TRUE(world.Commit());
  struct Case {
    RayCase ray;
    std::optional<int> expectedMesh;
    bool backFace;
  };
  const Case kCases[] = {
      {{{0.2, 0.1, 0}, {0, 0, 1}}, nearId, false},
      {{{0.2, 0.1, 0}, {0.1, 0.05, 1}}, nearId, false},
      {{{0.2, 0.1, 3}, {0, 0, 1}}, farId, false},
      {{{0.2, 0.1, 3.5}, {0, 0, -1}}, nearId, true},
      {{{0.2, 0.1, 7}, {0.05, -0.1, -1}}, farId, true},
      {{{1.5, 0.1, 0}, {0, 0, 1}}, std::nullopt, false},
      {{{0.2, 0.1, 0}, {0, 0, -1}}, std::nullopt, false},
  };
  for (const Case& c : kCases) {
    const Ray ray = MakeRay(c.ray.origin, c.ray.direction);
    SCOPED_TRACE(::testing::Message() << "origin z " << c.ray.origin[2] << ", direction z " << c.ray.direction[2]);
    const std::optional<ReferenceHit> expected = world.Reference(ray);
    const RayHit hit = world.Cast(ray);
    EXPECT_EQ(world.Occluded(ray), c.expectedMesh.has_value());
    if (!c.expectedMesh) {
      EXPECT_FALSE(expected.has_value());
      ExpectMiss(hit);
      continue;
    }
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->mesh->id, *c.expectedMesh);
    ASSERT_GE(expected->edgeMargin, kEdgeMargin);
    ExpectMatches(hit, *expected);
    // Both walls face -z, so a ray travelling towards -z meets their back.
    EXPECT_EQ(Dot(ToVec3(ray.direction), ToVec3(hit.normal)) > 0, c.backFace);
  }
}

// The mesh-frame normal (1, 1, 0)/√2 under each placement: the world normal must stay perpendicular to the
// placed face and on the side its winding faces.
TEST(RayTracer, WorldNormalsArePerpendicularToTheTransformedFace) {
  const double kThirtyDegrees = std::acos(-1.0) / 6;
  const double cosine = std::cos(kThirtyDegrees), sine = std::sin(kThirtyDegrees);
  struct Case {
    const char* name;
    MeshTransform transform;
    std::optional<Vec3> closedForm;
  };
  const Case kCases[] = {
      {"identity", kIdentityTransform, Vec3{std::sqrt(0.5), std::sqrt(0.5), 0}},
      {"translation", Translation(0.5, -0.25, 3), Vec3{std::sqrt(0.5), std::sqrt(0.5), 0}},
      // Inverse transpose diag(1/2, 1, 1): (1/2, 1, 0) normalised, where the linear part would give (2, 1, 0).
      {"diag(2, 1, 1)", Placement({Vec3{2, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {0, 0, 0}),
       Vec3{1 / std::sqrt(5.0), 2 / std::sqrt(5.0), 0}},
      {"diag(2, 1, 1) and a translation", Placement({Vec3{2, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {1, 0.5, -2}),
       Vec3{1 / std::sqrt(5.0), 2 / std::sqrt(5.0), 0}},
      {"rotation after diag(1, 3, 0.5)",
       Placement({Vec3{cosine, -3 * sine, 0}, Vec3{sine, 3 * cosine, 0}, Vec3{0, 0, 0.5}}, {0.2, 0.1, 0}),
       std::nullopt},
      {"shear", Placement({Vec3{1, 0.7, 0}, Vec3{0, 1, 0.4}, Vec3{0, 0, 1}}, {0, 0, 0}), std::nullopt},
      {"mirror x", Placement({Vec3{-1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {0, 0, 0}),
       Vec3{-std::sqrt(0.5), std::sqrt(0.5), 0}},
  };
  const MeshData slope = Slope();
  const Vec3 origin = {-3, -3, 0.2};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TracedScene world;
    world.Add(slope, c.transform, MakeMaterial(0.5f));
    ASSERT_TRUE(world.Commit());
    for (std::uint32_t t = 0; t < slope.TriangleCount(); ++t) {
      const Vec3 w0 = ToWorld(c.transform, slope.Vertex(t, 0));
      const Vec3 e1 = Sub(ToWorld(c.transform, slope.Vertex(t, 1)), w0);
      const Vec3 e2 = Sub(ToWorld(c.transform, slope.Vertex(t, 2)), w0);
      const Vec3 target = Add(Add(w0, Scale(0.25, e1)), Scale(0.3, e2));
      const Ray ray = MakeRay(origin, Sub(target, origin));
      const std::optional<ReferenceHit> expected = world.Reference(ray);
      ASSERT_TRUE(expected.has_value());
      ASSERT_EQ(expected->primId, t);
      const RayHit hit = world.Cast(ray);
      ExpectMatches(hit, *expected);
      const Vec3 normal = ToVec3(hit.normal);
      EXPECT_NEAR(Dot(normal, normal), 1.0, kNormalTolerance);
      EXPECT_NEAR(Dot(normal, Normalised(e1)), 0.0, kNormalTolerance);
      EXPECT_NEAR(Dot(normal, Normalised(e2)), 0.0, kNormalTolerance);
      if (c.closedForm) ExpectNear(normal, *c.closedForm, kNormalTolerance);
    }
  }
}

// Near and far walls along +z from the origin, each with its own material.
class RayTracerCommitTest : public ::testing::Test {
 protected:
  static constexpr double kNear = 2.0;
  static constexpr double kFar = 5.0;

  void SetUp() override {
    nearId = world.Add(wall, Translation(0, 0, kNear), nearMaterial);
    farId = world.Add(wideWall, Translation(0, 0, kFar), farMaterial);
  }

  // Intersect and Occluded along +z from (x, 0, 0): the near wall when it is expected, else the far one.
  void ExpectAlongZ(bool nearExpected, double x = 0.0) {
    const Ray ray = MakeRay({x, 0, 0}, {0, 0, 1});
    const RayHit hit = world.Cast(ray);
    ASSERT_TRUE(hit.hit);
    EXPECT_NEAR(hit.distance, nearExpected ? kNear : kFar, kDistanceTolerance);
    EXPECT_EQ(hit.meshId, nearExpected ? nearId : farId);
    EXPECT_EQ(hit.material, nearExpected ? nearMaterial : farMaterial);
    EXPECT_EQ(world.Occluded(WithFarLimit(ray, static_cast<float>((kNear + kFar) / 2))), nearExpected);
  }

  // A freed id comes back only after every other free id: with every id taken (by empty meshes, which
  // no ray meets), a removal makes the removed id the next one handed out.
  void TakeEveryFreeId() {
    const MeshData empty;
    while (world.scene.GetAggregate()->FirstFreeId() >= 0) {
      ASSERT_GE(world.scene.AddMesh(0, empty.vertices.data(), 0, empty.indices.data(), kIdentityTransform.data(),
                                    farMaterial),
                0);
    }
  }

  const MeshData wall = Wall(1.0);
  const MeshData wideWall = Wall(10.0);
  const std::shared_ptr<Material> nearMaterial = MakeMaterial(0.1f);
  const std::shared_ptr<Material> farMaterial = MakeMaterial(0.9f);
  TracedScene world;
  int nearId = -1;
  int farId = -1;
};

TEST_F(RayTracerCommitTest, DisableAndEnableTakeEffectAtTheCommit) {
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(true);
  world.scene.DisableMesh(nearId);
  ExpectAlongZ(true);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
  world.scene.EnableMesh(nearId);
  ExpectAlongZ(false);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(true);
}

TEST_F(RayTracerCommitTest, AMeshAddedAndDisabledBeforeItsFirstCommitStaysOut) {
  world.scene.DisableMesh(nearId);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
}

// Embree's memory monitor: refuses every allocation while refusingAllocations is set. (The byte count's
// type is Embree's own signed size.) Embree's task threads may call it, so the flag is not on a stack.
std::atomic<bool> refusingAllocations{false};
const RTCMemoryMonitorFunction kRefuseWhileSet = [](void* /*user*/, auto bytes, bool /*post*/) {
  return bytes <= 0 || !refusingAllocations.load();
};

// A mesh whose first build fails for want of memory is built at the next commit, with the switch the
// host gave it before the failed one: a disabled mesh stays out.
TEST_F(RayTracerCommitTest, AMeshDisabledBeforeAFailedBuildStaysOutWhenItIsBuilt) {
  const RTCDevice device = testing::RayTracerImplEmbreePeer::Device(world.tracer);
  refusingAllocations.store(true);
  rtcSetDeviceMemoryMonitorFunction(device, kRefuseWhileSet, nullptr);
  world.scene.DisableMesh(nearId);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(world.Commit());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Embree error"), std::string::npos);
  refusingAllocations.store(false);
  rtcSetDeviceMemoryMonitorFunction(device, nullptr, nullptr);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
  world.scene.EnableMesh(nearId);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(true);
}

TEST_F(RayTracerCommitTest, AMoveTakesEffectAtTheCommit) {
  ASSERT_TRUE(world.Commit());
  constexpr double kMovedTo = 3.5;
  const MeshTransform moved = Translation(0, 0, kMovedTo);
  world.scene.SetMeshTransform(nearId, moved.data());
  ExpectAlongZ(true);
  ASSERT_TRUE(world.Commit());
  const RayHit hit = world.Cast(MakeRay({0, 0, 0}, {0, 0, 1}));
  EXPECT_EQ(hit.meshId, nearId);
  EXPECT_NEAR(hit.distance, kMovedTo, kDistanceTolerance);
}

// Hosts hide objects by scaling them to nothing; Embree cannot carry a ray into such a frame (the library
// aborts), so the mesh leaves the scene until a usable placement comes back.
TEST_F(RayTracerCommitTest, AMeshScaledToNothingIsHiddenUntilItIsPlacedAgain) {
  ASSERT_TRUE(world.Commit());
  const MeshTransform kUnusable[] = {
      Placement({Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 0}}, {0, 0, kNear}),
      Placement({Vec3{1e-30, 0, 0}, Vec3{0, 1e-30, 0}, Vec3{0, 0, 1e-30}}, {0, 0, kNear}),
      Placement({Vec3{kNaN, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {0, 0, kNear}),
      Translation(0, 0, 1e12),
  };
  const MeshTransform usable = Translation(0, 0, kNear);
  for (const MeshTransform& transform : kUnusable) {
    world.scene.SetMeshTransform(nearId, transform.data());
    ASSERT_TRUE(world.Commit());
    ExpectAlongZ(false);
    world.scene.SetMeshTransform(nearId, usable.data());
    ASSERT_TRUE(world.Commit());
    ExpectAlongZ(true);
  }
  // A mesh added with an unusable placement stays out, and a disabled one is not shown by a good move.
  const int hidden = world.Add(wall, kUnusable[0], nearMaterial);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(true);
  world.scene.RemoveMesh(nearId);
  world.scene.DisableMesh(hidden);
  world.scene.SetMeshTransform(hidden, usable.data());
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
}

// Until the commit a query answers for the committed placement, its normal included, never for the
// placement the registry holds now.
TEST(RayTracer, AStretchBecomesVisibleInHitsAndNormalsAtTheCommit) {
  const MeshData slope = Slope();
  const MeshTransform stretched = Placement({Vec3{2, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {0, 0, 0});
  TracedScene before, after;
  before.Add(slope, kIdentityTransform, MakeMaterial(0.5f));
  after.Add(slope, stretched, MakeMaterial(0.5f));
  const int id = before.placed.front().id;
  ASSERT_TRUE(before.Commit());
  before.scene.SetMeshTransform(id, stretched.data());
  const Ray ray = MakeRay({-3, -3, 0.2}, {1, 1.1, 0.05});
  const std::optional<ReferenceHit> placedBefore = before.Reference(ray);
  const std::optional<ReferenceHit> placedAfter = after.Reference(ray);
  ASSERT_TRUE(placedBefore && placedAfter);
  ASSERT_GE(std::min(placedBefore->edgeMargin, placedAfter->edgeMargin), kEdgeMargin);
  {
    SCOPED_TRACE("moved, not committed");
    ExpectMatches(before.Cast(ray), *placedBefore);
  }
  ASSERT_TRUE(before.Commit());
  const RayHit hit = before.Cast(ray);
  SCOPED_TRACE("committed");
  ExpectNear(ToVec3(hit.normal), placedAfter->normal, kNormalTolerance);
  EXPECT_NEAR(hit.distance, placedAfter->distance, kDistanceTolerance);
}

// A removed mesh answers with its own material until the commit, so Intersect and Occluded agree.
TEST_F(RayTracerCommitTest, ARemovalTakesEffectAtTheCommit) {
  ASSERT_TRUE(world.Commit());
  world.scene.RemoveMesh(nearId);
  world.scene.ReleaseRetiredMeshes();
  ExpectAlongZ(true);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
}

TEST_F(RayTracerCommitTest, AnIdFreedAndReusedBeforeOneCommitKeepsNoGhostAndLosesNoMesh) {
  ASSERT_TRUE(world.Commit());
  constexpr double kReusedAt = 4.0;
  constexpr double kAside = 4.0;
  const auto reusedMaterial = MakeMaterial(0.6f);
  TakeEveryFreeId();
  world.scene.RemoveMesh(nearId);
  ASSERT_EQ(world.Add(wall, Translation(kAside, 0, kReusedAt), reusedMaterial), nearId);
  // Still the committed geometry, with its own material.
  ExpectAlongZ(true);
  ExpectAlongZ(false, kAside);

  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
  const RayHit hit = world.Cast(MakeRay({kAside, 0, 0}, {0, 0, 1}));
  EXPECT_EQ(hit.meshId, nearId);
  EXPECT_NEAR(hit.distance, kReusedAt, kDistanceTolerance);
  EXPECT_EQ(hit.material, reusedMaterial);
  EXPECT_EQ(hit.primitive->material, reusedMaterial);
}

TEST_F(RayTracerCommitTest, AnIdReusedAndRemovedAgainBeforeOneCommitLeavesNothing) {
  ASSERT_TRUE(world.Commit());
  TakeEveryFreeId();
  world.scene.RemoveMesh(nearId);
  ASSERT_EQ(world.Add(wall, Translation(0, 0, 1), MakeMaterial(0.6f)), nearId);
  world.scene.RemoveMesh(nearId);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(false);
}

TEST_F(RayTracerCommitTest, RepeatedAndUnknownIdsLeaveOtherMeshesInPlace) {
  const MeshData empty;
  const int emptyId = world.Add(empty, kIdentityTransform, MakeMaterial(0.3f));
  ASSERT_TRUE(world.Commit());
  const int kUnknownIds[] = {-1, 77, Aggregate::kCapacity, emptyId};
  const MeshTransform elsewhere = Translation(0, 0, -9);
  for (const int id : kUnknownIds) {
    world.scene.RemoveMesh(id);
    world.scene.DisableMesh(id);
    world.scene.SetMeshTransform(id, elsewhere.data());
  }
  world.scene.RemoveMesh(farId);
  world.scene.RemoveMesh(farId);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(true);
  world.scene.RemoveMesh(farId);
  for (const int id : kUnknownIds) world.scene.EnableMesh(id);
  ASSERT_TRUE(world.Commit());
  ExpectAlongZ(true);
  EXPECT_FALSE(world.Cast(MakeRay({0.2, 0.1, 3}, {0, 0, 1})).hit);
}

TEST(RayTracer, TheErrorLineIsTheEngineOwnText) {
  ::testing::internal::CaptureStdout();
  EmbreeErrorCallback(nullptr, RTC_ERROR_INVALID_OPERATION, "scene not committed");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Embree error 3: scene not committed\n");
}

// Counts what the queries print: none of these situations is an error.
std::string QueriesPrint(TracedScene& world, const Ray& ray) {
  ::testing::internal::CaptureStdout();
  RayHit batchResult;
  batchResult.hit = true;
  ExpectMiss(world.Cast(ray));
  EXPECT_FALSE(world.Occluded(ray));
  world.tracer.OccludedBatch(&ray, 1, world.scene, &batchResult);
  EXPECT_FALSE(batchResult.hit);
  return ::testing::internal::GetCapturedStdout();
}

TEST(RayTracer, ACommitBeforeAnyMeshReturnsFalseAndQueriesThenMissSilently) {
  TracedScene world;
  const Ray ray = MakeRay({0, 0, 0}, {0, 0, 1});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(world.Commit());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(QueriesPrint(world, ray), "");
}

TEST(RayTracer, QueriesBeforeTheFirstCommitMissSilently) {
  TracedScene world;
  const Ray ray = MakeRay({0, 0, 0}, {0, 0, 1});
  EXPECT_EQ(QueriesPrint(world, ray), "");
  const MeshData wall = Wall(1.0);
  world.Add(wall, Translation(0, 0, 2), MakeMaterial(0.5f));
  EXPECT_EQ(QueriesPrint(world, ray), "");
  ASSERT_TRUE(world.Commit());
  EXPECT_TRUE(world.Cast(ray).hit);
}

TEST(RayTracer, TheFrontEndAnswersAsItsBackEnd) {
  Scene scene;
  const MeshData wall = Wall(1.0);
  const MeshTransform placement = Translation(0, 0, 2);
  const auto material = MakeMaterial(0.5f);
  scene.AddMesh(wall.VertexCount(), wall.vertices.data(), wall.TriangleCount(), wall.indices.data(),
                placement.data(), material);
  RayTracer tracer;
  EXPECT_TRUE(tracer.CommitScene(scene));
  const Ray ray = MakeRay({0.3, 0.1, 0}, {0, 0, 1});
  RayHit hit;
  EXPECT_TRUE(tracer.Intersect(ray, scene, hit));
  EXPECT_EQ(hit.material, material);
  EXPECT_TRUE(tracer.Occluded(ray, scene));
}

TEST(RayTracer, RaysThatCannotBeTracedMeetNothing) {
  const MeshData room = BoxRoom({-2, -2, -2}, {2, 2, 2});
  TracedScene world;
  world.Add(room, kIdentityTransform, MakeMaterial(0.5f));
  ASSERT_TRUE(world.Commit());
  const Ray good = MakeRay({0.1, 0.2, 0.3}, {0.2, 0.3, 1});
  struct Case {
    const char* name;
    int field;  // 0: origin, 1: direction, 2: far limit
    float value;
  };
  const Case kCases[] = {
      {"NaN origin", 0, kNaN},      {"infinite origin", 0, kInfinity}, {"NaN direction", 1, kNaN},
      {"infinite direction", 1, -kInfinity}, {"NaN far limit", 2, kNaN},
      // Beyond the range Embree can carry into a mesh's frame (the library aborts on it).
      {"origin at 2e18", 0, 2e18f},
      // Embree skips such a ray and leaves its far limit, which must not read as occluded.
      {"negative far limit", 2, -20.0f}, {"far limit at minus infinity", 2, -kInfinity},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Ray ray = good;
    if (c.field == 0) ray.origin[1] = c.value;
    if (c.field == 1) ray.direction[2] = c.value;
    if (c.field == 2) ray.tMax = c.value;
    // A record left over from an earlier hit is reset by the miss.
    RayHit hit = world.Cast(good);
    ASSERT_TRUE(hit.hit);
    EXPECT_FALSE(world.tracer.Intersect(ray, world.scene, hit));
    ExpectMiss(hit);
    EXPECT_FALSE(world.Occluded(ray));
  }
}

// Rays alternate between reaching a wall and stopping short of it; one ray cannot be traced. The counts
// cover partial and whole packets of 4, 8 and 16 rays. Every result field but hit keeps what the caller
// left there.
TEST(RayTracer, OccludedBatchWritesOnlyTheHitFlagOfEachResult) {
  const MeshData wall = Wall(5.0);
  TracedScene world;
  world.Add(wall, Translation(0, 0, 2), MakeMaterial(0.5f));
  ASSERT_TRUE(world.Commit());
  const auto sentinelMaterial = MakeMaterial(0.7f);
  constexpr float kSentinelDistance = 123.0f;
  constexpr std::size_t kUntraceable = 6;
  for (const std::size_t count : {0u, 3u, 4u, 5u, 9u, 16u, 17u, 35u}) {
    SCOPED_TRACE(count);
    std::vector<Ray> rays;
    std::vector<bool> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const bool reaches = i % 3 != 1;
      Ray ray = MakeRay({0.1 * static_cast<double>(i), 0, 0}, {0, 0.05, 1}, reaches ? 3.0f : 1.5f);
      if (i == kUntraceable) ray.origin[0] = kNaN;
      rays.push_back(ray);
      expected.push_back(reaches && i != kUntraceable);
    }
    // One result more than rays, which must stay untouched.
    std::vector<RayHit> results(count + 1);
    for (std::size_t i = 0; i < results.size(); ++i) {
      results[i].hit = i < count ? !expected[i] : true;
      results[i].distance = kSentinelDistance;
      results[i].meshId = static_cast<std::int32_t>(i);
      results[i].material = sentinelMaterial;
    }
    world.tracer.OccludedBatch(rays.data(), count, world.scene, results.data());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      if (i < count) {
        EXPECT_EQ(results[i].hit, expected[i]);
        EXPECT_EQ(results[i].hit, world.Occluded(rays[i]));
      } else {
        EXPECT_TRUE(results[i].hit);
      }
      EXPECT_EQ(results[i].distance, kSentinelDistance);
      EXPECT_EQ(results[i].meshId, static_cast<std::int32_t>(i));
      EXPECT_EQ(results[i].material, sentinelMaterial);
      EXPECT_EQ(results[i].primitive, nullptr);
    }
  }
}

TEST(RayTracer, AKeptHitHoldsItsMaterialAfterTheMeshIsReleased) {
  const MeshData wall = Wall(1.0);
  TracedScene world;
  constexpr float kScattering = 0.35f;
  std::weak_ptr<Material> watched;
  int id = -1;
  {
    auto material = MakeMaterial(kScattering);
    watched = material;
    id = world.Add(wall, Translation(0, 0, 2), std::move(material));
    world.placed.clear();
  }
  ASSERT_TRUE(world.Commit());
  const Ray ray = MakeRay({0.3, 0.1, 0}, {0, 0, 1});
  RayHit hit = world.Cast(ray);
  ASSERT_TRUE(hit.hit);
  const RayHit kept = hit;
  hit = RayHit{};
  world.scene.RemoveMesh(id);
  ASSERT_TRUE(world.Commit());
  world.scene.ReleaseRetiredMeshes();
  ASSERT_FALSE(world.Cast(ray).hit);

  // The mesh itself is gone, so only the kept hit holds the material.
  EXPECT_TRUE(kept.primitive->triangle->mesh.expired());
  ASSERT_FALSE(watched.expired());
  ASSERT_EQ(kept.material, watched.lock());
  EXPECT_EQ(kept.material->GetScattering(), kScattering);
  EXPECT_EQ(kept.primitive->material, kept.material);
}

TEST(RayTracer, WarmedUpQueriesDoNotAllocate) {
  const MeshData room = BoxRoom({-2, -2, -2}, {2, 2, 2});
  TracedScene world;
  world.Add(room, kIdentityTransform, MakeMaterial(0.5f));
  ASSERT_TRUE(world.Commit());
  const Ray hitting = MakeRay({0.1, 0.2, 0.3}, {0.2, 0.3, 1});
  const Ray missing = WithFarLimit(hitting, 0.5f);
  RayHit hit;
  world.tracer.Intersect(hitting, world.scene, hit);
  const testing::HeapCallCounter counter;
  EXPECT_TRUE(world.tracer.Intersect(hitting, world.scene, hit));
  EXPECT_FALSE(world.tracer.Intersect(missing, world.scene, hit));
  EXPECT_TRUE(world.tracer.Occluded(hitting, world.scene));
  EXPECT_FALSE(world.tracer.Occluded(missing, world.scene));
  EXPECT_EQ(counter.Allocations(), 0u);
}

}  // namespace
}  // namespace vantor
