#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/swap_chain.h"

namespace vantor {

// The circular delay of one network line: the sample read at a tick is the one written delay ticks
// earlier (the delay rounded to whole samples, halves away from zero). The ring holds at least one sample
// and the delay is kept within [1, ring length], so any length given reads and writes inside the ring.
class FdnDelayLine {
 public:
  FdnDelayLine(float maxLength, float delay);

  // Audio thread: no allocation, no lock, no wait.
  float Read() const { return ring_[readPosition_]; }
  // Stores the sample and moves both positions on by one.
  // Audio thread: no allocation, no lock, no wait.
  void Write(float sample) {
    ring_[writePosition_] = sample;
    if (++writePosition_ == ring_.size()) writePosition_ = 0;
    if (++readPosition_ == ring_.size()) readPosition_ = 0;
  }
  std::size_t DelaySamples() const;
  // Silences the ring; the delay stays.
  // Audio thread: no allocation, no lock, no wait.
  void Clear() { std::fill(ring_.begin(), ring_.end(), 0.0f); }
  // Adds the sample to the slot that Read returns ticks ticks after the next one (ticks 0: the next
  // read), so that an input can make a first pass shorter than the line. ticks below the line's delay.
  // Audio thread: no allocation, no lock, no wait.
  void AddAhead(std::size_t ticks, float sample) {
    std::size_t slot = readPosition_ + ticks;
    if (slot >= ring_.size()) slot -= ring_.size();
    ring_[slot] += sample;
  }

  // A run of m ticks at once, m at most the delay: nothing the run reads was written in it, so its reads,
  // writes and additions can each go as one pass, in the order one tick does them. The m samples the
  // next m reads return:
  // Audio thread: no allocation, no lock, no wait.
  void ReadRun(std::size_t m, float* out) const;
  // Those samples times gain.
  // Audio thread: no allocation, no lock, no wait.
  void ReadRunWeighted(std::size_t m, float gain, float* out) const;
  // The writes of the run's m ticks, then (ahead not null) the additions that AddAhead(ticks,
  // aheadGain × ahead[t]) makes at each tick t, then both positions moved on by m.
  // Audio thread: no allocation, no lock, no wait.
  void WriteRun(const float* samples, std::size_t m, std::size_t ticks = 0, const float* ahead = nullptr,
                float aheadGain = 1.0f);

 private:
  std::vector<float> ring_;
  std::size_t writePosition_ = 0;
  std::size_t readPosition_ = 0;
};

// The 16 x 16 feedback matrix H (x) H, H = I - J/2 the 4 x 4 Householder reflection: symmetric and
// orthogonal, so the loop loses energy only through the line gains. in and out must not overlap.
// Audio thread: no allocation, no lock, no wait.
void MultiplyHouseholder16(const float in[16], float out[16]);

// Schroeder allpass (z^-D - g) / (1 - g z^-D) that smears transients before they enter a network. The
// coefficient is fixed at construction: nothing in the engine changes it later.
class AllpassDiffuser {
 public:
  AllpassDiffuser(float maxLength, float gain, float delay);

  // out written, or added to when accumulating; in and out may be the same buffer.
  // Runs of at most the delay go as whole passes (each run reads only what earlier runs wrote).
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* in, float* out, std::size_t n, bool accumulate);
  // Audio thread: no allocation, no lock, no wait.
  void Clear() { line_.Clear(); }

 private:
  float gain_;
  FdnDelayLine line_;
};

// The four allpass stages in series that both late reverbs put in front of their networks (delays of
// 5.02, 6.8958, 8.1041 and 9.98 ms, gain 0.3), with the two block buffers that the stages write
// alternately.
class DiffuserCascade {
 public:
  static constexpr int kNumStages = 4;

  DiffuserCascade(std::uint32_t sampleRate, std::size_t blockSize);

  // Diffuses n <= blockSize samples and returns the block written by the last stage, valid until the
  // next call. in may be any buffer, the returned block is never in.
  // Audio thread: no allocation, no lock, no wait.
  const float* Process(const float* in, std::size_t n);
  // Every stage back at rest.
  // Audio thread: no allocation, no lock, no wait.
  void Clear();

 private:
  std::vector<AllpassDiffuser> stages_;
  SwapChain<float> blockPair_;  // single-thread ring: each stage writes one slot while reading the other
};

