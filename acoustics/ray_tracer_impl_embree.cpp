#include "acoustics/ray_tracer_impl_embree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <Eigen/Dense>
#if defined(VANTOR_EMBREE_TBB)
#include <tbb/global_control.h>
#endif

namespace vantor {
namespace {

// Embree marks an occluded ray by setting its far distance to −infinity.
constexpr float kOccludedBelow = -10.0f;

// Embree's traversal has a range: a ray whose origin, taken into a mesh's own frame, lies beyond about
// 1.8e18 is invalid (the packaged library aborts on it), as is a NaN anywhere. Origins and placements
// are held to bounds whose product stays far inside it: no coordinate above a million kilometres, no
// entry of a placement's inverse above 1e8.
constexpr float kMaxCoordinate = 1e9f;
constexpr double kMaxInverseEntry = 1e8;

// A ray that cannot be traced meets nothing: a NaN or out-of-range origin, a non-finite direction, or a
// far limit that is NaN or negative (Embree would skip it and leave its far distance, which a limit
// below −10 would then read as occluded).
bool IsTraceable(const Ray& ray) {
  for (int k = 0; k < 3; ++k) {
    if (!(std::fabs(ray.origin[k]) <= kMaxCoordinate) || !std::isfinite(ray.direction[k])) return false;
  }
  return ray.tMax >= 0.0f;
}

// Whether Embree can carry rays into the frame of this placement: finite, translation in range, and a
// linear part whose inverse stays bounded (a mesh scaled to nothing, which hosts use to hide objects,
// is not placeable and is kept out of the scene until it gets a usable placement).
bool IsPlaceable(const MeshTransform& m) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 3; ++r) {
      if (!std::isfinite(m[4 * c + r])) return false;
    }
  }
  for (int r = 0; r < 3; ++r) {
    if (std::fabs(m[12 + r]) > kMaxCoordinate) return false;
  }
  const Eigen::Matrix3d linear = Eigen::Map<const Eigen::Matrix4f>(m.data()).topLeftCorner<3, 3>().cast<double>();
  const double det = linear.determinant();
  if (det == 0.0) return false;
  return (linear.inverse().cwiseAbs().maxCoeff()) <= kMaxInverseEntry;
}

template <typename EmbreeRay>
void FillRay(const Ray& ray, EmbreeRay& out) {
  out.org_x = ray.origin[0];
  out.org_y = ray.origin[1];
  out.org_z = ray.origin[2];
  out.dir_x = ray.direction[0];
  out.dir_y = ray.direction[1];
  out.dir_z = ray.direction[2];
  // Queries start at the origin itself; the ray's near limit is carried, not used.
  out.tnear = 0.0f;
  out.tfar = ray.tMax;
  out.time = 0.0f;
  out.mask = 0xFFFFFFFFu;
  out.id = 0;
  out.flags = 0;
}

std::array<float, 3> Column(const MeshTransform& m, int c) { return {m[4 * c], m[4 * c + 1], m[4 * c + 2]}; }

std::array<float, 3> Cross(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// With a, b, c the columns of the linear part L, det(L) L^−T has the columns b × c, c × a, a × b. Scaled by
// the sign of the determinant it is the inverse transpose up to a positive factor, which the
// normalisation of each hit normal removes; a singular L (a mesh flattened onto a plane) still gives
// that plane's normal instead of a division by zero.
std::array<float, 9> NormalMatrix(const MeshTransform& transform) {
  const auto a = Column(transform, 0), b = Column(transform, 1), c = Column(transform, 2);
  const auto bc = Cross(b, c), ca = Cross(c, a), ab = Cross(a, b);
  const float det = a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2];
  const float sign = det < 0.0f ? -1.0f : 1.0f;
  return {sign * bc[0], sign * bc[1], sign * bc[2], sign * ca[0], sign * ca[1],
          sign * ca[2], sign * ab[0], sign * ab[1], sign * ab[2]};
}

void ToWorldNormal(const std::array<float, 9>& m, const float g[3], float out[3]) {
  for (int r = 0; r < 3; ++r) out[r] = m[r] * g[0] + m[3 + r] * g[1] + m[6 + r] * g[2];
  const float squared = out[0] * out[0] + out[1] * out[1] + out[2] * out[2];
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (int r = 0; r < 3; ++r) out[r] /= length;
  }
}

