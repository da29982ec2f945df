#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

namespace vantor {

// The whole content of one 16-bit WAV stream: samples interleaved frame by frame.
struct WavData {
  std::uint64_t numChannels = 0;
  std::uint32_t sampleRate = 0;
  std::vector<std::int16_t> samples;
};

// A strict, forward-only reader of one RIFF/WAVE layout: "RIFF", "WAVE", a "fmt " chunk of integer PCM
// (tag 1) or extensible (tag 0xFFFE) with exactly 16 bits per sample and a block align of 2 × channels,
// for the extensible tag a "fact" chunk, then "data". Anything else is refused without a message. The
// reader never seeks; the stream is the caller's and must outlive the reader. One thread at a time.
class WavReader {
 public:
  explicit WavReader(std::istream& stream);
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  bool IsValid() const { return valid_; }
  std::uint64_t GetNumChannels() const { return numChannels_; }
  std::uint32_t GetSampleRate() const { return sampleRate_; }
  // All channels together, as the data chunk's header declares them; the stream may hold fewer.
  std::uint64_t GetNumSamples() const { return numSamples_; }
  // Reads up to n samples into out, which has room for n; returns how many it read.
  std::uint64_t ReadSamples(std::uint64_t n, std::int16_t* out);

 private:
  bool ParseHeader();
  bool Read(char* bytes, std::size_t count);
  bool Skip(std::uint64_t count);

  std::istream& stream_;
  bool valid_ = false;
  std::uint64_t numChannels_ = 0;
  std::uint32_t sampleRate_ = 0xFFFFFFFF;
  std::uint64_t numSamples_ = 0;
  std::uint64_t numSamplesRemaining_ = 0;
  std::uint64_t bytesPerSample_ = 0;
  std::int64_t dataOffset_ = 0;
};

// Reads a whole stream. Null for every malformed, truncated or unsupported stream and when memory runs
// out; never throws. Memory grows only with the samples the stream really delivers, so a header that
// declares more data than the stream holds cannot force a large allocation.
std::unique_ptr<WavData> LoadWav(std::istream& stream);

}  // namespace vantor
