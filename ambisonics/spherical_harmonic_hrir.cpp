/*
 * Loads sets of spherical-harmonic head responses from embedded WAV images or an external file and
 * brings them to the engine's sample rate. Both paths read the WAV, split its interleaved samples
 * into one vector per channel and resample each one; channel gains go in after conversion for the
 * built-in set and before it for a file. The constructors let the loaders fill the channels member
 * and then call Adopt, which sets the length, channel count and loaded flag that the getters
 * report. A failed load therefore shows up as an empty set, not as an exception.
 */
#include "ambisonics/spherical_harmonic_hrir.h"

#include <samplerate.h>

#include <array>
#include <cmath>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "ambisonics/spherical_harmonics.h"
#include "data/find_embedded_hrir_wav.h"
#include "dsp/logger.h"
#include "dsp/vector_kernels.h"
#include "dsp/wav_reader.h"

namespace vantor {
namespace {

// Maps the sample value 32767 to 1.0; −32768 lands just below −1.
constexpr float kSampleScale = 1.0f / 32767.0f;
constexpr float kBuiltInTrim = 0.9898f;
constexpr std::size_t kMinOrder = 1;

enum class Rounding { Down, Up };

// Entry order − 1 belongs to order. The array is built on the first call, and the language makes
// that initialisation thread-safe.
const std::array<std::string, kMaxAmbisonicOrder>& BuiltInKeys() {
  static const std::array<std::string, kMaxAmbisonicOrder> keys = {
      "ShHrirOrder1", "ShHrirOrder2", "ShHrirOrder3", "ShHrirOrder4",
      "ShHrirOrder5", "ShHrirOrder6", "ShHrirOrder7"};
  return keys;
}

bool IsSupportedOrder(std::size_t order) { return order >= kMinOrder && order <= kMaxAmbisonicOrder; }

std::size_t ChannelsOfOrder(std::size_t order) { return (order + 1) * (order + 1); }

// Channel offset of order N's set in an external file: the sets of orders 1 .. N−1 stand before it.
std::size_t FileOffsetOfOrder(std::size_t order) {
  // For order 3 this adds 4 and 9, so the set starts at channel 13 and its 16 channels end at
  // channel 28.
  std::size_t offset = 0;
  for (std::size_t lower = kMinOrder; lower < order; ++lower) offset += ChannelsOfOrder(lower);
  return offset;
}

// Takes count channels starting at channel first; first + count must not exceed the WAV's channel
// count, or samples of the next frame would be read. The division drops an incomplete last frame:
// 10 samples in 4 channels give 2 frames.
std::vector<AlignedFloatVector> Deinterleave(const WavData& wav, std::size_t first, std::size_t count) {
  const std::size_t stride = wav.numChannels;
  const std::size_t frames = wav.samples.size() / stride;
  std::vector<AlignedFloatVector> result(count, AlignedFloatVector(frames, 0.0f));
  for (std::size_t c = 0; c < count; ++c) {
    for (std::size_t f = 0; f < frames; ++f) {
      result[c][f] = static_cast<float>(wav.samples[f * stride + first + c]) * kSampleScale;
    }
  }
  return result;
}

// libsamplerate rounds its own output count down, so a conversion may end one frame short of the length
// asked for; that last sample stays 0. Anything shorter, or an error code, is a failed conversion.
bool ConvertChannel(const AlignedFloatVector& in, double ratio, AlignedFloatVector& out) {
  SRC_DATA data{};
  data.data_in = in.data();
  data.data_out = out.data();
  data.input_frames = static_cast<long>(in.size());
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio;
  data.end_of_input = 1;
  if (src_simple(&data, SRC_SINC_BEST_QUALITY, 1) != 0) return false;
  const auto produced = static_cast<std::size_t>(data.output_frames_gen);
  return produced + 1 >= out.size() && produced <= out.size();
}

// Brings every channel from fileRate to sampleRate and scales it by 1/ratio, so a response keeps the
// same energy per second of signal whatever the rate.
bool ConvertRate(std::vector<AlignedFloatVector>& channels, std::size_t fileRate, std::size_t sampleRate,
                 Rounding rounding) {
  if (fileRate == sampleRate) return true;
  if (fileRate == 0) return false;
  const double ratio = static_cast<double>(sampleRate) / static_cast<double>(fileRate);
  if (src_is_valid_ratio(ratio) == 0 || channels.empty()) return false;
  // All channels have the same length, so the first one sets it for the set. From 48000 to 44100
  // Hz the ratio is 0.91875, and 256 frames give 235.2: 235 when rounded down, 236 when rounded
  // up. The gain is then about 1.088.
  const double exact = static_cast<double>(channels[0].size()) * ratio;
  const auto length = static_cast<std::size_t>(rounding == Rounding::Down ? std::floor(exact) : std::ceil(exact));
  if (length == 0) return false;
  const auto gain = static_cast<float>(1.0 / ratio);
  for (AlignedFloatVector& channel : channels) {
    AlignedFloatVector converted(length, 0.0f);
    // Channels before this one have already been replaced, so after a failure the vector mixes two
    // rates. The loaders work on a local vector and drop it in that case.
    if (!ConvertChannel(channel, ratio, converted)) return false;
    VectorScale(length, gain, converted.data(), converted.data());
    channel = std::move(converted);
  }
  return true;
}

// Multiplies channel i by √(2l+1) for its degree l, times trim. With a trim of 0.9898, channel 5
// (degree 2) is scaled by about 2.213. The second bound keeps the index inside the 64-entry table;
// channels beyond it are left as they are.
void ApplyChannelGains(std::vector<AlignedFloatVector>& channels, float trim) {
  for (std::size_t i = 0; i < channels.size() && i < static_cast<std::size_t>(kMaxAmbisonicChannels); ++i) {
    VectorScale(channels[i].size(), Sn3dToN3dGains[i] * trim, channels[i].data(), channels[i].data());
  }
}

}  // namespace

const AlignedFloatVector& SphericalHarmonicHrir::GetChannel(std::size_t index) const {
  if (index >= channels.size()) throw std::out_of_range("invalid vector subscript");
  return channels[index];
}

// A set without a single frame would turn every decoder that takes it silent, so it counts as not loaded.
void SphericalHarmonicHrir::Adopt(bool ok) {
  loaded = ok && !channels.empty() && !channels[0].empty();
  if (!loaded) channels.clear();
  // After a failure the count and length are both 0, so GetChannel throws for every index.
  numChannels = channels.size();
  length = loaded ? channels[0].size() : 0;
}

bool LoadEmbeddedHrir(const std::string& name, std::size_t sampleRate, std::vector<AlignedFloatVector>& out) {
  const std::unique_ptr<std::string> image = FindEmbeddedHrirWav(name);
  if (image == nullptr) return false;
  std::istringstream stream(std::move(*image));
  const std::unique_ptr<WavData> wav = LoadWav(stream);
  if (wav == nullptr) return false;
  std::vector<AlignedFloatVector> channels = Deinterleave(*wav, 0, wav->numChannels);
  if (!ConvertRate(channels, wav->sampleRate, sampleRate, Rounding::Down)) return false;
  // Assigned only once everything has succeeded, so out is untouched whenever false is returned.
  out = std::move(channels);
  return true;
}

bool LoadHrirFile(const std::string& path, std::size_t order, std::size_t sampleRate,
                  std::vector<AlignedFloatVector>& out, bool alreadyN3D) {
  if (!IsSupportedOrder(order)) return false;
  try {
    std::ifstream file(path, std::ios::binary);
    if (file.bad()) return false;
    const std::unique_ptr<WavData> wav = LoadWav(file);
    if (wav == nullptr) {
      Logger::Write("Failed to load hrir from: " + path);
      return false;
    }
    const std::size_t offset = FileOffsetOfOrder(order), count = ChannelsOfOrder(order);
    // Channels after the requested set are allowed, so one file can serve every order whose set it
    // fully contains.
    if (wav->numChannels < offset + count) return false;
    std::vector<AlignedFloatVector> channels = Deinterleave(*wav, offset, count);
    if (!alreadyN3D) ApplyChannelGains(channels, 1.0f);
    if (!ConvertRate(channels, wav->sampleRate, sampleRate, Rounding::Up)) return false;
    out = std::move(channels);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

DefaultSphericalHarmonicHrir::DefaultSphericalHarmonicHrir(std::size_t order, std::size_t sampleRate)
    : SphericalHarmonicHrir(sampleRate) {
  Logger::Write("Using Halvex compilation of Sadie dataset with diffuse field EQ on.");
  // The order test must come first: order 0 would wrap order − 1 round to a huge index, and an
  // order above 7 would read past the keys.
  const bool ok = IsSupportedOrder(order) && LoadEmbeddedHrir(BuiltInKeys()[order - 1], sampleRate, channels);
  if (ok) ApplyChannelGains(channels, kBuiltInTrim);
  Adopt(ok);
}

ExternalSphericalHarmonicHrir::ExternalSphericalHarmonicHrir(std::size_t order, std::size_t sampleRate,
                                                             const char* path, bool alreadyN3D)
    : SphericalHarmonicHrir(sampleRate) {
  // Building a std::string from a null pointer is undefined, so null is logged as an empty name,
  // and the test in the Adopt call makes it a failed load.
  const std::string file = path != nullptr ? path : "";
  Logger::Write("Trying to load external HRTF from: " + file);
  Adopt(path != nullptr && LoadHrirFile(file, order, sampleRate, channels, alreadyN3D));
}

}  // namespace vantor
