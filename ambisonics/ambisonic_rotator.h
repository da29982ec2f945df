#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstddef>
#include <vector>

#include "dsp/sequenced_double_buffer.h"

namespace vantor {

// Rotates a block of ambisonics of order 1..7 (ACN, SN3D) by a 3×3 rotation given in the engine frame
// (x left, y up, z front), the same axes as first-order channels Y, Z and X. R maps the direction a plane
// wave arrives from before the rotation to the direction it arrives from after it.
//
// A new target is adopted only when it lies 1° or more from the adopted rotation; that block then turns
// from the old to the new rotation by spherical interpolation, recomputed every 32 frames, and ends exactly
// at the target. Blocks whose adopted and target rotations both lie within 1° of the identity are copied.
//
// Threads: SetRotation may run on one other thread while Process runs; the target passes through a
// sequence-checked double buffer, so Process always reads one whole published rotation. Everything else
// belongs to Process.
class AmbisonicRotator {
 public:
  static constexpr float kAdoptionThreshold = 0.017453292f;  // 1° in radians
  static constexpr std::size_t kInterpolationFrames = 32;

  // order 1..7; anything else throws std::invalid_argument.
  explicit AmbisonicRotator(int order);

  // rotation: 3×3, column-major, engine frame. A matrix with non-finite entries is ignored.
  // Audio thread: no allocation, no lock, no wait.
  void SetRotation(const float rotation[9]);

  // Planar, channel-major blocks (channel c at c × numFrames); input and output may be the same buffer.
  // numChannels must be (order + 1)² and numFrames at least 1, otherwise nothing is written.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* input, int numChannels, std::size_t numFrames, float* output);

  int Order() const { return order_; }

 private:
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
  // One term weight × P(i, a, n) of the recursion for entry (m, n) of band l. Weights and indices depend on
  // l, m and n only; terms whose weight is 0 are left out (their indices may lie outside band l − 1).
  struct RecursionTerm {
    float weight;
    int i;
    int a;
  };
  struct RecursionEntry {
    std::array<RecursionTerm, 5> terms;  // U, then V's two and W's two
    int count = 0;
  };

  Eigen::Quaternionf LoadTarget() const;
  void Rotate(const float* input, std::size_t numFrames, std::size_t start, std::size_t length, float* output);
  void RotateBand(int l, const float* input, std::size_t numFrames, std::size_t start, std::size_t length,
                  float* output);
  void ComputeBandRotations(const Eigen::Quaternionf& q);
  static std::vector<RecursionEntry> RecursionEntries(int l);
  void ComputeBandRotation(int l);

  int order_;
  int numChannels_;
  Eigen::Quaternionf currentRotation_;
  SequencedDoubleBuffer<std::array<float, 4>> targetRotation_{{0.0f, 0.0f, 0.0f, 1.0f}};  // x, y, z, w
  // The rotation is block-diagonal by degree: band l turns channels l² .. l² + 2l among themselves only.
  std::vector<Matrix> bandRotations_;
  std::vector<std::vector<RecursionEntry>> recursion_;  // per band l ≥ 2, entry (m + l)(2l + 1) + n + l
  // One band's product for up to kInterpolationFrames frames, so rotating in place reads no rotated sample.
  std::vector<float> product_;
};

}  // namespace vantor
