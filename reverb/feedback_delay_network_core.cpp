#include "reverb/feedback_delay_network_core.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define VANTOR_HAS_MXCSR 1
#endif

namespace vantor {
namespace {

constexpr float kLineDelays[FeedbackDelayNetworkCore::kNumLines] = {
    0.03123f, 0.03373f, 0.034771f, 0.036104f, 0.0371458f, 0.038146f, 0.0391458f, 0.040229f,
    0.0411f,  0.042021f, 0.04373f, 0.044354f, 0.0461f,    0.047229f, 0.048604f,  0.0496458f};
// -3 d_i: the exponent of the gain 10^(c_i / T) that takes 60 dB off per T seconds of travel.
constexpr float kLineExponents[FeedbackDelayNetworkCore::kNumLines] = {
    -0.09369f, -0.10119f, -0.104313f, -0.108312f, -0.1114374f, -0.114438f, -0.1174374f, -0.120687f,
    -0.1233f,  -0.126063f, -0.13119f, -0.133062f, -0.1383f,    -0.141687f, -0.145812f,  -0.1489374f};
constexpr float kMeanLineDelay = [] {
  float sum = 0.0f;
  for (float d : kLineDelays) sum += d;
  return sum / static_cast<float>(FeedbackDelayNetworkCore::kNumLines);
}();
// The first pass is raised by at most 80 dB: beyond, the line's own gain is so small that the first
// arrival would be lost anyway, and a larger factor could overflow a loud input.
constexpr float kMaxFirstPassExponent = 4.0f;
constexpr float kGlideStep = 1.0f / static_cast<float>(FeedbackDelayNetworkCore::kGlideSamples);
constexpr float kDcPole = 0.999f;
#if defined(VANTOR_HAS_MXCSR)
constexpr unsigned kFlushToZero = 0x8000;      // subnormal results become 0
constexpr unsigned kDenormalsAreZero = 0x0040;  // subnormal operands count as 0
#endif

std::size_t RingLength(float maxLength) {
  const float length = std::ceil(maxLength);
  return length >= 1.0f ? static_cast<std::size_t>(length) : 1;
}

// The delay in whole samples, within [1, ring]: a delay of 0 would read a sample before it is written.
std::size_t RoundedDelay(float delay, std::size_t ring) {
  const float rounded = std::round(delay);
  if (!(rounded >= 1.0f)) return 1;
  return std::min(ring, static_cast<std::size_t>(std::min(rounded, static_cast<float>(ring))));
}

}  // namespace

FdnDelayLine::FdnDelayLine(float maxLength, float delay) : ring_(RingLength(maxLength), 0.0f) {
  readPosition_ = (ring_.size() - RoundedDelay(delay, ring_.size())) % ring_.size();
}

std::size_t FdnDelayLine::DelaySamples() const {
  return (writePosition_ + ring_.size() - readPosition_ - 1) % ring_.size() + 1;
}

void MultiplyHouseholder16(const float in[16], float out[16]) {
  // (H (x) H) x is H X H^T for the 4 x 4 arrangement X[a][b] = x[4a + b]: reflect every row, then every
  // column; each reflection subtracts half the sum.
  for (int a = 0; a < 4; ++a) {
    const float* row = in + 4 * a;
    const float half = 0.5f * (row[0] + row[1] + row[2] + row[3]);
    for (int b = 0; b < 4; ++b) out[4 * a + b] = row[b] - half;
  }
  for (int b = 0; b < 4; ++b) {
    const float half = 0.5f * (out[b] + out[4 + b] + out[8 + b] + out[12 + b]);
    for (int a = 0; a < 4; ++a) out[4 * a + b] -= half;
  }
}

AllpassDiffuser::AllpassDiffuser(float maxLength, float gain, float delay) : gain_(gain), line_(maxLength, delay) {}

void AllpassDiffuser::Process(const float* in, float* out, std::size_t n, bool accumulate) {
  const float direct = 1.0f - gain_ * gain_;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    const float delayed = line_.Read();
    line_.Write(x + gain_ * delayed);
    const float y = direct * delayed - gain_ * x;
    out[i] = accumulate ? out[i] + y : y;
  }
}

DiffuserCascade::DiffuserCascade(std::uint32_t sampleRate, std::size_t blockSize)
    : blockPair_(static_cast<std::int32_t>(blockSize), 1) {
  constexpr float kDelays[kNumStages] = {0.00502f, 0.0068958f, 0.0081041f, 0.00998f};
  // 0.5 rather than the customary 0.7: at 0.7 the cascade rings for 0.19 s itself and lengthens the
  // decay of a small room (T 0.2 to 0.35 s) by 5 to 35 %; at 0.5 it rings for 0.1 s.
  constexpr float kGain = 0.3f;
  stages_.reserve(kNumStages);
  for (float seconds : kDelays) {
    const float length = static_cast<float>(sampleRate) * seconds;
    stages_.emplace_back(length, kGain, length);
  }
}

