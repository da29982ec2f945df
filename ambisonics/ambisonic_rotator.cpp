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

int CheckedOrder(int order) {
  if (order < kMinRotatorOrder || order > kMaxAmbisonicOrder) {
    throw std::invalid_argument("AmbisonicRotator: order must lie in 1..7");
  }
  return order;
}

int BandSize(int l) { return 2 * l + 1; }

// One row of a band product over `length` frames. With the length known at compile time the sums stay in
// registers while every channel of the band is added in, instead of going through memory once per channel.
// Audio thread: no allocation, no lock, no wait.
template <std::size_t kLength>
void AddBandRow(const float* weights, std::ptrdiff_t weightStride, int size, const float* channels,
                std::size_t numFrames, std::size_t length, float* out) {
  constexpr std::size_t kCapacity = kLength == 0 ? AmbisonicRotator::kInterpolationFrames : kLength;
  const std::size_t frames = kLength == 0 ? length : kLength;
  float sum[kCapacity] = {};
  for (int column = 0; column < size; ++column) {
    const float weight = weights[column * weightStride];
    const float* __restrict channel = channels + static_cast<std::size_t>(column) * numFrames;
#if defined(__GNUC__)
#pragma GCC unroll 32
#endif
    for (std::size_t t = 0; t < frames; ++t) sum[t] += weight * channel[t];
  }
  std::copy_n(sum, frames, out);
}

}  // namespace

AmbisonicRotator::AmbisonicRotator(int order)
    : order_(CheckedOrder(order)),
      numChannels_(AmbisonicChannelCounts[order]),
      currentRotation_(Eigen::Quaternionf::Identity()),
      recursion_(static_cast<std::size_t>(order) + 1),
      product_(static_cast<std::size_t>(BandSize(order)) * kInterpolationFrames, 0.0f) {
  bandRotations_.reserve(static_cast<std::size_t>(order) + 1);
  for (int l = 0; l <= order; ++l) bandRotations_.push_back(Matrix::Identity(BandSize(l), BandSize(l)));
  for (int l = 2; l <= order; ++l) recursion_[static_cast<std::size_t>(l)] = RecursionEntries(l);
}

// Ivanic–Ruedenberg recursion, entry (m, n) of band l = u U + v V + w W, with the coefficients
//   denom = 2l(2l − 1) when |n| = l, else (l + n)(l − n);  d = 1 when m = 0, else 0
//   u = √((l + m)(l − m) / denom)
//   v = ½ √((1 + d)(l + |m| − 1)(l + |m|) / denom) (1 − 2d)
//   w = −½ √((l − |m| − 1)(l − |m|) / denom) (1 − d)
// and U, V, W sums of P(i, a, n) terms; the factors √(1 + δ) and (1 − δ) of V (δ = 1 when |m| = 1) are
// folded into the weights here, once.
std::vector<AmbisonicRotator::RecursionEntry> AmbisonicRotator::RecursionEntries(int l) {
  std::vector<RecursionEntry> entries;
  entries.reserve(static_cast<std::size_t>(BandSize(l) * BandSize(l)));
  for (int m = -l; m <= l; ++m) {
    const int absM = std::abs(m);
    const float d = m == 0 ? 1.0f : 0.0f;
    const float delta = absM == 1 ? 1.0f : 0.0f;
    const float root = std::sqrt(1.0f + delta);
    for (int n = -l; n <= l; ++n) {
      const float denom =
          std::abs(n) == l ? static_cast<float>(2 * l * (2 * l - 1)) : static_cast<float>((l + n) * (l - n));
      const float u = std::sqrt(static_cast<float>((l + m) * (l - m)) / denom);
      const float v =
          0.5f * std::sqrt((1.0f + d) * static_cast<float>((l + absM - 1) * (l + absM)) / denom) * (1.0f - 2.0f * d);
      const float w = -0.5f * std::sqrt(static_cast<float>((l - absM - 1) * (l - absM)) / denom) * (1.0f - d);
      RecursionEntry entry;
      auto add = [&entry](float weight, int i, int a) {
        if (weight != 0.0f) entry.terms[static_cast<std::size_t>(entry.count++)] = {weight, i, a};
      };
      add(u, 0, m);
      if (v != 0.0f) {
        if (m == 0) {
          add(v, 1, 1);
          add(v, -1, -1);
        } else if (m > 0) {
          add(v * root, 1, m - 1);
          add(-v * (1.0f - delta), -1, -m + 1);
        } else {
          add(v * (1.0f - delta), 1, m + 1);
          add(v * root, -1, -m - 1);
        }
      }
      if (w != 0.0f) {
        add(w, 1, m > 0 ? m + 1 : m - 1);
        add(m > 0 ? w : -w, -1, m > 0 ? -m - 1 : -m + 1);
      }
      entries.push_back(entry);
    }
  }
  return entries;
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
      ComputeBandRotations(currentRotation_.slerp(t, target));
    }
    Rotate(input, numFrames, start, length, output);
  }
  if (!holding) currentRotation_ = target;
}

