#pragma once

#include <array>
#include <mutex>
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

// A process-wide remembered SH-HRIR path (empty: the built-in sets), with serialised access. The
// contexts do not read or write it: each keeps the path it loaded itself, so creating or loading in one
// context never changes the buses another builds. Never used on the audio thread.
class RememberedHrirPath {
 public:
  std::string Get() const;
  void Set(const std::string& path);
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

// Made on first use (thread-safe) and released at unload.
RememberedHrirPath& GetHrirPath();

}  // namespace vantor
