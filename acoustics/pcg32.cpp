#include "acoustics/pcg32.h"

#include <random>

namespace vantor {

// A device that cannot be opened throws std::system_error from here; a generator is never built on the
// audio thread, so the builder's caller sees it.
std::uint32_t DrawRandomDeviceSeed() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

}  // namespace vantor