// While an instance lives, the calling thread flushes subnormal results and operands to zero; its
// previous floating-point mode comes back when the instance ends. A silent tail of any recursive
// filter here (network lines, allpass diffusers, DC blockers, crossovers) decays into subnormal numbers,
// and a small subnormal times a gain near 1 rounds back to itself, so without the flush the tail would
// circulate subnormals for ever, each operation on them many times slower than normal arithmetic.
// x86-64 only (the engine's platform); elsewhere it changes nothing.
class ScopedFlushDenormals {
 public:
  // Audio thread: no allocation, no lock, no wait.
  ScopedFlushDenormals();
  ~ScopedFlushDenormals();
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  [[maybe_unused]] unsigned savedMode_ = 0;
};

// y[n] = w[n] - w[n-1], w[n] = x[n] + 0.999 w[n-1]; the state carries over between calls.
class DcBlocker {
 public:
  // in and out may be the same buffer.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* in, std::size_t n, float* out);
  // Blocker c processes channel c in place, for c < count: the same results as one Process call each,
  // with the channels' recursions interleaved so that their latencies overlap.
  // Audio thread: no allocation, no lock, no wait.
  static void ProcessChannels(DcBlocker* blockers, std::size_t count, float* const* channels, std::size_t n);
  // Audio thread: no allocation, no lock, no wait.
  void Clear() { state_ = previousState_ = 0.0f; }

 private:
  template <std::size_t kGroup>
  static void ProcessGroup(DcBlocker* blockers, float* const* channels, std::size_t n);

  float state_ = 0.0f;
  float previousState_ = 0.0f;
};

// A 16-line feedback delay network for one frequency band. Each line loses 60 dB per reverberation time
// of travel. The reverberation time may be changed from the control thread while the audio thread runs:
// the audio thread adopts the newest time at the start of its next block and glides every line gain to
// its new value over 128 samples.
//
// The chain carries the target gains rather than increments, and the audio thread plans the glide from
// the gains it actually holds at adoption. The control thread therefore never reads the gliding state,
// and a change that arrives in the middle of a glide still ends exactly on its own gains: no sequence of
// changes can push a gain above that of the longest allowed time.
//
// Threads: SetReverbTime on one control thread; ProcessBlock, ProcessBlockFOA, Tick, TickFOA and
// LineGain on the audio thread.
class FeedbackDelayNetworkCore {
 public:
  static constexpr int kNumLines = 16;
  static constexpr std::size_t kGlideSamples = 128;
  // Longer times are clamped to this one, which keeps every line gain clearly below 1.
  static constexpr float kMaxReverbTime = 20.0f;

  // Delay of line i in seconds; lines 0 and 1 are the shortest even- and odd-numbered ones.
  static float LineDelaySeconds(int line);
  // 10^(-3 d_i / T) for the time as SanitizeReverbTime leaves it; 0 for a time of 0.
  static float LineGainForTime(int line, float t60);
  // Negative, zero or non-finite times count as 0 (the band is silent); times above the maximum become
  // the maximum.
  static float SanitizeReverbTime(float t60);

  FeedbackDelayNetworkCore(std::uint32_t sampleRate, float t60);
  FeedbackDelayNetworkCore(const FeedbackDelayNetworkCore&) = delete;
  FeedbackDelayNetworkCore& operator=(const FeedbackDelayNetworkCore&) = delete;

  // Control thread: publishes the gains of t60; only the newest unadopted time is ever adopted. The input
  // enters at gain 1 and makes its first pass through the whole of each line.
  void SetReverbTime(float t60) { SetDecay(t60, 0.0f, 1.0f); }
  // Control thread: as SetReverbTime, and the input enters at inputGain (gliding with the line gains).
  // With an onset above 0 it also enters part-way along each line: line i's first pass lasts
  // FirstPassSeconds(i, onset), so the first arrivals spread evenly from the onset over one mean line
  // length (the recirculation's own spacing), each raised to sit on the decay the recirculation follows,
  // while the recirculation keeps the full lengths, and with them the decay and the modal density.
  void SetDecay(float t60, float onsetSeconds, float inputGain);
  // onset + i / 16 of the lines' mean length, at most line i's own length; the whole line for an onset of
  // 0 or less. Any thread.
  static float FirstPassSeconds(int line, float onsetSeconds);
  // The gain that puts line i's first arrival, after FirstPassSeconds, on the decay of t60:
  // 10^(3 (d_i - p_i) / T), at most 10^4; 0 for a time of 0. Any thread.
  static float FirstPassGain(int line, float t60, float onsetSeconds);
  // Energy of all 16 line outputs together, summed over time, for a unit impulse entering the lines at
  // input gain 1: the first pass carries the sum of (FirstPassGain g_i)^2, and the orthogonal feedback
  // spreads each pass evenly over the lines, so every later pass keeps the mean of g_i^2 of the one
  // before: first pass / (1 - mean g_i^2). Each line's outputs are uncorrelated with the others', so a
  // sum of k lines carries k / 16 of it. 0 for a time of 0. Any thread.
  static double LoopEnergy(float t60, float onsetSeconds);