// Degree 0 is the same after any rotation.
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::Rotate(const float* input, std::size_t numFrames, std::size_t start, std::size_t length,
                              float* output) {
  if (input != output) std::copy_n(input + start, length, output + start);
  for (int l = 1; l <= order_; ++l) RotateBand(l, input, numFrames, start, length, output);
}

// Band l's product goes through product_ first, so rotating in place reads no sample already rotated.
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::RotateBand(int l, const float* input, std::size_t numFrames, std::size_t start,
                                  std::size_t length, float* output) {
  const Matrix& band = bandRotations_[static_cast<std::size_t>(l)];
  const int size = BandSize(l);
  const std::size_t first = static_cast<std::size_t>(l * l) * numFrames + start;
  for (int row = 0; row < size; ++row) {
    float* sum = product_.data() + static_cast<std::size_t>(row) * kInterpolationFrames;
    // Column-major band: row `row`'s weights lie one column (size floats) apart.
    const float* weights = band.data() + row;
    if (length == kInterpolationFrames) {
      AddBandRow<kInterpolationFrames>(weights, size, size, input + first, numFrames, length, sum);
    } else {
      AddBandRow<0>(weights, size, size, input + first, numFrames, length, sum);
    }
  }
  for (int row = 0; row < size; ++row) {
    std::copy_n(product_.data() + static_cast<std::size_t>(row) * kInterpolationFrames, length,
                output + first + static_cast<std::size_t>(row) * numFrames);
  }
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::ComputeBandRotations(const Eigen::Quaternionf& q) {
  bandRotations_[1] = q.toRotationMatrix();
  for (int l = 2; l <= order_; ++l) ComputeBandRotation(l);
}

// Band l from band 1 (r) and band l − 1 (b), both column-major; P(i, a, n) with r(i, j) = r[(j + 1) 3 + i + 1]
// and b(a, c) = b[(c + l − 1)(2l − 1) + a + l − 1]:
//   n = l: r(i, 1) b(a, l − 1) − r(i, −1) b(a, −l + 1);  n = −l: r(i, 1) b(a, −l + 1) + r(i, −1) b(a, l − 1);
//   otherwise r(i, 0) b(a, n).
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRotator::ComputeBandRotation(int l) {
  Matrix& band = bandRotations_[static_cast<std::size_t>(l)];
  const float* r = bandRotations_[1].data();
  const float* below = bandRotations_[static_cast<std::size_t>(l - 1)].data();
  const int belowSize = BandSize(l - 1);
  auto rotation = [r](int i, int j) { return r[(j + 1) * 3 + i + 1]; };
  auto previous = [below, belowSize, l](int a, int c) { return below[(c + l - 1) * belowSize + a + l - 1]; };
  const RecursionEntry* entry = recursion_[static_cast<std::size_t>(l)].data();
  for (int m = -l; m <= l; ++m) {
    for (int n = -l; n <= l; ++n, ++entry) {
      float sum = 0.0f;
      for (int k = 0; k < entry->count; ++k) {
        const RecursionTerm& term = entry->terms[static_cast<std::size_t>(k)];
        float p;
        if (n == l) {
          p = rotation(term.i, 1) * previous(term.a, l - 1) - rotation(term.i, -1) * previous(term.a, -l + 1);
        } else if (n == -l) {
          p = rotation(term.i, 1) * previous(term.a, -l + 1) + rotation(term.i, -1) * previous(term.a, l - 1);
        } else {
          p = rotation(term.i, 0) * previous(term.a, n);
        }
        sum += term.weight * p;
      }
      band(m + l, n + l) = sum;
    }
  }
}

}  // namespace vantor
