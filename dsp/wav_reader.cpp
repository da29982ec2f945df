/*
 * Parses a WAV header from a stream in one forward pass, then hands out its 16-bit samples.
 * Constructing a WavReader runs ParseHeader, which leaves the stream at the first sample;
 * ReadSamples continues from there and counts down the samples still owed. LoadWav drives both,
 * growing its result step by step, and turns a refused header, a short stream or exhausted memory
 * into null.
 */
#include "dsp/wav_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantor {
namespace {

constexpr std::size_t kFixedHeaderBytes = 36;
constexpr std::uint32_t kFormatChunkMinimum = 16;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint64_t kBytesPerSample = 2;
// Samples read per step of LoadWav: memory follows what the stream delivers, not what the header claims.
constexpr std::uint64_t kReadChunkSamples = std::uint64_t{1} << 16;

// Going through unsigned char keeps bytes of 0x80 and above from sign-extending: FE FF gives 0xFE
// | 0xFF00 = 0xFFFE.
std::uint16_t ReadU16(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t ReadU32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

bool IdIs(const char* bytes, const char* id) { return std::memcmp(bytes, id, 4) == 0; }

}  // namespace

WavReader::WavReader(std::istream& stream) : stream_(stream) { valid_ = ParseHeader(); }

// A short read counts as failure, even though the bytes that did arrive are already in the buffer.
bool WavReader::Read(char* bytes, std::size_t count) {
  if (!stream_.good()) return false;
  stream_.read(bytes, static_cast<std::streamsize>(count));
  return stream_.gcount() == static_cast<std::streamsize>(count);
}

// ignore() discards without a buffer of its own, so a crafted chunk size costs no memory.
bool WavReader::Skip(std::uint64_t count) {
  if (!stream_.good()) return false;
  stream_.ignore(static_cast<std::streamsize>(count));
  return stream_.gcount() == static_cast<std::streamsize>(count);
}

bool WavReader::ParseHeader() {
  char header[kFixedHeaderBytes];
  if (!Read(header, sizeof header)) return false;
  const std::uint32_t formatSize = ReadU32(header + 16);
  const std::uint16_t formatTag = ReadU16(header + 20);
  const std::uint16_t channels = ReadU16(header + 22);
  const std::uint16_t blockAlign = ReadU16(header + 32);
  const std::uint16_t bitsPerSample = ReadU16(header + 34);
  if (formatSize < kFormatChunkMinimum) return false;
  // A longer format chunk carries a 2-byte extension length followed by that many bytes; both must
  // be consumed for the next read to start on a chunk boundary.
  if (formatSize != kFormatChunkMinimum) {
    char extensionSize[2];
    if (!Read(extensionSize, sizeof extensionSize) || !Skip(ReadU16(extensionSize))) return false;
  }
  if (formatTag == kFormatExtensible) {
    char fact[8];
    if (!Read(fact, sizeof fact) || !IdIs(fact, "fact") || !Skip(ReadU32(fact + 4))) return false;
  }
  char data[8];
  if (!Read(data, sizeof data)) return false;
  const std::uint32_t dataSize = ReadU32(data + 4);

  // These fields are filled before the checks below, so the getters can return values from a
  // refused header; only IsValid tells whether they count.
  numChannels_ = channels;
  sampleRate_ = ReadU32(header + 24);
  bytesPerSample_ = bitsPerSample / 8;
  // The product is 64-bit and cannot wrap: 40000 channels need 80000, which no 16-bit block align
  // equals. Returning here leaves the remaining count at 0, so ReadSamples stops before dividing
  // by bytesPerSample_.
  if (bitsPerSample != kBitsPerSample || blockAlign != kBytesPerSample * channels) return false;
  numSamples_ = numSamplesRemaining_ = dataSize / kBytesPerSample;
  if (channels == 0 || numSamples_ == 0 || dataSize % 2 != 0) return false;
  if (formatTag != kFormatPcm && formatTag != kFormatExtensible) return false;
  if (!IdIs(header, "RIFF") || !IdIs(header + 8, "WAVE") || !IdIs(header + 12, "fmt ") || !IdIs(data, "data")) {
    return false;
  }
  // tellg gives -1 on failure, so a stream that cannot report its position is refused.
  dataOffset_ = static_cast<std::int64_t>(stream_.tellg());
  return dataOffset_ >= 0;
}

std::uint64_t WavReader::ReadSamples(std::uint64_t n, std::int16_t* out) {
  const std::uint64_t count = std::min(n, numSamplesRemaining_);
  if (count == 0 || !stream_.good()) return 0;
  stream_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * bytesPerSample_));
  // Only whole samples count: 5 bytes delivered make 2 samples.
  const std::uint64_t read = static_cast<std::uint64_t>(stream_.gcount()) / bytesPerSample_;
  numSamplesRemaining_ -= read;
  return read;
}

std::unique_ptr<WavData> LoadWav(std::istream& stream) {
  try {
    WavReader reader(stream);
    const std::uint64_t total = reader.GetNumSamples();
    if (!reader.IsValid() || total == 0) return nullptr;
    auto wav = std::make_unique<WavData>();
    wav->numChannels = reader.GetNumChannels();
    wav->sampleRate = reader.GetSampleRate();
    // For 100000 samples the steps are 65536 and 34464; a step that comes up short discards
    // everything read so far.
    while (wav->samples.size() < total) {
      const std::uint64_t have = wav->samples.size();
      const std::uint64_t wanted = std::min(kReadChunkSamples, total - have);
      wav->samples.resize(have + wanted);
      if (reader.ReadSamples(wanted, wav->samples.data() + have) != wanted) return nullptr;
    }
    return wav;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace vantor
