/*
 * Looks the name up in the shared table and copies the bytes found into a string the caller owns.
 */
#include "data/find_embedded_hrir_wav.h"

#include "data/embedded_hrir_wav_table.h"

namespace vantor {

std::unique_ptr<std::string> FindEmbeddedHrirWav(const std::string& name) {
  const EmbeddedHrirWavTable::Image* image = EmbeddedHrirWavTable::Instance().Find(name);
  if (image == nullptr) {
    return nullptr;
  }
  return std::make_unique<std::string>(image->begin(), image->end());
}

}  // namespace vantor
