#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace vantor::testing {

// A path in a temporary folder of this test process alone (CTest runs cases in parallel processes); the
// folder and its files go when the process ends.
inline std::string UniqueTempPath(const std::string& name) {
  struct Folder {
    Folder() : path(::testing::TempDir() + "vantor_test_" + std::to_string(::getpid())) {
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static const Folder folder;
  return (folder.path / name).string();
}

// Writes a canonical 44-byte-header 16-bit PCM WAV file: the layout SH-HRIR files use. samples are
// interleaved frame by frame.
inline void WritePcm16WavFile(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                              const std::vector<std::int16_t>& samples) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
  bytes += "RIFF";
  put(36 + dataSize, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(sampleRate, 4);
  put(sampleRate * 2u * channels, 4);
  put(2u * channels, 2);
  put(16, 2);
  bytes += "data";
  put(dataSize, 4);
  for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vantor::testing
