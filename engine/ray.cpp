#include "engine/ray.h"

#include <cmath>

namespace vantor {

Ray::Ray(const float rayOrigin[3], const float rayDirection[3], float farLimit, float nearLimit)
    : origin{rayOrigin[0], rayOrigin[1], rayOrigin[2]},
      direction{rayDirection[0], rayDirection[1], rayDirection[2]},
      tMin(nearLimit),
      tMax(farLimit) {
  const float squared = (direction[1] * direction[1] + direction[2] * direction[2]) + direction[0] * direction[0];
  // A zero or NaN length fails the test, so such a direction is kept rather than turned into NaNs.
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& component : direction) component /= length;
  }
}

}  // namespace vantor
