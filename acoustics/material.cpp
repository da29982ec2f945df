#include "acoustics/material.h"

#include <cmath>

#include <Eigen/Geometry>

namespace vantor {
namespace {

constexpr float kPi = 3.1415927f;
constexpr double kPiDouble = 3.14159265358979323846;
constexpr float kTwoPi = 6.2831855f;

// Summed z, y, x in single precision, the same order in every operation, so results agree bit for bit.
float Dot(const float a[3], const float b[3]) { return (a[2] * b[2] + a[1] * b[1]) + a[0] * b[0]; }

Eigen::Vector3f Rotate(const Eigen::Quaternionf& q, const Eigen::Vector3f& v) {
  const Eigen::Vector3f t = 2.0f * q.vec().cross(v);
  return v + q.w() * t + q.vec().cross(t);
}

}  // namespace

Material::Material(float absorption, float scattering, float transmission)
    : Material(Bands{absorption, absorption, absorption, absorption}.data(), scattering, transmission) {}

Material::Material(const float absorption[4], float scattering, float transmission)
    : absorption_(AbsorptionFractions(absorption)),
      scattering_(EnergyFraction(scattering, kNotANumberScattering)),
      transmission_(EnergyFraction(transmission, kNotANumberTransmission)) {}

Material::Bands Material::AbsorptionFractions(const float absorption[4]) {
  Bands fractions;
  for (std::size_t band = 0; band < fractions.size(); ++band) {
    fractions[band] = EnergyFraction(absorption[band], kNotANumberAbsorption);
  }
  return fractions;
}

Material::Material(const Material& other)
    : scattering_(other.GetScattering()), transmission_(other.GetTransmission()), generator_(other.generator_) {
  CopyAbsorptionFrom(other);
}

Material& Material::operator=(const Material& other) {
  CopyAbsorptionFrom(other);
  SetScattering(other.GetScattering());
  SetTransmission(other.GetTransmission());
  generator_ = other.generator_;
  return *this;
}

// Both entries end up holding the source's current set, and the same entry as the source's is current,
// so the copy's next SetAbsorption fills the same entry as its source's would. The source's other entry
// is not worth carrying over: no reader sees it before a SetAbsorption rewrites it whole. Every step is
// an ordinary publication, so readers of an assigned Material see its old set or the new one.
void Material::CopyAbsorptionFrom(const Material& other) {
  const Bands current = other.GetAbsorption();
  absorption_.Write(current);
  absorption_.Write(current);
  if (absorption_.Index() != other.absorption_.Index()) absorption_.Write(current);
}

void Material::SetAbsorption(const float absorption[4]) {
  absorption_.Write(AbsorptionFractions(absorption));
}

Material::Bands Material::ReflectedGains() const {
  const Bands absorption = GetAbsorption();
  Bands gains;
  for (std::size_t band = 0; band < gains.size(); ++band) gains[band] = 1.0f - absorption[band];
  return gains;
}

Material::Bands Material::ReflectSpecular(const float toOrigin[3], const float normal[3],
                                          float outDirection[3]) const {
  const float twiceCosine = 2.0f * Dot(toOrigin, normal);
  for (int i = 0; i < 3; ++i) outDirection[i] = twiceCosine * normal[i] - toOrigin[i];
  return ReflectedGains();
}

Material::Bands Material::SampleDiffuse(const float /*toOrigin*/[3], const float normal[3], float outDirection[3]) {
  const float u1 = generator_.NextFloat();
  const float u2 = generator_.NextFloat();
  const float radius = std::sqrt(u1);
  const Eigen::Vector3f local(radius * std::cos(kTwoPi * u2), radius * std::sin(kTwoPi * u2), std::sqrt(1.0f - u1));
  // Shortest arc from +z onto the normal; for a normal facing -z Eigen picks a half turn about an axis
  // perpendicular to both, which still maps the local hemisphere onto the normal's.
  const Eigen::Quaternionf toNormal =
      Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), Eigen::Vector3f(normal[0], normal[1], normal[2]));
  const Eigen::Vector3f world = Rotate(toNormal, local);
  for (int i = 0; i < 3; ++i) outDirection[i] = world[i];
  return ReflectedGains();
}

Material::Bands Material::EvaluateDiffuse(const float a[3], const float b[3]) const {
  const float cosine = Dot(a, b);
  const Bands absorption = GetAbsorption();
  Bands result;
  for (std::size_t band = 0; band < result.size(); ++band) result[band] = cosine * (1.0f - absorption[band]) / kPi;
  return result;
}

float Material::DiffusePdf(const float a[3], const float b[3]) const {
  return static_cast<float>(static_cast<double>(Dot(a, b)) / kPiDouble);
}

}  // namespace vantor
