#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dsp/aligned_allocator.h"

namespace vantor {

// One SH-HRIR set for ambisonic order N: (N+1)² left-ear responses, channel i for ACN channel i, scaled
// for SN3D input and converted to the engine's sample rate. The right ear is derived by the decoder.
// A set is built whole on the thread that builds or reloads a decoder and is read-only afterwards.
class SphericalHarmonicHrir {
 public:
  virtual ~SphericalHarmonicHrir() = default;
  SphericalHarmonicHrir(const SphericalHarmonicHrir&) = delete;
  SphericalHarmonicHrir& operator=(const SphericalHarmonicHrir&) = delete;

  // Throws std::out_of_range ("invalid vector subscript") for an index not below the channel count.
  virtual const AlignedFloatVector& GetChannel(std::size_t index) const;
  virtual std::size_t GetLength() const { return length; }
  virtual std::size_t GetNumChannels() const { return numChannels; }
  virtual bool IsLoaded() const { return loaded; }

 protected:
  explicit SphericalHarmonicHrir(std::size_t engineSampleRate) : sampleRate(engineSampleRate) {}
  // Takes the channels of a successful load; a failed load leaves the set empty and not loaded.
  void Adopt(bool ok);

  std::size_t length = 0;
  std::size_t numChannels = 0;
  std::size_t sampleRate;
  std::vector<AlignedFloatVector> channels;
  bool loaded = false;
};

// The built-in set of order 1 to 7, scaled by √(2l+1) × 0.9898 after conversion. Not loaded only for an
// order outside 1..7 or an engine rate that the rate converter cannot reach from 48000 Hz (ratio outside
// 1/256 .. 256).
class DefaultSphericalHarmonicHrir : public SphericalHarmonicHrir {
 public:
  DefaultSphericalHarmonicHrir(std::size_t order, std::size_t sampleRate);
};

// The set of one order from a 16-bit WAV file holding the sets of orders 1, 2, 3, ... in consecutive
// channels (order N from channel 2² + ... + N²). Unless alreadyN3D, channel i is scaled by √(2l+1)
// before conversion. Not loaded when the file cannot be read, holds too few channels for the order or
// not one whole frame, has a sample rate of 0 or one the converter cannot bring to the engine rate, or
// the conversion fails.
class ExternalSphericalHarmonicHrir : public SphericalHarmonicHrir {
 public:
  ExternalSphericalHarmonicHrir(std::size_t order, std::size_t sampleRate, const char* path, bool alreadyN3D);
};

// Fills out with the built-in set named name at sampleRate, without channel gains; false if the image is
// missing or its conversion fails.
bool LoadEmbeddedHrir(const std::string& name, std::size_t sampleRate, std::vector<AlignedFloatVector>& out);
// Fills out with the set of order from the file at path at sampleRate; false if the file cannot serve it.
bool LoadHrirFile(const std::string& path, std::size_t order, std::size_t sampleRate,
                  std::vector<AlignedFloatVector>& out, bool alreadyN3D);

}  // namespace vantor
