/*
 * Discards each message; the cast to void merely marks it used.
 */
#include "dsp/logger.h"

namespace vantor {

void Logger::Write(std::string message) noexcept { (void)message; }

}  // namespace vantor
