#include "ambisonics/ambisonic_rotator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ambisonics/spherical_harmonics.h"

namespace vantor {
namespace {

constexpr int kMinRotatorOrder = 1;

using InputBlock = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                              Eigen::OuterStride<>>;
using OutputBlock =
    Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>;

int CheckedOrder(int order) {
  if (order < kMinRotatorOrder || order > kMaxAmbisonicOrder) {
    throw std::invalid_argument("AmbisonicRotator: order must lie in 1..7");
  }
  return order;
}

}  // namespace

AmbisonicRotator::AmbisonicRotator(int order)
    : order_(CheckedOrder(order)),
      numChannels_(AmbisonicChannelCounts[order]),
      currentRotation_(Eigen::Quaternionf::Identity()),
      rotationMatrix_(Matrix::Identity(numChannels_, numChannels_)),
      product_(numChannels_, static_cast<Eigen::Index>(kInterpolationFrames)) {
  bandRotations_.reserve(static_cast<std::size_t>(order) + 1);
  for (int l = 0; l <= order; ++l) bandRotations_.push_back(Matrix::Identity(2 * l + 1, 2 * l + 1));
  product_.setZero();
}

void AmbisonicRotator::SetRotation(const float rotation[9]) {
  const Eigen::Map<const Eigen::Matrix3f> matrix(rotation);
  if (!matrix.allFinite()) return;
  Eigen::Quaternionf q(matrix);
  // A matrix that is not quite orthonormal still names a rotation; only a degenerate one is dropped.
  const float norm = q.norm();
  if (!(norm > 0.0f) || !std::isfinite(norm)) return;
  q.coeffs() /= norm;
  targetRotation_.Write({q.x(), q.y(), q.z(), q.w()});
}

// Audio thread: no allocation, no lock, no wait.
Eigen::Quaternionf AmbisonicRotator::LoadTarget() const {
  const std::array<float, 4> xyzw = targetRotation_.Read();
  return Eigen::Quaternionf(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
}

void AmbisonicRotator::Process(const float* input, int numChannels, std::size_t numFrames, float* output) {
  if (numChannels != numChannels_ || numFrames == 0 || input == nullptr || output == nullptr) return;
  // One snapshot of the target per block, so a concurrent SetRotation cannot change it halfway.
  const Eigen::Quaternionf target = LoadTarget();
  const Eigen::Quaternionf identity = Eigen::Quaternionf::Identity();
  if (currentRotation_.angularDistance(identity) < kAdoptionThreshold &&
      target.angularDistance(identity) < kAdoptionThreshold) {
    if (input != output)
      std::memmove(output, input, static_cast<std::size_t>(numChannels) * numFrames * sizeof(float));
    return;
  }
  const bool holding = currentRotation_.angularDistance(target) < kAdoptionThreshold;
  for (std::size_t start = 0; start < numFrames; start += kInterpolationFrames) {
    const std::size_t length = std::min(kInterpolationFrames, numFrames - start);
    if (!holding) {
      const float t = static_cast<float>(start + length) / static_cast<float>(numFrames);
      ComputeRotationMatrix(currentRotation_.slerp(t, target));
    }
    Rotate(input, numFrames, start, length, output);
  }
  if (!holding) currentRotation_ = target;
}

// Every product goes through product_ first, so rotating in place reads no sample already rotated.
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::Rotate(const float* input, std::size_t numFrames, std::size_t start, std::size_t length,
                              float* output) {
  const auto frames = static_cast<Eigen::Index>(numFrames);
  const auto columns = static_cast<Eigen::Index>(length);
  const InputBlock in(input + start, numChannels_, columns, Eigen::OuterStride<>(frames));
  auto product = product_.leftCols(columns);
  product.noalias() = rotationMatrix_ * in;
  OutputBlock(output + start, numChannels_, columns, Eigen::OuterStride<>(frames)) = product;
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::ComputeRotationMatrix(const Eigen::Quaternionf& q) {
  bandRotations_[1] = q.toRotationMatrix();
  rotationMatrix_.block<3, 3>(1, 1) = bandRotations_[1];
  for (int l = 2; l <= order_; ++l) {
    ComputeBandRotation(l);
    rotationMatrix_.block(l * l, l * l, 2 * l + 1, 2 * l + 1) = bandRotations_[l];
  }
}

// Ivanic–Ruedenberg recursion: band l from band 1 and band l − 1.
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::ComputeBandRotation(int l) {
  Matrix& band = bandRotations_[l];
  for (int m = -l; m <= l; ++m) {
    const int absM = std::abs(m);
    const float d = m == 0 ? 1.0f : 0.0f;
    for (int n = -l; n <= l; ++n) {
      const float denom =
          std::abs(n) == l ? static_cast<float>(2 * l * (2 * l - 1)) : static_cast<float>((l + n) * (l - n));
      const float u = std::sqrt(static_cast<float>((l + m) * (l - m)) / denom);
      const float v = 0.5f * std::sqrt((1.0f + d) * static_cast<float>((l + absM - 1) * (l + absM)) / denom) *
                      (1.0f - 2.0f * d);
      const float w = -0.5f * std::sqrt(static_cast<float>((l - absM - 1) * (l - absM)) / denom) * (1.0f - d);
      float entry = 0.0f;
      if (u != 0.0f) entry += u * RecursionTermP(0, m, n, l);
      if (v != 0.0f) {
        float term;
        if (m == 0) {
          term = RecursionTermP(1, 1, n, l) + RecursionTermP(-1, -1, n, l);
        } else if (m > 0) {
          const float delta = m == 1 ? 1.0f : 0.0f;
          term = RecursionTermP(1, m - 1, n, l) * std::sqrt(1.0f + delta) -
                 RecursionTermP(-1, -m + 1, n, l) * (1.0f - delta);
        } else {
          const float delta = m == -1 ? 1.0f : 0.0f;
          term = RecursionTermP(1, m + 1, n, l) * (1.0f - delta) +
                 RecursionTermP(-1, -m - 1, n, l) * std::sqrt(1.0f + delta);
        }
        entry += v * term;
      }
      if (w != 0.0f) {
        const float term = m > 0 ? RecursionTermP(1, m + 1, n, l) + RecursionTermP(-1, -m - 1, n, l)
                                 : RecursionTermP(1, m - 1, n, l) - RecursionTermP(-1, -m + 1, n, l);
        entry += w * term;
      }
      band(m + l, n + l) = entry;
    }
  }
}

float AmbisonicRotator::RecursionTermP(int i, int a, int b, int l) const {
  const Matrix& r = bandRotations_[1];
  const Matrix& previous = bandRotations_[l - 1];
  auto rotation = [&r](int row, int column) { return r(row + 1, column + 1); };
  auto below = [&previous, l](int row, int column) { return previous(row + l - 1, column + l - 1); };
  if (b == l) return rotation(i, 1) * below(a, l - 1) - rotation(i, -1) * below(a, -l + 1);
  if (b == -l) return rotation(i, 1) * below(a, -l + 1) + rotation(i, -1) * below(a, l - 1);
  return rotation(i, 0) * below(a, b);
}

}  // namespace vantor