  // One input, two outputs: the even-numbered lines to outEven, the odd-numbered ones to outOdd; written,
  // or added to when accumulating. A block of 0 samples still adopts a pending time.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessBlock(const float* in, std::size_t n, float* outEven, float* outOdd, bool accumulate);
  // Four planar channels in and out (channel c at base + c * n); channel c feeds and collects lines c,
  // c + 4, c + 8 and c + 12.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessBlockFOA(const float* in, std::size_t n, float* out, bool accumulate);
  // The same with channel c's input at in[c].
  // Audio thread: no allocation, no lock, no wait.
  void ProcessBlockFOA(const float* const in[4], std::size_t n, float* out, bool accumulate);

  struct StereoSums {
    float even;
    float odd;
  };
  // One sample through the network; does not adopt a new time.
  // Audio thread: no allocation, no lock, no wait.
  StereoSums Tick(float x);
  // Output sums indexed by channel.
  // Audio thread: no allocation, no lock, no wait.
  std::array<float, 4> TickFOA(float x0, float x1, float x2, float x3);

  // Empties every line (the network falls silent at once); the gains and a glide in progress stay.
  // Audio thread: no allocation, no lock, no wait.
  void ClearLines();

  // Audio thread: no allocation, no lock, no wait.
  float LineGain(int line) const { return lineGains_[line]; }
  // Audio thread: no allocation, no lock, no wait.
  float InputGain(int line) const { return lineGains_[kNumLines + line]; }
  std::size_t LineDelaySamples(int line) const { return lineDelaySamples_[line]; }

 private:
  void AdoptNewestTime();
  void StepGlide();
  void ReadLines();
  // The block operations' path: runs of ticks, each as short as the earliest first pass (an input read
  // back within the run would have to be written first), as whole passes over each line. Results are
  // those of Tick (kGroups 2) and TickFOA (kGroups 4) sample by sample, bit for bit. Line i takes
  // inputs[i % number of inputs] (one for kGroups 2, four for kGroups 4) and adds into outputs[i % kGroups].
  // Audio thread: no allocation, no lock, no wait.
  template <std::size_t kGroups>
  void ProcessRuns(const float* const* inputs, std::size_t n, float* const* outputs, bool accumulate);
  // Gain k (line gains, then input gains) at each of the next m ticks, as StepGlide would leave it.
  void GlidedGains(int k, std::size_t m, float* gains) const;

  // A published decay: the 16 line gains, the 16 input gains, then the 16 first passes in ticks.
  static constexpr int kGlidedGains = 2 * kNumLines;
  static constexpr int kDecayValues = kGlidedGains + kNumLines;

  void Inject(int line, float x);

  float sampleRate_;
  std::size_t rampSamplesLeft_ = 0;
  float lineGains_[kGlidedGains];  // the line gains, then the input gains
  // Producer: SetDecay. Consumer: AdoptNewestTime at the start of every block.
  SwapChain<float> targetGainChain_;
  float glideTargets_[kGlidedGains] = {};
  float gainIncrements_[kGlidedGains] = {};
  std::vector<FdnDelayLine> lines_;
  // Each line's delay in samples, fixed at construction: SetDecay reads it on the control thread, where
  // the lines' positions, which the audio thread moves, are not to be read.
  std::size_t lineDelaySamples_[kNumLines] = {};
  // Ticks, after the next read, at which an input sample comes out of each line the first time.
  std::size_t firstPassTicks_[kNumLines] = {};
  float lineOutputs_[kNumLines] = {};
  float feedback_[kNumLines] = {};
};

// The input gain at which a core with time t60 and onset, whose output sums share of its lines' loop
// energy, carries energyGain times its input's energy: sqrt(energyGain / (share * LoopEnergy)); 0 when
// either is 0 or not finite. Any thread.
float LateInputGain(float t60, float onsetSeconds, float energyGain, double share);

// One network per band, core b built with initialTimes[b], or silent (time 0) when initialTimes is null.
std::vector<std::unique_ptr<FeedbackDelayNetworkCore>> MakeBandNetworks(std::uint32_t sampleRate,
                                                                        std::size_t numBands,
                                                                        const float* initialTimes);

}  // namespace vantor
