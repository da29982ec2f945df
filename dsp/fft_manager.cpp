#include "dsp/fft_manager.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#if defined(VANTOR_FFT_KISSFFT)
#include <kiss_fftr.h>
#elif defined(VANTOR_FFT_FFTW)
#include <fftw3.h>

#include <map>
#include <mutex>
#else
#error "Configure an FFT backend: VANTOR_FFT_KISSFFT or VANTOR_FFT_FFTW"
#endif

namespace vantor {
namespace {

constexpr std::size_t kMinimumFftSize = 32;
constexpr std::size_t kMaximumBlockSize = std::size_t{1} << 30;

std::uint32_t NextPowerOfTwo(std::uint32_t value) {
  value -= 1;
  value |= value >> 1;
  value |= value >> 2;
  value |= value >> 4;
  value |= value >> 8;
  value |= value >> 16;
  return value + 1;
}

// The smallest of 2^a, 3·2^a and 5·2^a not below size: radices both backends transform fast.
std::size_t SmallestFastSize(std::size_t size) {
  std::size_t best = 0;
  for (std::size_t factor : {1, 3, 5}) {
    std::size_t candidate = factor;
    while (candidate < size) candidate *= 2;
    if (best == 0 || candidate < best) best = candidate;
  }
  return best;
}

}  // namespace

#if defined(VANTOR_FFT_KISSFFT)

// Our sizes factor into radices 2, 3, 4 and 5 only, which KissFFT has dedicated butterflies for, and the
// real transform never runs in place, so KissFFT's transforms take no temporary heap storage.
class FftManager::Backend {
 public:
  explicit Backend(std::size_t fftSize)
      : forward_(kiss_fftr_alloc(static_cast<int>(fftSize), 0, nullptr, nullptr)),
        inverse_(kiss_fftr_alloc(static_cast<int>(fftSize), 1, nullptr, nullptr)) {
    if (forward_ == nullptr || inverse_ == nullptr) {
      Release();
      throw std::bad_alloc();
    }
  }
  ~Backend() { Release(); }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void Forward(const float* in, float* out) { kiss_fftr(forward_, in, reinterpret_cast<kiss_fft_cpx*>(out)); }
  void Inverse(const float* in, float* out) {
    kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx*>(in), out);
  }

 private:
  void Release() {
    kiss_fftr_free(forward_);
    kiss_fftr_free(inverse_);
  }

  kiss_fftr_cfg forward_;
  kiss_fftr_cfg inverse_;
};

#elif defined(VANTOR_FFT_FFTW)

namespace {

// FFTW's planner is not thread-safe and decoders are built on several threads, so plans are made once per
// size under one lock and kept for the life of the process. Executing a plan on new arrays is thread-safe.
class FftwPlanRegistry {
 public:
  struct Plans {
    fftwf_plan forward;
    fftwf_plan inverse;
  };

  static FftwPlanRegistry& Instance() {
    static FftwPlanRegistry registry;
    return registry;
  }

  Plans Get(std::size_t fftSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = plans_.find(fftSize);
    if (found != plans_.end()) return found->second;
    const Plans plans = Make(fftSize);
    plans_.emplace(fftSize, plans);
    return plans;
  }

  ~FftwPlanRegistry() {
    for (auto& [size, plans] : plans_) {
      fftwf_destroy_plan(plans.forward);
      fftwf_destroy_plan(plans.inverse);
    }
  }

 private:
  // Planned on 64-byte aligned arrays like every buffer the engine hands over, so the SIMD codelets apply.
  static Plans Make(std::size_t fftSize) {
    AlignedFloatVector time(fftSize, 0.0f);
    AlignedFloatVector spectrum(fftSize + 2, 0.0f);
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
    const int n = static_cast<int>(fftSize);
    Plans plans{fftwf_plan_dft_r2c_1d(n, time.data(), bins, FFTW_MEASURE),
                // The spectra passed back are const: the inverse must leave its input untouched.
                fftwf_plan_dft_c2r_1d(n, bins, time.data(), FFTW_MEASURE | FFTW_PRESERVE_INPUT)};
    if (plans.forward == nullptr || plans.inverse == nullptr) {
      if (plans.forward != nullptr) fftwf_destroy_plan(plans.forward);
      if (plans.inverse != nullptr) fftwf_destroy_plan(plans.inverse);
      throw std::runtime_error("FFTW could not plan the transform");
    }
    return plans;
  }

  std::mutex mutex_;
  std::map<std::size_t, Plans> plans_;
};

bool IsPlanAligned(const float* pointer) { return fftwf_alignment_of(const_cast<float*>(pointer)) == 0; }

}  // namespace

class FftManager::Backend {
 public:
  explicit Backend(std::size_t fftSize)
      : plans_(FftwPlanRegistry::Instance().Get(fftSize)),
        stagedTime_(fftSize, 0.0f),
        stagedSpectrum_(fftSize + 2, 0.0f) {}

