#pragma once

// Set-up of the packaged peer's binauralizer, shared by the benches that run it beside ours. Include only
// where VANTOR_BENCH_PEER is defined (the peer's headers are then on the include path).

#include <spatialaudio/Ambisonics.h>
#include <unistd.h>

#include <cstdio>

namespace vantor::bench {

// The peer needs measured HRTFs; Debian's SOFA data stands in for its (unpackaged) built-in set.
inline constexpr const char* kPeerHrtf = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

// The peer reports its loudspeaker layout on standard output while it configures; that would break up the
// benchmark table, so standard output goes to /dev/null for the duration. False when the peer cannot load
// its HRTF.
inline bool ConfigurePeerBinauralizerQuietly(CAmbisonicBinauralizer& binauralizer, unsigned order,
                                             unsigned sampleRate, unsigned frames) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) dup2(fileno(sink), STDOUT_FILENO);
  unsigned tailLength = 0;
  const bool configured = binauralizer.Configure(order, true, sampleRate, frames, tailLength, kPeerHrtf);
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  if (sink != nullptr) std::fclose(sink);
  return configured;
}

}  // namespace vantor::bench
