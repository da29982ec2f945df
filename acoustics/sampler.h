#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "acoustics/pcg32.h"

namespace vantor {

// Hands out unit directions over the whole sphere, one per ray that the room integrator casts from the
// listener. A pass is count directions; the implementation computes or picks each one.
//
// Threads: not synchronised; one sampler is drawn from on one thread (the integrator's worker).
class SamplerBase {
 public:
  // Three floats; the sphere is covered uniformly, so the axes carry no meaning of their own beyond the
  // engine frame the rays are cast in (+z front, +x left, +y up).
  using Direction = std::array<float, 3>;

  explicit SamplerBase(std::int32_t count) : count_(count) {}
  virtual ~SamplerBase() = default;

  // The next direction of the pass; advances the index by one.
  virtual Direction Sample() = 0;

  std::int32_t GetCount() const { return count_; }
  std::int32_t GetIndex() const { return index_; }
  void ResetIndex() { index_ = 0; }

 protected:
  // Returned by a sampler that has nothing to draw from (count 0), so a stray draw still yields a unit
  // vector instead of a division by zero or a read past an empty array.
  static constexpr Direction kEmptyDirection = {0.0f, 0.0f, 1.0f};

  // The index before the call, which then moves on by one.
  std::int32_t Advance() { return index_++; }

 private:
  std::int32_t count_;
  std::int32_t index_ = 0;
};

// Jittered stratification: draw k of a pass falls into its own cell of a grid × grid partition of the
// sphere into equal areas (row k / grid of the azimuth, stratum k mod grid of the height), so a pass
// covers the sphere far more evenly than independent draws. Nothing is stored per direction.
class SamplerStratified final : public SamplerBase {
 public:
  explicit SamplerStratified(std::int32_t count);

  // Past the count the draws continue into further rows (azimuths beyond 2π), still unit directions.
  // Ray loops: no allocation, no lock.
  Direction Sample() override;

  // Cells per side: the smallest whole number not below √count, computed in single precision. When
  // grid² exceeds the count the last row of a pass is only partly filled.
  std::int32_t GetGrid() const { return grid_; }

 private:
  std::int32_t grid_;
  Pcg32<float> random_{0.0f, 1.0f};
};

// A Fibonacci spiral of count points, computed once, from which each draw picks one at random (with
// replacement, so a pass may repeat some points and miss others).
class SamplerFibonacciSpiral final : public SamplerBase {
 public:
  explicit SamplerFibonacciSpiral(std::int32_t count);

  // Ray loops: no allocation, no lock.
  Direction Sample() override;

  const std::vector<Direction>& GetDirections() const { return directions_; }

 private:
  std::vector<Direction> directions_;
  Pcg32<std::int32_t> random_;
};

// The integrator's handle on one sampler: counts the directions drawn in the current pass, so each pass
// casts exactly GetCount rays.
class Sampler {
 public:
  // Type 0 is the stratified sampler, any other type the spiral.
  Sampler(int type, std::uint32_t count);

  bool HasNext() const { return implementation_->GetIndex() < implementation_->GetCount(); }
  // Starts a new pass; the generator runs on, so the pass gets fresh jitter or fresh picks.
  void Reset() { implementation_->ResetIndex(); }
  // Ray loops: no allocation, no lock.
  SamplerBase::Direction Next() { return implementation_->Sample(); }
  std::int32_t GetCount() const { return implementation_->GetCount(); }

  const SamplerBase& GetImplementation() const { return *implementation_; }

 private:
  std::unique_ptr<SamplerBase> implementation_;
};

}  // namespace vantor