  // Callers' raw pointers may miss the alignment the plans were made for; those go through staging.
  void Forward(const float* in, float* out) {
    const float* source = in;
    if (!IsPlanAligned(in)) {
      std::copy_n(in, stagedTime_.size(), stagedTime_.begin());
      source = stagedTime_.data();
    }
    float* destination = IsPlanAligned(out) ? out : stagedSpectrum_.data();
    fftwf_execute_dft_r2c(plans_.forward, const_cast<float*>(source), Bins(destination));
    if (destination != out) std::copy_n(stagedSpectrum_.begin(), stagedSpectrum_.size(), out);
  }

  void Inverse(const float* in, float* out) {
    fftwf_execute_dft_c2r(plans_.inverse, Bins(const_cast<float*>(in)), out);
  }

 private:
  static fftwf_complex* Bins(float* data) { return reinterpret_cast<fftwf_complex*>(data); }

  FftwPlanRegistry::Plans plans_;
  AlignedFloatVector stagedTime_;
  AlignedFloatVector stagedSpectrum_;
};

#endif

std::size_t FftManager::FftSizeFor(std::size_t blockSize, std::size_t maxKernelLength) {
  const std::size_t doubled = 2 * static_cast<std::size_t>(NextPowerOfTwo(static_cast<std::uint32_t>(blockSize)));
  const std::size_t anyKernel = std::max(doubled, kMinimumFftSize);
  if (maxKernelLength > blockSize) return anyKernel;
  // A block and a kernel of at most one block convolve into B + length − 1 samples.
  const std::size_t convolution = blockSize + std::max<std::size_t>(maxKernelLength, 1) - 1;
  return std::min(anyKernel, SmallestFastSize(std::max(convolution, kMinimumFftSize)));
}

FftManager::FftManager(std::size_t blockSize, std::size_t maxKernelLength)
    : fftSize_(0), blockSize_(blockSize), inverseScale_(0.0f) {
  if (blockSize == 0 || blockSize > kMaximumBlockSize) throw std::invalid_argument("FFT block size out of range");
  fftSize_ = FftSizeFor(blockSize, maxKernelLength);
  inverseScale_ = 1.0f / static_cast<float>(fftSize_);
  inputBuffer_.assign(fftSize_, 0.0f);
  outputBuffer_.assign(fftSize_, 0.0f);
  backend_ = std::make_unique<Backend>(fftSize_);
}

FftManager::~FftManager() = default;

void FftManager::TransformPadded(const float* in, std::size_t count, float* out) {
  const std::size_t copied = std::min(count, blockSize_);
  std::copy_n(in, copied, inputBuffer_.begin());
  // Floats from B on are never written, so they stay the zero padding.
  std::fill(inputBuffer_.begin() + copied, inputBuffer_.begin() + blockSize_, 0.0f);
  backend_->Forward(inputBuffer_.data(), out);
}

void FftManager::Forward(const AlignedFloatVector& in, AlignedFloatVector& out) {
  if (in.size() == fftSize_) {
    backend_->Forward(in.data(), out.data());
  } else {
    TransformPadded(in.data(), in.size(), out.data());
  }
}

void FftManager::Forward(const float* in, float* out, int size) {
  if (size >= 0 && static_cast<std::size_t>(size) == fftSize_) {
    backend_->Forward(in, out);
  } else {
    TransformPadded(in, static_cast<std::size_t>(std::max(size, 0)), out);
  }
}

void FftManager::Inverse(const AlignedFloatVector& spectrum, AlignedFloatVector& out) {
  if (out.size() == fftSize_) {
    backend_->Inverse(spectrum.data(), out.data());
    return;
  }
  backend_->Inverse(spectrum.data(), outputBuffer_.data());
  std::copy_n(outputBuffer_.begin(), std::min(out.size(), blockSize_), out.begin());
}

void FftManager::MultiplyAccumulate(const AlignedFloatVector& a, const AlignedFloatVector& b,
                                    AlignedFloatVector& acc) {
  const std::size_t bins = GetSpectrumSize() / 2;
  const float scale = inverseScale_;
  const float* __restrict x = a.data();
  const float* __restrict y = b.data();
  float* __restrict sum = acc.data();
  // Real and imaginary parts side by side in one loop body: the compiler pairs them into vector lanes.
  for (std::size_t k = 0; k < bins; ++k) {
    const float xr = x[2 * k], xi = x[2 * k + 1];
    const float yr = y[2 * k], yi = y[2 * k + 1];
    sum[2 * k] += (xr * yr - xi * yi) * scale;
    sum[2 * k + 1] += (xr * yi + xi * yr) * scale;
  }
}

}  // namespace vantor
