#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantor {

// 64-bit FNV-1a over the key's bytes: the table's hash is fixed rather than left to the standard
// library, so every platform builds the same map.
struct Fnv1aHash {
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  std::size_t operator()(std::string_view key) const noexcept;
};

// The built-in SH-HRIR images keyed "ShHrirOrder1" to "ShHrirOrder7". Built once during the library's
// static initialisation and never changed afterwards, so any thread may read it without a lock.
class EmbeddedHrirWavTable {
 public:
  using Image = std::vector<unsigned char>;

  static const EmbeddedHrirWavTable& Instance();

  // The image stored under exactly this key, or null.
  const Image* Find(const std::string& key) const;
  std::size_t Size() const { return images_.size(); }

 private:
  EmbeddedHrirWavTable();

  std::unordered_map<std::string, Image, Fnv1aHash> images_;
};

}  // namespace vantor
