#include "engine/library_statics.h"

#include <string>

namespace vantor {

namespace {

// A newline, then the project's name in three lines of 52 characters, each ending in a newline.
constexpr char kBanner[] =
    "\n"
    "            _  _  ___  __  __  ___   ___            \n"
    "           | \\| ||_ _||  \\/  || _ ) / _ \\           \n"
    "           |_|\\_||___||_|\\/|_||___/ \\___/           \n";

std::string BuildVersionText() {
  return std::string(kBanner) + "VERSION: " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) +
         "." + std::to_string(kVersionPatch);
}

void WriteIfWanted(int* out, int value) {
  if (out != nullptr) *out = value;
}

}  // namespace

const std::array<std::array<float, 3>, 6> NegatedUnitAxes = {{
    {-1.0f, -0.0f, -0.0f},
    {1.0f, 0.0f, 0.0f},
    {-0.0f, -1.0f, -0.0f},
    {0.0f, 1.0f, 0.0f},
    {-0.0f, -0.0f, -1.0f},
    {0.0f, 0.0f, 1.0f},
}};

const char* GetVersion(int* major, int* minor, int* patch) {
  WriteIfWanted(major, kVersionMajor);
  WriteIfWanted(minor, kVersionMinor);
  WriteIfWanted(patch, kVersionPatch);
  // Built once, thread-safely, and never changed: every caller gets the same pointer.
  static const std::string versionString = BuildVersionText();
  return versionString.c_str();
}

}  // namespace vantor
