#pragma once

// A small WAV writer for the examples: N interleaved float channels written as 16-bit PCM or 32-bit
// float, 48 kHz unless told otherwise. Files with more than two channels use the extensible header
// (no speaker mask), which is what ambisonic tools expect. Not part of the engine.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vantor::examples {

enum class WavSampleFormat { kPcm16, kFloat32 };

class WavWriter {
 public:
  WavWriter(const std::string& path, int channels, int sampleRate = 48000,
            WavSampleFormat format = WavSampleFormat::kPcm16)
      : file_(path, std::ios::binary | std::ios::trunc), channels_(channels), sampleRate_(sampleRate),
        format_(format) {
    if (channels_ < 1 || sampleRate_ < 1) file_.close();
    if (file_.is_open()) WriteHeader();
  }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter() { Close(); }

  bool IsOpen() const { return file_.is_open() && file_.good(); }

  // frames × channels interleaved samples; 16-bit output clips to [-1, 1].
  void Write(const float* interleaved, std::size_t frames) {
    if (!IsOpen()) return;
    const std::size_t count = frames * static_cast<std::size_t>(channels_);
    std::vector<unsigned char> bytes;
    bytes.reserve(count * BytesPerSample());
    for (std::size_t i = 0; i < count; ++i) {
      if (format_ == WavSampleFormat::kFloat32) {
        std::uint32_t bits;
        std::memcpy(&bits, &interleaved[i], sizeof bits);
        PutLittleEndian(bytes, bits, 4);
      } else {
        const float clipped = std::clamp(interleaved[i], -1.0f, 1.0f);
        const auto value = static_cast<std::int16_t>(std::lround(clipped * 32767.0f));
        PutLittleEndian(bytes, static_cast<std::uint16_t>(value), 2);
      }
    }
    file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    dataBytes_ += bytes.size();
  }

  // Fills in the chunk sizes; true when the whole file reached the disk.
  bool Close() {
    if (!file_.is_open()) return false;
    std::vector<unsigned char> size;
    PutLittleEndian(size, static_cast<std::uint32_t>(HeaderBytes() - 8 + dataBytes_), 4);
    file_.seekp(4);
    file_.write(reinterpret_cast<const char*>(size.data()), 4);
    size.clear();
    PutLittleEndian(size, static_cast<std::uint32_t>(dataBytes_), 4);
    file_.seekp(static_cast<std::streamoff>(HeaderBytes() - 4));
    file_.write(reinterpret_cast<const char*>(size.data()), 4);
    const bool good = file_.good();
    file_.close();
    return good;
  }

 private:
  static void PutLittleEndian(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
  static void PutTag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

  bool Extensible() const { return channels_ > 2; }
  std::size_t BytesPerSample() const { return format_ == WavSampleFormat::kFloat32 ? 4 : 2; }
  std::size_t HeaderBytes() const { return Extensible() ? 68 : 44; }

  void WriteHeader() {
    constexpr std::uint32_t kPcm = 1, kIeeeFloat = 3, kExtensible = 0xFFFE;
    const std::uint32_t formatTag = format_ == WavSampleFormat::kFloat32 ? kIeeeFloat : kPcm;
    const auto blockAlign = static_cast<std::uint32_t>(BytesPerSample() * static_cast<std::size_t>(channels_));
    std::vector<unsigned char> h;
    PutTag(h, "RIFF");
    PutLittleEndian(h, 0, 4);  // patched by Close
    PutTag(h, "WAVE");
    PutTag(h, "fmt ");
    PutLittleEndian(h, Extensible() ? 40 : 16, 4);
    PutLittleEndian(h, Extensible() ? kExtensible : formatTag, 2);
    PutLittleEndian(h, static_cast<std::uint32_t>(channels_), 2);
    PutLittleEndian(h, static_cast<std::uint32_t>(sampleRate_), 4);
    PutLittleEndian(h, static_cast<std::uint32_t>(sampleRate_) * blockAlign, 4);
    PutLittleEndian(h, blockAlign, 2);
    PutLittleEndian(h, static_cast<std::uint32_t>(8 * BytesPerSample()), 2);
    if (Extensible()) {
      PutLittleEndian(h, 22, 2);                                        // extension size
      PutLittleEndian(h, static_cast<std::uint32_t>(8 * BytesPerSample()), 2);  // valid bits
      PutLittleEndian(h, 0, 4);                                         // no speaker positions
      // Sub-format GUID: the format tag followed by the fixed tail 0000-0010-8000-00AA00389B71.
      PutLittleEndian(h, formatTag, 4);
      const unsigned char kGuidTail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
    }
    PutTag(h, "data");
    PutLittleEndian(h, 0, 4);  // patched by Close
    file_.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
  }

  std::ofstream file_;
  int channels_;
  int sampleRate_;
  WavSampleFormat format_;
  std::size_t dataBytes_ = 0;
};

}  // namespace vantor::examples