// The widest ray packet the device traces natively (16, 8 or 4 rays), or 1 without packets.
int NativePacketWidth(RTCDevice device) {
  if (rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY16_SUPPORTED) > 0) return 16;
  if (rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY8_SUPPORTED) > 0) return 8;
  if (rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY4_SUPPORTED) > 0) return 4;
  return 1;
}

// Embree's own TBB limit lapses whenever a device is released, and the next build then grows TBB's pool
// towards every hardware thread; a limit the library holds for the rest of the process, set up before
// the first device, keeps the pool at the bound however contexts come and go. The first bound asked
// for is the one that holds.
void HoldBuildThreadBound([[maybe_unused]] unsigned threads) {
#if defined(VANTOR_EMBREE_TBB)
  static const tbb::global_control bound(tbb::global_control::max_allowed_parallelism, threads);
#endif
}

}  // namespace

void EmbreeErrorCallback(void* /*userPtr*/, RTCError code, const char* message) {
  std::printf("Embree error %d: %s\n", static_cast<int>(code), message);
}

RayTracerImplEmbree::RayTracerImplEmbree(unsigned buildThreads) {
  const unsigned threads = std::max(buildThreads, 1u);
  HoldBuildThreadBound(threads);
  const std::string configuration = "threads=" + std::to_string(threads);
  device_ = rtcNewDevice(configuration.c_str());
  if (!device_) return;
  rtcSetDeviceErrorFunction(device_, EmbreeErrorCallback, nullptr);
  topLevel_ = rtcNewScene(device_);
  if (topLevel_) rtcSetSceneFlags(topLevel_, RTC_SCENE_FLAG_ROBUST);
  packetWidth_ = NativePacketWidth(device_);
}

RayTracerImplEmbree::~RayTracerImplEmbree() {
  if (topLevel_) rtcReleaseScene(topLevel_);
  for (auto& [id, committed] : committed_) {
    if (committed.meshScene) rtcReleaseScene(committed.meshScene);
  }
  if (device_) rtcReleaseDevice(device_);
}

bool RayTracerImplEmbree::CommitScene(Scene& scene) {
  if (!topLevel_) return false;
  const std::shared_ptr<Aggregate> aggregate = scene.GetAggregate();
  // Changes are taken under the lock, so two commits apply theirs in the order they hold it.
  const std::unique_lock exclusive(lock_);
  const bool applied = aggregate && ApplyChanges(scene, *aggregate);
  rtcCommitScene(topLevel_);
  everCommitted_ = true;
  return applied;
}

// Removals first: an id freed and handed to a new mesh before this commit loses its old geometry
// before the new one is built in its place. A mesh that cannot be built now (memory) is handed back to
// the scene for the next commit; the switches and moves are applied either way, and a switch that finds
// no built mesh waits for the build.
bool RayTracerImplEmbree::ApplyChanges(Scene& scene, const Aggregate& aggregate) {
  const SceneChanges changes = scene.TakeChanges();
  for (const int id : changes.removed) {
    Release(id);
    unbuiltSwitches_.erase(id);
  }
  bool complete = true;
  for (const int id : changes.added) {
    if (!aggregate.HasMesh(id)) continue;
    const std::shared_ptr<TriangleMesh> mesh = aggregate.GetMesh(id);
    if (mesh && !Build(id, mesh)) {
      scene.RecordAdded(id);
      complete = false;
    }
  }
  for (const int id : changes.enabled) SetEnabled(id, true);
  for (const int id : changes.disabled) SetEnabled(id, false);
  for (const int id : changes.transformChanged) {
    const auto entry = committed_.find(id);
    if (entry != committed_.end()) Place(entry->second);
  }
  return complete;
}

