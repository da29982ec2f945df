#include "reverb/feedback_delay_network_core.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define VANTOR_HAS_MXCSR 1
#endif

// The run passes are built twice, for every x86-64 processor and with AVX2, and the loader binds the one
// the processor runs; both do the same operations in the same order (no fused multiply-add), so their
// results agree bit for bit. ELF targets only; elsewhere the one portable build. Not in thread-sanitizer
// builds either: the loader runs the binding code before the sanitizer's runtime is up, and the
// sanitizer's calls in that code would then crash the program at load.
#if defined(__SANITIZE_THREAD__)
#define VANTOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOR_THREAD_SANITIZER 1
#endif
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && defined(__ELF__) && !defined(VANTOR_THREAD_SANITIZER)
#define VANTOR_RUN_PASSES __attribute__((target_clones("avx2", "default")))
#else
#define VANTOR_RUN_PASSES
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
// Ticks processed as one pass: short enough that a run's lines (16 × 64 floats, twice) stay in L1.
constexpr std::size_t kRunTicks = 64;
constexpr std::size_t kRunAlignment = 32;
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

VANTOR_RUN_PASSES void FdnDelayLine::ReadRun(std::size_t m, float* out) const {
  const std::size_t first = std::min(m, ring_.size() - readPosition_);
  std::copy_n(ring_.data() + readPosition_, first, out);
  std::copy_n(ring_.data(), m - first, out + first);
}

VANTOR_RUN_PASSES void FdnDelayLine::ReadRunWeighted(std::size_t m, float gain, float* out) const {
  const std::size_t first = std::min(m, ring_.size() - readPosition_);
  const float* tail = ring_.data() + readPosition_;
  for (std::size_t t = 0; t < first; ++t) out[t] = gain * tail[t];
  const float* head = ring_.data();
  for (std::size_t t = first; t < m; ++t) out[t] = gain * head[t - first];
}

VANTOR_RUN_PASSES void FdnDelayLine::WriteRun(const float* samples, std::size_t m, std::size_t ticks, const float* ahead,
                            float aheadGain) {
  const std::size_t size = ring_.size();
  const std::size_t first = std::min(m, size - writePosition_);
  std::copy_n(samples, first, ring_.data() + writePosition_);
  std::copy_n(samples + first, m - first, ring_.data());
  if (ahead != nullptr) {
    // Tick t adds after its move, one slot past its read: readPosition + 1 + ticks + t.
    std::size_t slot = readPosition_ + 1 + ticks;
    if (slot >= size) slot -= size;
    const std::size_t before = std::min(m, size - slot);
    float* tail = ring_.data() + slot;
    for (std::size_t t = 0; t < before; ++t) tail[t] += aheadGain * ahead[t];
    float* head = ring_.data();
    for (std::size_t t = before; t < m; ++t) head[t - before] += aheadGain * ahead[t];
  }
  writePosition_ += m;
  if (writePosition_ >= size) writePosition_ -= size;
  readPosition_ += m;
  if (readPosition_ >= size) readPosition_ -= size;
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

VANTOR_RUN_PASSES void AllpassDiffuser::Process(const float* in, float* out, std::size_t n, bool accumulate) {
  const float direct = 1.0f - gain_ * gain_;
  const std::size_t longestRun = std::min(kRunTicks, line_.DelaySamples());
  alignas(kRunAlignment) float delayed[kRunTicks];
  alignas(kRunAlignment) float written[kRunTicks];
  for (std::size_t start = 0; start < n; start += longestRun) {
    const std::size_t m = std::min(longestRun, n - start);
    const float* x = in + start;
    float* y = out + start;
    line_.ReadRun(m, delayed);
    for (std::size_t t = 0; t < m; ++t) written[t] = x[t] + gain_ * delayed[t];
    line_.WriteRun(written, m);
    // After the writes: in may be out.
    if (accumulate) {
      for (std::size_t t = 0; t < m; ++t) y[t] = y[t] + (direct * delayed[t] - gain_ * x[t]);
    } else {
      for (std::size_t t = 0; t < m; ++t) y[t] = direct * delayed[t] - gain_ * x[t];
    }
  }
}

DiffuserCascade::DiffuserCascade(std::uint32_t sampleRate, std::size_t blockSize)
    : blockPair_(static_cast<std::int32_t>(blockSize), 1) {
  constexpr float kDelays[kNumStages] = {0.00502f, 0.0068958f, 0.0081041f, 0.00998f};
  // 0.3 rather than the customary 0.7: at 0.7 the cascade rings for 0.19 s itself and lengthens the
  // decay of a small room (T 0.2 to 0.35 s) by 5 to 35 %; at 0.3 its longest stage rings for 0.06 s.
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

template <std::size_t kGroup>
void DcBlocker::ProcessGroup(DcBlocker* blockers, float* const* channels, std::size_t n) {
  float previous[kGroup];
  for (std::size_t k = 0; k < kGroup; ++k) previous[k] = blockers[k].previousState_;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < kGroup; ++k) {
      float& sample = channels[k][i];
      const float state = previous[k] * kDcPole + sample;
      sample = state - previous[k];
      previous[k] = state;
    }
  }
  for (std::size_t k = 0; k < kGroup; ++k) blockers[k].state_ = blockers[k].previousState_ = previous[k];
}

