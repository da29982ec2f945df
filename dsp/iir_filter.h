#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor {

// Filter types by index: low- or high-pass, Butterworth (Bu) or Linkwitz-Riley (Lr), of the order the
// name ends with. A Linkwitz-Riley filter of order N is two identical Butterworth filters of order N/2.
enum IIRFilterType : std::int32_t {
  kLpBu1 = 0, kHpBu1, kLpBu2, kHpBu2, kLpBu3, kHpBu3, kLpBu4, kHpBu4,
  kLpBu5, kHpBu5, kLpBu6, kHpBu6, kLpBu7, kHpBu7, kLpBu8, kHpBu8,
  kLpLr2, kHpLr2, kLpLr4, kHpLr4, kLpLr6, kHpLr6, kLpLr8, kHpLr8,
};
inline constexpr int kIIRFilterTypeCount = 24;

// Constant tables (no initialisation order to respect, readable from any static initialiser).
inline constexpr const char* IIRFilterTypeNames[kIIRFilterTypeCount] = {
    "LpBu1", "HpBu1", "LpBu2", "HpBu2", "LpBu3", "HpBu3", "LpBu4", "HpBu4", "LpBu5", "HpBu5", "LpBu6", "HpBu6",
    "LpBu7", "HpBu7", "LpBu8", "HpBu8", "LpLr2", "HpLr2", "LpLr4", "HpLr4", "LpLr6", "HpLr6", "LpLr8", "HpLr8",
};
inline constexpr std::int32_t IIRFilterTypeOrders[kIIRFilterTypeCount] = {
    1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 2, 2, 4, 4, 6, 6, 8, 8,
};

// The highest cutoff a sample rate carries, as a fraction of the rate. Up to half the rate a cutoff would
// leave a sliver of a band whose poles crowd z = -1, and past it the pre-warped cutoff tan(pi fc / fs)
// changes sign and the design diverges. A low-pass at or above this cutoff passes everything and the
// high-pass with it passes nothing: the band above is one the rate cannot carry, and is dropped.
inline constexpr double kHighestCutoffFraction = 0.45;
// Whether a crossover at cutoff Hz lies below the highest one the rate carries.
inline bool CarriesCutoff(double sampleRate, double cutoff) { return cutoff < kHighestCutoffFraction * sampleRate; }

// One Butterworth or Linkwitz-Riley low- or high-pass, designed once at construction in double precision
// (analog prototype, pre-warped cutoff, bilinear transform, second-order sections, gain normalised at DC
// or Nyquist) and run in single precision as a cascade of sections with fixed numerators.
//
// Coefficient layout: [gain, a2, a1 of section 0, a2, a1 of section 1, ..., a1 of a first-order section].
// Every output sample is limited to [-1, 1]; the section state keeps the unlimited values. A cutoff the
// rate does not carry (CarriesCutoff) leaves no sections: the gain is 1 for a low-pass, which passes its
// input, and 0 for a high-pass, which is silent.
class IIRFilter {
 public:
  static constexpr std::size_t kMaxCoefficients = 16;

  // A type outside 0..23 throws std::invalid_argument; the cutoff must be above 0 for a meaningful
  // design.
  IIRFilter(int sampleRate, int type, double cutoff);
  IIRFilter(IIRFilter&& other) noexcept = default;
  IIRFilter& operator=(IIRFilter&& other) noexcept = default;
  IIRFilter(const IIRFilter&) = delete;
  IIRFilter& operator=(const IIRFilter&) = delete;
  ~IIRFilter() = default;

  // Filters n samples from in into out; out may be the very same buffer as in. A block after which the
  // state is not finite (a NaN or infinity came in, or a huge input overflowed it) comes out silent and
  // leaves the filter at rest, so a fault never outlives its block: false for such a block.
  // Audio thread: no allocation, no lock, no wait.
  bool Process(const float* in, float* out, std::size_t n);
  // Back at rest: the state as at construction.
  // Audio thread: no allocation, no lock, no wait.
  void Reset() { state_.fill(0.0f); }

  int Order() const { return order_; }
  bool IsLowpass() const { return lowpass_; }
  // False when the rate does not carry the cutoff (no sections run).
  bool Carried() const { return carried_; }
  // kMaxCoefficients values; entries beyond order + 1 are 0.
  const std::array<float, kMaxCoefficients>& Coefficients() const { return coefficients_; }
  const std::array<float, kMaxCoefficients>& State() const { return state_; }

 private:
  struct Section {
    Section(std::uint32_t kind, std::uint32_t skipMask, std::vector<double> polynomial);
    std::uint32_t kind;
    std::uint32_t skipMask;
    std::vector<double> polynomial;
  };

  void Design();
  void ButterworthPrototype(int n);
  void ScaleLowpass(double f);
  void TransformHighpass(double f);
  void BilinearTransform();
  void BuildSections(std::uint32_t numeratorSkipMask, double normalisationFrequency, int copies);
  bool AppendRootPairSections(std::uint32_t numeratorSkipMask);
  bool AppendTrailingSections(std::uint32_t numeratorSkipMask);
  void NormaliseGain(double normalisationFrequency);
  void FlattenCoefficients();
  void PairTrailingFirstOrderSections();

  int sampleRate_;
  double cutoff_;
  int type_;
  int order_ = 0;
  int poleCount_ = 0;
  std::vector<double> poles_;
  std::vector<std::int32_t> poleKinds_;
  int zeroCount_ = 0;
  std::vector<double> zeros_;
  std::vector<std::uint8_t> zeroKinds_;
  std::vector<double> designCoefficients_;
  std::array<float, kMaxCoefficients> coefficients_{};
  std::vector<Section> sections_;
  std::array<float, kMaxCoefficients> state_{};
  bool lowpass_ = true;
  bool carried_ = true;
};

}  // namespace vantor