const float* DiffuserCascade::Process(const float* in, std::size_t n) {
  const float* stageInput = in;
  for (AllpassDiffuser& stage : stages_) {
    stage.Process(stageInput, blockPair_.GetWriteSlot(), n, false);
    blockPair_.Advance();
    stageInput = blockPair_.GetReadSlot();
  }
  return stageInput;
}

void DiffuserCascade::Clear() {
  for (AllpassDiffuser& stage : stages_) stage.Clear();
}

#if defined(VANTOR_HAS_MXCSR)
ScopedFlushDenormals::ScopedFlushDenormals() : savedMode_(_mm_getcsr()) {
  _mm_setcsr(savedMode_ | kFlushToZero | kDenormalsAreZero);
}
ScopedFlushDenormals::~ScopedFlushDenormals() { _mm_setcsr(savedMode_); }
#else
ScopedFlushDenormals::ScopedFlushDenormals() = default;
ScopedFlushDenormals::~ScopedFlushDenormals() = default;
#endif

void DcBlocker::Process(const float* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    state_ = previousState_ * kDcPole + in[i];
    out[i] = state_ - previousState_;
    previousState_ = state_;
  }
}

float FeedbackDelayNetworkCore::LineDelaySeconds(int line) { return kLineDelays[line]; }

float FeedbackDelayNetworkCore::SanitizeReverbTime(float t60) {
  if (!std::isfinite(t60) || !(t60 > 0.0f)) return 0.0f;
  return std::min(t60, kMaxReverbTime);
}

float FeedbackDelayNetworkCore::LineGainForTime(int line, float t60) {
  const float time = SanitizeReverbTime(t60);
  if (time == 0.0f) return 0.0f;
  return std::pow(10.0f, kLineExponents[line] / time);
}

float FeedbackDelayNetworkCore::FirstPassSeconds(int line, float onsetSeconds) {
  if (!(onsetSeconds > 0.0f)) return kLineDelays[line];
  const float spread = onsetSeconds + kMeanLineDelay * static_cast<float>(line) / static_cast<float>(kNumLines);
  return std::min(spread, kLineDelays[line]);
}

// In the exponent, so that a time of a few milliseconds (a room half fitted) cannot overflow it.
float FeedbackDelayNetworkCore::FirstPassGain(int line, float t60, float onsetSeconds) {
  const float time = SanitizeReverbTime(t60);
  if (time == 0.0f) return 0.0f;
  const float exponent = 3.0f * (kLineDelays[line] - FirstPassSeconds(line, onsetSeconds)) / time;
  return std::pow(10.0f, std::min(exponent, kMaxFirstPassExponent));
}

double FeedbackDelayNetworkCore::LoopEnergy(float t60, float onsetSeconds) {
  double firstPass = 0.0, lost = 0.0;
  for (int i = 0; i < kNumLines; ++i) {
    const double gain = LineGainForTime(i, t60);
    const double arrival = double(FirstPassGain(i, t60, onsetSeconds)) * gain;
    firstPass += arrival * arrival;
    lost += 1.0 - gain * gain;
  }
  return firstPass > 0.0 ? firstPass / (lost / kNumLines) : 0.0;
}

FeedbackDelayNetworkCore::FeedbackDelayNetworkCore(std::uint32_t sampleRate, float t60)
    : sampleRate_(static_cast<float>(sampleRate)), targetGainChain_(kDecayValues, 1) {
  lines_.reserve(kNumLines);
  for (int i = 0; i < kNumLines; ++i) {
    const float length = sampleRate_ * kLineDelays[i];
    lines_.emplace_back(length, length);
    lineDelaySamples_[i] = lines_[i].DelaySamples();
    lineGains_[i] = LineGainForTime(i, t60);
    lineGains_[kNumLines + i] = 1.0f;
    firstPassTicks_[i] = lineDelaySamples_[i] - 1;
  }
}

// The first passes are counted in ticks after the next read, within [0, the line's delay - 1].
void FeedbackDelayNetworkCore::SetDecay(float t60, float onsetSeconds, float inputGain) {
  const float gain = std::isfinite(inputGain) ? inputGain : 0.0f;
  const float onset = std::isfinite(onsetSeconds) ? onsetSeconds : 0.0f;
  float* targets = targetGainChain_.BeginPublish();
  for (int i = 0; i < kNumLines; ++i) {
    targets[i] = LineGainForTime(i, t60);
    const float input = onset > 0.0f ? gain * FirstPassGain(i, t60, onset) : gain;
    targets[kNumLines + i] = std::isfinite(input) ? input : 0.0f;
    const auto whole = static_cast<float>(lineDelaySamples_[i]);
    const float ticks = std::round(FirstPassSeconds(i, onset) * sampleRate_);
    targets[kGlidedGains + i] = std::clamp(ticks, 1.0f, whole) - 1.0f;
  }
  targetGainChain_.EndPublish();
}

