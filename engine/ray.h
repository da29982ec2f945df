#pragma once

namespace vantor {

// A geometric query in the engine frame: where it starts, which way it goes, how far it reaches.
// A plain value.
struct Ray {
  // The far limit comes before the near limit here, while the fields keep tMin before tMax. The
  // direction is normalised when its squared length is positive; a zero or NaN direction is kept as given.
  Ray(const float origin[3], const float direction[3], float tMax, float tMin);

  float origin[3];
  float direction[3];
  // Carried with the ray; queries start at distance 0.
  float tMin;
  // A surface counts only up to this distance; +infinity for an unbounded ray.
  float tMax;
};

}  // namespace vantor
