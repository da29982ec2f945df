#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "acoustics/pcg32.h"
#include "dsp/sequenced_double_buffer.h"

namespace vantor {

namespace testing {
// Lets the material's own tests see which absorption entry is current and replay its generator.
struct MaterialPeer;
}

// How a surface treats sound in the four bands (1, 2, 4 and 8 kHz): the per-band fraction of incident
// energy that a reflection absorbs, the broadband fraction scattered and the broadband fraction
// transmitted. Each is an energy fraction: a value outside [0, 1] would let a reflection or a wall add
// energy (or take away more than there is), so every value is clamped into [0, 1] as it is stored, and a
// NaN is stored as the value that carries no energy on: absorption 1, scattering 0, transmission 0. One
// Material is shared by all primitives of a mesh; the walls of a fitted room hold theirs by value.
//
// The host changes a mesh's material while ray queries read it, so nothing here takes a lock: the four
// absorptions are published as one record (a reader sees one whole set, old or new), scattering and
// transmission are atomic scalars.
//
// Threads:
//   SetAbsorption: one writer thread at a time per Material.
//   GetAbsorption, Get/SetScattering, Get/SetTransmission, ReflectSpecular, EvaluateDiffuse, DiffusePdf:
//     any thread.
//   SampleDiffuse: one thread only (it draws from the Material's own generator).
//   Copying: never while another thread writes the source.
//
// The destructor is not virtual: Materials are owned through shared references made for the concrete
// class.
class Material {
 public:
  using Bands = std::array<float, 4>;

  Material(float absorption, float scattering, float transmission);
  Material(const float absorption[4], float scattering, float transmission);
  // A copy (constructed or assigned) takes the current absorptions with the source's current entry,
  // scattering, transmission and the whole generator, so it draws exactly the sequence its source would
  // draw from here on.
  Material(const Material& other);
  Material& operator=(const Material& other);
  ~Material() = default;

  // Mirror reflection: outDirection = 2 (toOrigin · normal) normal − toOrigin; returns 1 − absorption.
  // Ray loops: no allocation, no lock.
  virtual Bands ReflectSpecular(const float toOrigin[3], const float normal[3], float outDirection[3]) const;
  // A cosine-weighted random direction in the normal's hemisphere (density cos θ / π); toOrigin is not
  // used. Returns 1 − absorption.
  // Ray loops: no allocation, no lock.
  virtual Bands SampleDiffuse(const float toOrigin[3], const float normal[3], float outDirection[3]);
  // Per band (a · b) (1 − absorption) / π; a negative cosine is not clamped.
  // Ray loops: no allocation, no lock.
  virtual Bands EvaluateDiffuse(const float a[3], const float b[3]) const;
  // (a · b) / π, the density of SampleDiffuse for (normal, direction); does not read the material.
  // Ray loops: no allocation, no lock.
  virtual float DiffusePdf(const float a[3], const float b[3]) const;

  // Audio thread: no allocation, no lock, no wait.
  Bands GetAbsorption() const { return absorption_.Read(); }
  // Ray loops: no allocation, no lock.
  void SetAbsorption(const float absorption[4]);
  // Audio thread: no allocation, no lock, no wait.
  float GetScattering() const { return scattering_.load(); }
  void SetScattering(float value) { scattering_.exchange(EnergyFraction(value, kNotANumberScattering)); }
  // Audio thread: no allocation, no lock, no wait.
  float GetTransmission() const { return transmission_.load(); }
  void SetTransmission(float value) { transmission_.exchange(EnergyFraction(value, kNotANumberTransmission)); }

  // value clamped into [0, 1]; ifNotANumber for a NaN.
  static float EnergyFraction(float value, float ifNotANumber) {
    return std::isnan(value) ? ifNotANumber : std::clamp(value, 0.0f, 1.0f);
  }

 private:
  friend struct testing::MaterialPeer;

  static constexpr float kNotANumberAbsorption = 1.0f;
  static constexpr float kNotANumberScattering = 0.0f;
  static constexpr float kNotANumberTransmission = 0.0f;

  static Bands AbsorptionFractions(const float absorption[4]);

  void CopyAbsorptionFrom(const Material& other);
  Bands ReflectedGains() const;

  SequencedDoubleBuffer<Bands> absorption_;
  std::atomic<float> scattering_;
  std::atomic<float> transmission_;
  Pcg32<float> generator_{0.0f, 1.0f};
};

}  // namespace vantor
