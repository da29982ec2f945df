#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vantor {

class Scene;

// The room-acoustics engine of the environmental-acoustics context: once per scene update it turns the
// scene around the listener into propagation paths for the audio thread. The context drives it only
// through the destructor and Render; the point-list operations are aids for tools and tests that nothing in the
// engine fills or reads.
class Integrator {
 public:
  using Point = std::array<float, 3>;
  using PointLists = std::vector<std::vector<Point>>;

  virtual ~Integrator() = default;
  Integrator(const Integrator&) = delete;
  Integrator& operator=(const Integrator&) = delete;

  // One scene update's worth of work, on the update thread.
  virtual void Render(Scene& scene) = 0;
  virtual void SetPointListFlag(bool enabled) = 0;
  virtual PointLists& GetPointLists() = 0;
  virtual void ClearPointLists() = 0;
  // Kept for the layout of the interface; always 0.
  virtual std::int32_t GetDebugValue() const = 0;
  virtual std::uint32_t* GetMaxBounces() = 0;
  virtual void SetFlag(bool value) { flag_ = value; }

 protected:
  Integrator() = default;

 private:
  bool flag_ = false;
};

}  // namespace vantor
