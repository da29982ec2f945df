#pragma once

#include <string>

namespace vantor {

// The engine's log sink. Its output is switched off: messages are taken and discarded, so diagnostics
// cost nothing visible and no text ever reaches a stream. Safe on any thread, the audio thread included.
class Logger {
 public:
  static void Write(std::string message) noexcept;
};

}  // namespace vantor