// The first-pass lengths change at once: they only place new input, and what the lines hold plays on.
void FeedbackDelayNetworkCore::AdoptNewestTime() {
  if (!targetGainChain_.AcquireNewest()) return;
  const float* targets = targetGainChain_.GetReadSlot();
  for (int i = 0; i < kGlidedGains; ++i) {
    glideTargets_[i] = targets[i];
    gainIncrements_[i] = (targets[i] - lineGains_[i]) * kGlideStep;
  }
  rampSamplesLeft_ = kGlideSamples;
  for (int i = 0; i < kNumLines; ++i) firstPassTicks_[i] = static_cast<std::size_t>(targets[kGlidedGains + i]);
}

void FeedbackDelayNetworkCore::StepGlide() {
  if (rampSamplesLeft_ == 0) return;
  // The last step lands on the targets themselves, free of the rounding of 128 additions.
  if (--rampSamplesLeft_ == 0) {
    std::copy(glideTargets_, glideTargets_ + kGlidedGains, lineGains_);
    return;
  }
  for (int i = 0; i < kGlidedGains; ++i) lineGains_[i] += gainIncrements_[i];
}

void FeedbackDelayNetworkCore::ReadLines() {
  StepGlide();
  for (int i = 0; i < kNumLines; ++i) lineOutputs_[i] = lineGains_[i] * lines_[i].Read();
  MultiplyHouseholder16(lineOutputs_, feedback_);
}

// The feedback goes in at the line's start, the input where its first pass should begin (for the whole
// line, the same slot).
void FeedbackDelayNetworkCore::Inject(int line, float x) {
  lines_[line].Write(feedback_[line]);
  lines_[line].AddAhead(firstPassTicks_[line], x);
}

FeedbackDelayNetworkCore::StereoSums FeedbackDelayNetworkCore::Tick(float x) {
  ReadLines();
  StereoSums sums{0.0f, 0.0f};
  for (int i = 0; i < kNumLines; i += 2) {
    Inject(i, InputGain(i) * x);
    Inject(i + 1, InputGain(i + 1) * x);
    sums.even += lineOutputs_[i];
    sums.odd += lineOutputs_[i + 1];
  }
  return sums;
}

std::array<float, 4> FeedbackDelayNetworkCore::TickFOA(float x0, float x1, float x2, float x3) {
  ReadLines();
  const float inputs[4] = {x0, x1, x2, x3};
  std::array<float, 4> sums = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < kNumLines; ++i) {
    Inject(i, InputGain(i) * inputs[i % 4]);
    sums[i % 4] += lineOutputs_[i];
  }
  return sums;
}

void FeedbackDelayNetworkCore::ProcessBlock(const float* in, std::size_t n, float* outEven, float* outOdd,
                                            bool accumulate) {
  const ScopedFlushDenormals flush;
  AdoptNewestTime();
  for (std::size_t i = 0; i < n; ++i) {
    const StereoSums sums = Tick(in[i]);
    outEven[i] = accumulate ? outEven[i] + sums.even : sums.even;
    outOdd[i] = accumulate ? outOdd[i] + sums.odd : sums.odd;
  }
}

void FeedbackDelayNetworkCore::ProcessBlockFOA(const float* in, std::size_t n, float* out, bool accumulate) {
  const ScopedFlushDenormals flush;
  AdoptNewestTime();
  for (std::size_t i = 0; i < n; ++i) {
    const std::array<float, 4> sums = TickFOA(in[i], in[n + i], in[2 * n + i], in[3 * n + i]);
    for (std::size_t c = 0; c < 4; ++c) {
      float& sample = out[c * n + i];
      sample = accumulate ? sample + sums[c] : sums[c];
    }
  }
}

void FeedbackDelayNetworkCore::ClearLines() {
  for (FdnDelayLine& line : lines_) line.Clear();
  std::fill(std::begin(lineOutputs_), std::end(lineOutputs_), 0.0f);
  std::fill(std::begin(feedback_), std::end(feedback_), 0.0f);
}

float LateInputGain(float t60, float onsetSeconds, float energyGain, double share) {
  const double loop = share * FeedbackDelayNetworkCore::LoopEnergy(t60, onsetSeconds);
  const double gain = loop > 0.0 && energyGain > 0.0 ? std::sqrt(double(energyGain) / loop) : 0.0;
  return std::isfinite(gain) ? static_cast<float>(gain) : 0.0f;
}

std::vector<std::unique_ptr<FeedbackDelayNetworkCore>> MakeBandNetworks(std::uint32_t sampleRate,
                                                                        std::size_t numBands,
                                                                        const float* initialTimes) {
  std::vector<std::unique_ptr<FeedbackDelayNetworkCore>> cores;
  cores.reserve(numBands);
  for (std::size_t b = 0; b < numBands; ++b) {
    cores.push_back(std::make_unique<FeedbackDelayNetworkCore>(sampleRate, initialTimes ? initialTimes[b] : 0.0f));
  }
  return cores;
}

}  // namespace vantor