bool RayTracerImplEmbree::Build(int id, const std::shared_ptr<TriangleMesh>& mesh) {
  Release(id);
  if (mesh->GetTriangleCount() == 0 || mesh->GetVertexCount() == 0) return true;
  // The only step that can throw comes before any Embree object exists.
  try {
    committed_[id].mesh = mesh;
  } catch (const std::bad_alloc&) {
    return false;
  }
  CommittedMesh& committed = committed_[id];

  RTCGeometry triangles = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
  auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(triangles, RTC_BUFFER_TYPE_VERTEX, 0,
                                                               RTC_FORMAT_FLOAT3, 12, mesh->GetVertexCount()));
  auto* indices = static_cast<unsigned*>(rtcSetNewGeometryBuffer(triangles, RTC_BUFFER_TYPE_INDEX, 0,
                                                                 RTC_FORMAT_UINT3, 12, mesh->GetTriangleCount()));
  if (!triangles || !vertices || !indices) {
    if (triangles) rtcReleaseGeometry(triangles);
    committed_.erase(id);
    return false;
  }
  std::memcpy(vertices, mesh->GetVertices(), 12 * static_cast<std::size_t>(mesh->GetVertexCount()));
  std::memcpy(indices, mesh->GetIndices(), 12 * static_cast<std::size_t>(mesh->GetTriangleCount()));
  rtcCommitGeometry(triangles);

  committed.meshScene = rtcNewScene(device_);
  RTCGeometry instance = committed.meshScene ? rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_INSTANCE) : nullptr;
  if (!instance) {
    rtcReleaseGeometry(triangles);
    Release(id);
    return false;
  }
  rtcAttachGeometryByID(committed.meshScene, triangles, static_cast<unsigned>(id));
  rtcReleaseGeometry(triangles);
  rtcSetSceneFlags(committed.meshScene, RTC_SCENE_FLAG_ROBUST);
  rtcCommitScene(committed.meshScene);

  rtcSetGeometryInstancedScene(instance, committed.meshScene);
  rtcSetGeometryTimeStepCount(instance, 1);
  // Committed once at the identity, so the instance is complete even when its placement is unusable.
  rtcCommitGeometry(instance);
  committed.instanceId = rtcAttachGeometry(topLevel_, instance);
  rtcReleaseGeometry(instance);
  const auto waiting = unbuiltSwitches_.find(id);
  if (waiting != unbuiltSwitches_.end()) {
    committed.enabled = waiting->second;
    unbuiltSwitches_.erase(waiting);
  }
  Place(committed);
  return true;
}

void RayTracerImplEmbree::Release(int id) {
  const auto entry = committed_.find(id);
  if (entry == committed_.end()) return;
  if (entry->second.instanceId != RTC_INVALID_GEOMETRY_ID) rtcDetachGeometry(topLevel_, entry->second.instanceId);
  if (entry->second.meshScene) rtcReleaseScene(entry->second.meshScene);
  committed_.erase(entry);
}

void RayTracerImplEmbree::SetEnabled(int id, bool enabled) {
  const auto entry = committed_.find(id);
  if (entry == committed_.end()) {
    unbuiltSwitches_[id] = enabled;
    return;
  }
  entry->second.enabled = enabled;
  ShowOrHide(entry->second);
}

void RayTracerImplEmbree::ShowOrHide(const CommittedMesh& committed) {
  RTCGeometry instance = rtcGetGeometry(topLevel_, committed.instanceId);
  if (!instance) return;
  if (committed.enabled && committed.placeable) {
    rtcEnableGeometry(instance);
  } else {
    rtcDisableGeometry(instance);
  }
}

// The placement is read once, so the instance and the normals of its hits use one and the same
// transform. An unusable one hides the mesh and leaves its instance where it was.
void RayTracerImplEmbree::Place(CommittedMesh& committed) {
  RTCGeometry instance = rtcGetGeometry(topLevel_, committed.instanceId);
  if (!instance) return;
  const MeshTransform transform = committed.mesh->GetTransform();
  committed.placeable = IsPlaceable(transform);
  if (committed.placeable) {
    rtcSetGeometryTransform(instance, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, transform.data());
    rtcCommitGeometry(instance);
    committed.normalMatrix = NormalMatrix(transform);
  }
  ShowOrHide(committed);
}

