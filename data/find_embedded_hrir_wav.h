#pragma once

#include <memory>
#include <string>

namespace vantor {

// A private copy of the built-in WAV image stored under exactly name ("ShHrirOrder1" to
// "ShHrirOrder7"), or null for any other name. The copy carries its length explicitly: the image holds
// NUL bytes. Any thread may call it at any time; it allocates, so it is not for the audio thread.
std::unique_ptr<std::string> FindEmbeddedHrirWav(const std::string& name);

}  // namespace vantor
