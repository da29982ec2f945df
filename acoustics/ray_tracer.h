#pragma once

#include <cstddef>
#include <memory>

#include "acoustics/ray_hit.h"
#include "acoustics/scene.h"
#include "engine/ray.h"

namespace vantor {

// A ray-tracing back end for the room-acoustics code: a commit that brings its geometry up to a scene's
// recorded changes, and ray queries that answer for the geometry of the last commit.
class RayTracerInterface {
 public:
  virtual ~RayTracerInterface() = default;
  // Applies the scene's changes since the last commit; false when nothing could be committed.
  virtual bool CommitScene(Scene& scene) = 0;
  // The closest hit within the ray's far limit; false (and the default record) for a miss.
  virtual bool Intersect(const Ray& ray, Scene& scene, RayHit& hit) = 0;
  // Whether any committed, enabled surface lies within the ray's far limit.
  virtual bool Occluded(const Ray& ray, Scene& scene) = 0;
  // Occluded for every ray, written to the hit flag of its result only.
  virtual void OccludedBatch(const Ray* rays, std::size_t count, Scene& scene, RayHit* results) = 0;
};

// The ray tracer the environmental-acoustics context shares with its room integrator.
//
// Threads: CommitScene on one host thread at a time (the control or update thread); Intersect and
// Occluded on any number of threads at once (the update thread and the integrator's worker). A commit
// waits for running queries and holds new ones back, so every query answers for the state before a
// commit or after it, never for half of it.
class RayTracer {
 public:
  // Builds the Embree back end.
  RayTracer();
  explicit RayTracer(std::unique_ptr<RayTracerInterface> backEnd);
  ~RayTracer();
  RayTracer(const RayTracer&) = delete;
  RayTracer& operator=(const RayTracer&) = delete;

  bool CommitScene(Scene& scene) { return backEnd_->CommitScene(scene); }
  // Ray queries: no allocation.
  bool Intersect(const Ray& ray, Scene& scene, RayHit& hit) { return backEnd_->Intersect(ray, scene, hit); }
  // Ray queries: no allocation.
  bool Occluded(const Ray& ray, Scene& scene) { return backEnd_->Occluded(ray, scene); }
  // Occluded for count rays at once, traced in packets where the back end has them; writes only the
  // hit flag of each result. Ray queries: no allocation.
  void OccludedBatch(const Ray* rays, std::size_t count, Scene& scene, RayHit* results) {
    backEnd_->OccludedBatch(rays, count, scene, results);
  }

 private:
  std::unique_ptr<RayTracerInterface> backEnd_;
};

}  // namespace vantor
