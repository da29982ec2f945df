/*
 * Gives a RayTracer its back end: Embree by default, or one whose ownership the caller passes in.
 */
#include "acoustics/ray_tracer.h"

#include <utility>

#include "acoustics/ray_tracer_impl_embree.h"

namespace vantor {

RayTracer::RayTracer() : backEnd_(std::make_unique<RayTracerImplEmbree>()) {}

RayTracer::RayTracer(std::unique_ptr<RayTracerInterface> backEnd) : backEnd_(std::move(backEnd)) {}

RayTracer::~RayTracer() = default;

}  // namespace vantor
