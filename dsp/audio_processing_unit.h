#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantor {

// Processing states of a unit; any other value leaves the unit idle (Process succeeds and writes nothing).
inline constexpr std::int32_t kProcessingStateBypass = 1;
inline constexpr std::int32_t kProcessingStateActive = 2;

// Root of the engine's block processors. The state is the only member shared between threads: the owner
// may switch it from the control thread at any time, and every operation of a unit loads it once at its
// start, so a switch takes effect at the next operation.
class AudioProcessingUnit {
 public:
  AudioProcessingUnit() = default;
  // Units are moved when their owner's list grows; the state travels by an atomic load.
  AudioProcessingUnit(const AudioProcessingUnit& other) noexcept : state_(other.GetState()) {}
  AudioProcessingUnit& operator=(const AudioProcessingUnit& other) noexcept {
    state_.store(other.GetState());
    return *this;
  }
  virtual ~AudioProcessingUnit() = default;

  // Audio thread: no allocation, no lock, no wait.
  virtual bool Process(const float* in, float* out) = 0;

  // Any thread.
  std::int32_t GetState() const { return state_.load(); }
  // Any thread.
  void SetState(std::int32_t state) { state_.exchange(state); }

 private:
  std::atomic<std::int32_t> state_{kProcessingStateActive};
};

// A unit that reads numInputs planar blocks from `in` and writes numOutputs planar blocks to a separate
// `out`; block c starts at c × blockSize in both.
class AudioProcessingUnitNonInPlace : public AudioProcessingUnit {
 public:
  AudioProcessingUnitNonInPlace(std::size_t numInputs, std::size_t numOutputs, std::size_t blockSize)
      : numInputs_(numInputs), numOutputs_(numOutputs), blockSize_(blockSize) {}

  // Refuses (false, nothing written) when in and out are the same address, whatever the state.
  // Audio thread: no allocation, no lock, no wait.
  bool Process(const float* in, float* out) override;
  // Audio thread: no allocation, no lock, no wait.
  virtual bool ProcessNonInPlace(const float* in, float* out) = 0;
  // Copies the first min(numInputs, numOutputs) blocks through and leaves the other outputs as they were.
  // Audio thread: no allocation, no lock, no wait.
  bool Bypass(const float* in, float* out);

  std::size_t NumInputs() const { return numInputs_; }
  std::size_t NumOutputs() const { return numOutputs_; }
  std::size_t BlockSize() const { return blockSize_; }

 private:
  std::size_t numInputs_;
  std::size_t numOutputs_;
  std::size_t blockSize_;
};

// A unit whose one buffer is both input and output; in bypass the buffer already holds the answer.
class AudioProcessingUnitInPlace : public AudioProcessingUnit {
 public:
  AudioProcessingUnitInPlace(std::size_t numInputs, std::size_t blockSize)
      : numInputs_(numInputs), blockSize_(blockSize) {}

  // Refuses (false, nothing touched) when in and out differ.
  // Audio thread: no allocation, no lock, no wait.
  bool Process(const float* in, float* out) override;
  // Audio thread: no allocation, no lock, no wait.
  virtual bool ProcessInPlace(float* buffer) = 0;

  std::size_t NumInputs() const { return numInputs_; }
  std::size_t BlockSize() const { return blockSize_; }

 private:
  std::size_t numInputs_;
  std::size_t blockSize_;
};

}  // namespace vantor
