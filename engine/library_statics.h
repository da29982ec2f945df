#pragma once

#include <array>
#include <string>

namespace vantor {

inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 8;
inline constexpr int kVersionPatch = 2;

// The six axis directions in the order −x, +x, −y, +y, −z, +z, one per wall of the fitted room; each
// negative entry is the negation of the axis after it, zeros included (−0). Read-only; any thread.
extern const std::array<std::array<float, 3>, 6> NegatedUnitAxes;

// The library's version text: a banner, then "VERSION: 0.8.2", 174 characters. Writes the three numbers
// through the pointers that are not null. The text is built once; the pointer stays valid and unchanged
// until the library is unloaded. Any thread, any time.
const char* GetVersion(int* major, int* minor, int* patch);

}  // namespace vantor
