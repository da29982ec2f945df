#pragma once

#include <cstdint>
#include <type_traits>

namespace vantor {

namespace testing {
// Lets the generator's own tests start from a known state; the engine only ever seeds from the device.
struct Pcg32Peer;
}

// One 32-bit draw of the platform's nondeterministic random device.
std::uint32_t DrawRandomDeviceSeed();

// The engine's small random generator: a 64-bit linear congruential state with the PCG32 XSH-RR output,
// cheap enough for ray loops (64-bit integer arithmetic and one conversion per draw). Two forms that
// differ only in the type of their bounds: Pcg32<std::int32_t> draws integers with NextInt,
// Pcg32<float> draws floats with NextFloat. A copy continues the very same sequence as its source.
//
// Threads: not synchronised; all draws of one generator happen on one thread.
template <typename T>
class Pcg32 {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, float>, "integer or float form only");

 public:
  // The upper half of the initial state is 0: the seed is a single 32-bit draw, and the first output is
  // computed from the seed itself, with no warm-up step.
  Pcg32(T lo, T hi) : state_(DrawRandomDeviceSeed()), lo_(lo), hi_(hi) {}

  // A value in [lo, hi], both ends included: lo + out mod (hi − lo + 1), in 32-bit arithmetic. The whole
  // 32-bit range makes that count wrap to 0; every output is then in range as it stands, and taking it
  // unreduced avoids a division by zero.
  std::int32_t NextInt()
    requires std::is_same_v<T, std::int32_t>
  {
    const std::uint32_t count = static_cast<std::uint32_t>(hi_) - static_cast<std::uint32_t>(lo_) + 1u;
    const std::uint32_t out = Step();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(lo_) + (count == 0u ? out : out % count));
  }

  // lo + out × (hi − lo) × 2^−32 in single precision, in that order. The 128 largest outputs round up
  // to 2^32 as floats, so those draws give exactly hi.
  float NextFloat()
    requires std::is_same_v<T, float>
  {
    const float out = static_cast<float>(Step());
    const float scaled = (out * (hi_ - lo_)) * 0x1p-32f;
    return scaled + lo_;
  }

  T Lo() const { return lo_; }
  T Hi() const { return hi_; }

 private:
  friend struct testing::Pcg32Peer;

  std::uint32_t Step() {
    const std::uint64_t old = state_;
    state_ = old * 0x5851f42d4c957f2dULL + (increment_ | 1u);
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
  }

  std::uint64_t state_;
  // The stream selector stays 0; the step adds increment | 1, so every generator runs on stream 1.
  std::uint64_t increment_ = 0;
  T lo_;
  T hi_;
};

}  // namespace vantor
