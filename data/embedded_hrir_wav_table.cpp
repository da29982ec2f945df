#include "data/embedded_hrir_wav_table.h"

#include "data/sh_hrir_images.h"

namespace vantor {

std::size_t Fnv1aHash::operator()(std::string_view key) const noexcept {
  std::uint64_t hash = kOffsetBasis;
  for (const char byte : key) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= kPrime;
  }
  return static_cast<std::size_t>(hash);
}

EmbeddedHrirWavTable::EmbeddedHrirWavTable() {
  images_.reserve(kShHrirMaxOrder);
  for (int order = 1; order <= kShHrirMaxOrder; ++order) {
    const auto image = kShHrirImages[order - 1];
    images_.emplace("ShHrirOrder" + std::to_string(order), Image(image.begin(), image.end()));
  }
}

const EmbeddedHrirWavTable& EmbeddedHrirWavTable::Instance() {
  // A function-local static is safe against the unspecified order of static initialisation across
  // translation units; the namespace-scope reference below forces construction while the library
  // loads, before any thread of the engine exists.
  static const EmbeddedHrirWavTable table;
  return table;
}

const EmbeddedHrirWavTable::Image* EmbeddedHrirWavTable::Find(const std::string& key) const {
  const auto entry = images_.find(key);
  return entry == images_.end() ? nullptr : &entry->second;
}

namespace {
[[maybe_unused]] const EmbeddedHrirWavTable& kBuiltAtLoad = EmbeddedHrirWavTable::Instance();
}  // namespace

}  // namespace vantor