void DcBlocker::ProcessChannels(DcBlocker* blockers, std::size_t count, float* const* channels, std::size_t n) {
  std::size_t c = 0;
  for (; c + 4 <= count; c += 4) ProcessGroup<4>(blockers + c, channels + c, n);
  if (c + 2 <= count) {
    ProcessGroup<2>(blockers + c, channels + c, n);
    c += 2;
  }
  if (c < count) ProcessGroup<1>(blockers + c, channels + c, n);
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

void FeedbackDelayNetworkCore::GlidedGains(int k, std::size_t m, float* gains) const {
  float gain = lineGains_[k];
  std::size_t left = rampSamplesLeft_;
  for (std::size_t t = 0; t < m; ++t) {
    if (left > 0) gain = --left == 0 ? glideTargets_[k] : gain + gainIncrements_[k];
    gains[t] = gain;
  }
}

// Per run, as each tick does: read and weight every line, the feedback matrix, then per line its
// feedback written and its input added where its first pass begins, then the output sums. Every tick's
// arithmetic is that of Tick, in the same order, so the passes vectorise over ticks and change no bit.
template <std::size_t kGroups>
VANTOR_RUN_PASSES void FeedbackDelayNetworkCore::ProcessRuns(const float* const* inputs, std::size_t n, float* const* outputs,
                                           bool accumulate) {
  constexpr std::size_t kInputs = kGroups == 4 ? 4 : 1;
  std::size_t longestRun = kRunTicks;
  for (int i = 0; i < kNumLines; ++i) longestRun = std::min(longestRun, firstPassTicks_[i] + 1);
  alignas(kRunAlignment) float outputsOfLines[kNumLines][kRunTicks];
  alignas(kRunAlignment) float feedback[kNumLines][kRunTicks];
  alignas(kRunAlignment) float gains[kRunTicks];
  alignas(kRunAlignment) float scratch[kRunTicks];
  for (std::size_t start = 0; start < n; start += longestRun) {
    const std::size_t m = std::min(longestRun, n - start);
    const bool gliding = rampSamplesLeft_ > 0;
    for (int i = 0; i < kNumLines; ++i) {
      float* line = outputsOfLines[i];
      if (gliding) {
        lines_[i].ReadRun(m, line);
        GlidedGains(i, m, gains);
        for (std::size_t t = 0; t < m; ++t) line[t] = gains[t] * line[t];
      } else {
        lines_[i].ReadRunWeighted(m, lineGains_[i], line);
      }
    }
    // MultiplyHouseholder16 for every tick: rows, then columns.
    for (int a = 0; a < 4; ++a) {
      const float* r0 = outputsOfLines[4 * a];
      const float* r1 = outputsOfLines[4 * a + 1];
      const float* r2 = outputsOfLines[4 * a + 2];
      const float* r3 = outputsOfLines[4 * a + 3];
      for (std::size_t t = 0; t < m; ++t) scratch[t] = 0.5f * (r0[t] + r1[t] + r2[t] + r3[t]);
      for (int b = 0; b < 4; ++b) {
        const float* row = outputsOfLines[4 * a + b];
        float* out = feedback[4 * a + b];
        for (std::size_t t = 0; t < m; ++t) out[t] = row[t] - scratch[t];
      }
    }
    for (int b = 0; b < 4; ++b) {
      float* c0 = feedback[b];
      float* c1 = feedback[4 + b];
      float* c2 = feedback[8 + b];
      float* c3 = feedback[12 + b];
      for (std::size_t t = 0; t < m; ++t) {
        const float half = 0.5f * (c0[t] + c1[t] + c2[t] + c3[t]);
        c0[t] -= half;
        c1[t] -= half;
        c2[t] -= half;
        c3[t] -= half;
      }
    }
    for (int i = 0; i < kNumLines; ++i) {
      const float* x = inputs[static_cast<std::size_t>(i) % kInputs] + start;
      if (gliding) {
        // 1 × (g × x) is g × x: the weighted input goes in as it is.
        GlidedGains(kNumLines + i, m, gains);
        for (std::size_t t = 0; t < m; ++t) scratch[t] = gains[t] * x[t];
        lines_[i].WriteRun(feedback[i], m, firstPassTicks_[i], scratch);
      } else {
        lines_[i].WriteRun(feedback[i], m, firstPassTicks_[i], x, InputGain(i));
      }
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      // Each sum starts from 0, as Tick's does (which turns a first -0 into +0).
      const float* first = outputsOfLines[g];
      for (std::size_t t = 0; t < m; ++t) scratch[t] = 0.0f + first[t];
      for (std::size_t i = g + kGroups; i < kNumLines; i += kGroups) {
        const float* line = outputsOfLines[i];
        for (std::size_t t = 0; t < m; ++t) scratch[t] += line[t];
      }
      float* out = outputs[g] + start;
      if (accumulate) {
        for (std::size_t t = 0; t < m; ++t) out[t] += scratch[t];
      } else {
        std::copy_n(scratch, m, out);
      }
    }
    if (gliding) {
      for (std::size_t t = 0; t < m; ++t) StepGlide();
    }
  }
}

void FeedbackDelayNetworkCore::ProcessBlock(const float* in, std::size_t n, float* outEven, float* outOdd,
                                            bool accumulate) {
  const ScopedFlushDenormals flush;
  AdoptNewestTime();
  const float* const inputs[1] = {in};
  float* const outputs[2] = {outEven, outOdd};
  ProcessRuns<2>(inputs, n, outputs, accumulate);
}

void FeedbackDelayNetworkCore::ProcessBlockFOA(const float* in, std::size_t n, float* out, bool accumulate) {
  const float* const inputs[4] = {in, in + n, in + 2 * n, in + 3 * n};
  ProcessBlockFOA(inputs, n, out, accumulate);
}

void FeedbackDelayNetworkCore::ProcessBlockFOA(const float* const in[4], std::size_t n, float* out, bool accumulate) {
  const ScopedFlushDenormals flush;
  AdoptNewestTime();
  float* const outputs[4] = {out, out + n, out + 2 * n, out + 3 * n};
  ProcessRuns<4>(in, n, outputs, accumulate);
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