bool RayTracerImplEmbree::Intersect(const Ray& ray, Scene& /*scene*/, RayHit& hit) {
  hit = RayHit{};
  if (!topLevel_ || !IsTraceable(ray)) return false;
  RTCRayHit query{};
  FillRay(ray, query.ray);
  query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  std::shared_ptr<TriangleMesh> mesh;
  std::array<float, 9> normalMatrix;
  {
    const std::shared_lock shared(lock_);
    if (!everCommitted_) return false;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(topLevel_, &context, &query);
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) return false;
    const auto entry = committed_.find(static_cast<int>(query.hit.geomID));
    if (entry == committed_.end()) return false;
    mesh = entry->second.mesh;
    normalMatrix = entry->second.normalMatrix;
  }
  if (query.hit.primID >= mesh->GetPrimitiveCount()) return false;
  hit.primitive = mesh->GetPrimitive(query.hit.primID);
  hit.material = hit.primitive->material;
  hit.hit = true;
  const float t = query.ray.tfar;
  for (int k = 0; k < 3; ++k) hit.point[k] = ray.origin[k] + t * ray.direction[k];
  hit.distance = t;
  const float geometric[3] = {query.hit.Ng_x, query.hit.Ng_y, query.hit.Ng_z};
  ToWorldNormal(normalMatrix, geometric, hit.normal);
  hit.u = query.hit.u;
  hit.v = query.hit.v;
  hit.meshId = static_cast<std::int32_t>(query.hit.geomID);
  hit.primId = query.hit.primID;
  return true;
}

bool RayTracerImplEmbree::Occluded(const Ray& ray, Scene& /*scene*/) {
  if (!topLevel_ || !IsTraceable(ray)) return false;
  return OccludedSingle(ray);
}

bool RayTracerImplEmbree::OccludedSingle(const Ray& ray) {
  const std::shared_lock shared(lock_);
  return everCommitted_ && OccludedUnlocked(ray);
}

bool RayTracerImplEmbree::OccludedUnlocked(const Ray& ray) {
  RTCRay query{};
  FillRay(ray, query);
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  rtcOccluded1(topLevel_, &context, &query);
  return query.tfar < kOccludedBelow;
}

// One shared lock for the whole batch, so a commit lands between batches, never inside one.
void RayTracerImplEmbree::OccludedBatch(const Ray* rays, std::size_t count, Scene& /*scene*/, RayHit* results) {
  const std::shared_lock shared(lock_);
  const bool traceable = topLevel_ != nullptr && everCommitted_;
  switch (traceable ? packetWidth_ : 0) {
    case 16: return OccludedPackets<RTCRay16>(rays, count, results);
    case 8: return OccludedPackets<RTCRay8>(rays, count, results);
    case 4: return OccludedPackets<RTCRay4>(rays, count, results);
    case 1:
      for (std::size_t i = 0; i < count; ++i) results[i].hit = IsTraceable(rays[i]) && OccludedUnlocked(rays[i]);
      return;
    default:
      for (std::size_t i = 0; i < count; ++i) results[i].hit = false;
  }
}

template <typename Packet>
void RayTracerImplEmbree::OccludedPackets(const Ray* rays, std::size_t count, RayHit* results) {
  constexpr std::size_t kLanes = sizeof(Packet::tnear) / sizeof(float);
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
  for (std::size_t first = 0; first < count; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, count - first);
    // A lane that cannot be traced, or lies past the end, is switched off instead of sent.
    alignas(64) int valid[kLanes];
    alignas(64) Packet packet{};
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const bool used = lane < lanes && IsTraceable(rays[first + lane]);
      valid[lane] = used ? -1 : 0;
      if (!used) continue;
      const Ray& ray = rays[first + lane];
      packet.org_x[lane] = ray.origin[0];
      packet.org_y[lane] = ray.origin[1];
      packet.org_z[lane] = ray.origin[2];
      packet.dir_x[lane] = ray.direction[0];
      packet.dir_y[lane] = ray.direction[1];
      packet.dir_z[lane] = ray.direction[2];
      packet.tnear[lane] = 0.0f;
      packet.tfar[lane] = ray.tMax;
      packet.mask[lane] = 0xFFFFFFFFu;
    }
    OccludedPacket(valid, &context, &packet);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      results[first + lane].hit = valid[lane] != 0 && packet.tfar[lane] < kOccludedBelow;
    }
  }
}

void RayTracerImplEmbree::OccludedPacket(const int* valid, RTCIntersectContext* context, RTCRay4* packet) {
  rtcOccluded4(valid, topLevel_, context, packet);
}
void RayTracerImplEmbree::OccludedPacket(const int* valid, RTCIntersectContext* context, RTCRay8* packet) {
  rtcOccluded8(valid, topLevel_, context, packet);
}
void RayTracerImplEmbree::OccludedPacket(const int* valid, RTCIntersectContext* context, RTCRay16* packet) {
  rtcOccluded16(valid, topLevel_, context, packet);
}

}  // namespace vantor
