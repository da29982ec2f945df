// The late field a host hears in a box room, rendered through the C interface and held against room
// acoustics written here: Eyring's reverberation time with air absorption after ISO 9613-1, the
// diffuse-field level R / (16π r²), and the share of the reflected energy that a wall returns specularly.
// Both late variants: quality 4 (mono late reverb) and 5 (first-order late reverb).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/energy_decay_fit.h"
#include "support/room_impulse_response.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

using testing::RoomScene;
using testing::RoomSetup;
using testing::StereoResponse;
using Vec3 = std::array<float, 3>;

constexpr int kMonoLateQuality = 4;
constexpr int kFirstOrderLateQuality = 5;
constexpr int kQualities[] = {kMonoLateQuality, kFirstOrderLateQuality};
constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979;
constexpr double kSpeedOfSound = 343.0;

constexpr double kT30Tolerance = 0.10;        // relative, against Eyring
constexpr double kSweepTolerance = 0.15;      // relative, T30 ratios against Eyring's ratios
// Per band: the band below, whose tail is longer, still comes through the engine's crossover some 18 dB
// down where a band is measured.
constexpr double kBandTolerance = 0.15;
constexpr double kDrrToleranceDb = 3.0;       // against R / (16π r²)
constexpr double kSpecularToleranceDb = 0.2;  // against (1 - α)(1 - s)

// ---- Room acoustics, written from the textbooks -------------------------------------------------------

// Air absorption after ISO 9613-1 (20 °C, 50 % relative humidity, 101.325 kPa), as the intensity
// attenuation coefficient m in 1/m: the standard's pure-tone attenuation α in dB/m is 10 log10(e) · m.
double AirAttenuationPerMetre(double frequency) {
  const double temperature = 293.15, reference = 293.15, triple = 273.16, humidity = 50.0;
  const double pressureRatio = 1.0;
  const double saturation = std::pow(10.0, -6.8346 * std::pow(triple / temperature, 1.261) + 4.6151);
  const double h = humidity * saturation / pressureRatio;  // molar concentration of water vapour, %
  const double oxygen = pressureRatio * (24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h));
  const double nitrogen = pressureRatio * std::pow(temperature / reference, -0.5) *
                          (9.0 + 280.0 * h * std::exp(-4.170 * (std::pow(temperature / reference, -1.0 / 3.0) - 1.0)));
  const double f2 = frequency * frequency;
  const double dbPerMetre =
      8.686 * f2 *
      (1.84e-11 / pressureRatio * std::sqrt(temperature / reference) +
       std::pow(temperature / reference, -2.5) *
           (0.01275 * std::exp(-2239.1 / temperature) / (oxygen + f2 / oxygen) +
            0.1068 * std::exp(-3352.0 / temperature) / (nitrogen + f2 / nitrogen)));
  return dbPerMetre / (10.0 * std::log10(std::exp(1.0)));
}

struct Box {
  Vec3 low;
  Vec3 high;
  double Volume() const { return double(high[0] - low[0]) * (high[1] - low[1]) * (high[2] - low[2]); }
  double Surface() const {
    const double x = high[0] - low[0], y = high[1] - low[1], z = high[2] - low[2];
    return 2.0 * (x * y + y * z + z * x);
  }
  double MeanFreePath() const { return 4.0 * Volume() / Surface(); }
};

// Eyring's time of the box, every wall absorbing the same share.
double EyringTime(const Box& box, double absorption, double frequency) {
  return testing::EyringTime(box.Volume(), box.Surface(), absorption, AirAttenuationPerMetre(frequency));
}

// The room constant R = S a / (1 - a), a the walls' and the air's absorption: the reverberant energy at
// the listener is 16π r² / R times the direct sound's at r.
double RoomConstant(const Box& box, double absorption, double frequency) {
  const double a = absorption + 4.0 * AirAttenuationPerMetre(frequency) * box.Volume() / box.Surface();
  return box.Surface() * a / (1.0 - a);
}

// ---- Measurement ---------------------------------------------------------------------------------------

// A second-order band-pass of the given width in octaves around centre (the audio cookbook's constant-peak form), run in
// double precision.
std::vector<float> BandPassSection(const std::vector<float>& in, double centre, double octaves) {
  const double w = 2.0 * kPi * centre / kRate;
  const double alpha = std::sin(w) * std::sinh(std::log(2.0) / 2.0 * octaves * w / std::sin(w));
  const double a0 = 1.0 + alpha;
  const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
  std::vector<float> out(in.size());
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double y = b0 * in[i] + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = in[i], y2 = y1, y1 = y;
    out[i] = static_cast<float>(y);
  }
  return out;
}

// Three sections in series: steep enough that a neighbouring band's longer tail does not take over the
// decay being measured.
std::vector<float> Band(const std::vector<float>& in, double centre, double octaves) {
  return BandPassSection(BandPassSection(BandPassSection(in, centre, octaves), centre, octaves), centre, octaves);
}
std::vector<float> OctaveBand(const std::vector<float>& in, double centre) { return Band(in, centre, 1.0); }

double EarsEnergy(const StereoResponse& r, std::size_t end = SIZE_MAX) {
  return testing::Energy(r.left, 0, end) + testing::Energy(r.right, 0, end);
}

StereoResponse AtOneKilohertz(const StereoResponse& r) { return {OctaveBand(r.left, 1000.0), OctaveBand(r.right, 1000.0)}; }

std::string Describe(const RoomSetup& s) {
  return "quality " + std::to_string(s.quality) + ", room " + std::to_string(s.roomHigh[0] - s.roomLow[0]) + " x " +
         std::to_string(s.roomHigh[1] - s.roomLow[1]) + " x " + std::to_string(s.roomHigh[2] - s.roomLow[2]) +
         ", absorption " + std::to_string(s.absorption[0]) + ", scattering " + std::to_string(s.scattering);
}

#if defined(VANTOR_SLOW_BUILD)
constexpr int kBuildSlowdown = 4;  // a sanitizer build runs the room's worker this much slower
#else
constexpr int kBuildSlowdown = 1;
#endif
constexpr auto kSettleTime = std::chrono::milliseconds(8000) * kBuildSlowdown;

// Rooms built and settled together (their workers run side by side), then rendered one after the other.
class Rooms {
 public:
  RoomScene& Add(const RoomSetup& setup) {
    scenes_.push_back(std::make_unique<RoomScene>(setup));
    return *scenes_.back();
  }
  // Longer than the helper's default: quality 4 averages its fit over 200 worker passes, and with many
  // rooms fitting side by side a pass can take longer than the 25 ms between updates.
  void Settle() {
    std::vector<RoomScene*> all;
    for (auto& scene : scenes_) all.push_back(scene.get());
    testing::SettleTogether(all, kSettleTime);
  }
  std::size_t Size() const { return scenes_.size(); }
  RoomScene& operator[](std::size_t i) { return *scenes_[i]; }

 private:
  std::vector<std::unique_ptr<RoomScene>> scenes_;
};

// The rooms the late field is checked in, each as a box with the listener off its centre and a source
// straight ahead of the listener.
struct RoomCase {
  const char* name;
  Box box;
  Vec3 listener;
};
const RoomCase kRooms[] = {
    {"3x3x2.5", {{-1.5f, -1.2f, -1.5f}, {1.5f, 1.3f, 1.5f}}, {0.2f, 0.0f, -1.0f}},
    {"6x4x3", {{-3.0f, -1.4f, -2.0f}, {3.0f, 1.6f, 2.0f}}, {0.4f, 0.0f, -1.6f}},
    {"10x8x4", {{-5.0f, -1.6f, -4.0f}, {5.0f, 2.4f, 4.0f}}, {0.6f, 0.0f, -3.0f}},
};

RoomSetup MakeSetup(int quality, const RoomCase& room, float absorption, float scattering, float distance) {
  RoomSetup setup;
  setup.quality = quality;
  setup.roomLow = room.box.low;
  setup.roomHigh = room.box.high;
  setup.absorption = {absorption, absorption, absorption, absorption};
  setup.scattering = scattering;
  setup.listener = room.listener;
  setup.source = {room.listener[0], room.listener[1], room.listener[2] + distance};
  setup.doppler = true;
  return setup;
}

// Beyond the critical distance of every room here, so that the decay from 5 dB down is the late field's
// and not the direct sound's fall.
constexpr float kBeyondCriticalDistance = 2.0f;

// Long enough for the 1 kHz decay to fall well past 35 dB.
double ResponseSeconds(double t60) { return 0.2 + 1.2 * t60; }

double T30AtOneKilohertz(const std::vector<float>& ear) { return testing::MeasureReverbTime(OctaveBand(ear, 1000.0), kRate, 5.0, 35.0); }

// ---- Decay ---------------------------------------------------------------------------------------------

// T30 of both ears follows Eyring with the walls' own absorption, whatever the walls scatter, in a small,
// a middle-sized and a large room.
TEST(RoomLateField, T30FollowsEyringWithTheWallsAbsorptionAtAnyScattering) {
  constexpr float kAbsorption = 0.2f;
  constexpr float kScatterings[] = {0.1f, 0.5f, 1.0f};
  constexpr float kDistance = kBeyondCriticalDistance;
  Rooms rooms;
  for (int quality : kQualities) {
    for (const RoomCase& room : kRooms) {
      for (float s : kScatterings) rooms.Add(MakeSetup(quality, room, kAbsorption, s, kDistance));
    }
  }
  rooms.Settle();
  std::size_t index = 0;
  for (int quality : kQualities) {
    for (const RoomCase& room : kRooms) {
      const double expected = EyringTime(room.box, kAbsorption, 1000.0);
      for (float s : kScatterings) {
        RoomScene& scene = rooms[index++];
        const StereoResponse r = scene.ImpulseResponse(ResponseSeconds(expected));
        const double left = T30AtOneKilohertz(r.left), right = T30AtOneKilohertz(r.right);
        EXPECT_NEAR(left, expected, kT30Tolerance * expected) << Describe(scene.Setup()) << ", left";
        EXPECT_NEAR(right, expected, kT30Tolerance * expected) << Describe(scene.Setup()) << ", right";
        RecordProperty("T30error_q" + std::to_string(quality) + "_" + room.name + "_s" + std::to_string(s),
                       std::to_string(100.0 * ((left + right) / 2.0 / expected - 1.0)) + " %");
      }
    }
  }
}

// Absorption from 0.05 to 0.5 changes the time as Eyring's formula does; the source farther than the
// critical distance of the most absorbing room (1.5 m).
constexpr float kSweepDistance = 2.5f;
TEST(RoomLateField, AbsorptionSweepMovesT30AsEyringDoes) {
  constexpr float kAbsorptions[] = {0.05f, 0.1f, 0.25f, 0.5f};
  constexpr float kScattering = 0.1f;
  const RoomCase& room = kRooms[1];
  Rooms rooms;
  for (int quality : kQualities) {
    for (float a : kAbsorptions) rooms.Add(MakeSetup(quality, room, a, kScattering, kSweepDistance));
  }
  rooms.Settle();
  std::size_t index = 0;
  for (int quality : kQualities) {
    std::vector<double> measured, expected;
    for (float a : kAbsorptions) {
      RoomScene& scene = rooms[index++];
      expected.push_back(EyringTime(room.box, a, 1000.0));
      const StereoResponse r = scene.ImpulseResponse(ResponseSeconds(expected.back()));
      measured.push_back((T30AtOneKilohertz(r.left) + T30AtOneKilohertz(r.right)) / 2.0);
    }
    for (std::size_t i = 1; i < measured.size(); ++i) {
      const double ratio = measured[i] / measured[0], eyring = expected[i] / expected[0];
      RecordProperty("sweepError_q" + std::to_string(quality) + "_a" + std::to_string(kAbsorptions[i]),
                     std::to_string(100.0 * (ratio / eyring - 1.0)) + " %");
      EXPECT_NEAR(ratio, eyring, kSweepTolerance * eyring)
          << "quality " << quality << ", absorption " << kAbsorptions[i] << " against " << kAbsorptions[0];
    }
  }
}

// Walls that absorb more at high frequencies: every band's decay follows that band's absorption. Each
// band is measured in a third of an octave near its upper crossover, where the band below (whose tail is
// longer) comes through the engine's crossover at least 18 dB down, and the band above, which also comes
// through, dies sooner and cannot lengthen the decay.
TEST(RoomLateField, EachBandDecaysWithItsOwnAbsorption) {
  constexpr std::array<float, 4> kAbsorption = {0.1f, 0.16f, 0.24f, 0.3f};
  struct BandCase {
    std::size_t band;
    double airFrequency;  // the band's centre, for the air's absorption
    double measuredAt;
  };
  constexpr BandCase kBands[] = {{0, 1000.0, 1000.0}, {1, 2000.0, 2400.0}, {2, 4000.0, 4800.0}};
  constexpr double kThirdOctave = 1.0 / 3.0;
  const RoomCase& room = kRooms[1];
  Rooms rooms;
  for (int quality : kQualities) {
    RoomSetup setup = MakeSetup(quality, room, 0.0f, 0.5f, kBeyondCriticalDistance);
    setup.absorption = kAbsorption;
    rooms.Add(setup);
  }
  rooms.Settle();
  for (std::size_t q = 0; q < rooms.Size(); ++q) {
    const StereoResponse r = rooms[q].ImpulseResponse(ResponseSeconds(EyringTime(room.box, kAbsorption[0], 1000.0)));
    for (const BandCase& c : kBands) {
      const double expected = EyringTime(room.box, kAbsorption[c.band], c.airFrequency);
      for (const std::vector<float>* ear : {&r.left, &r.right}) {
        const double measured = testing::MeasureReverbTime(Band(*ear, c.measuredAt, kThirdOctave), kRate, 5.0, 35.0);
        EXPECT_NEAR(measured, expected, kBandTolerance * expected)
            << "quality " << kQualities[q] << ", band " << c.band << " at " << c.measuredAt << " Hz";
      }
    }
  }
}

// ---- Level ---------------------------------------------------------------------------------------------

// The diffuse-field theory weighs the direct sound as an omnidirectional receiver does; at the ears a
// sound from straight ahead comes in at its own level, a diffuse field at the average over all
// directions of arrival. That average, against straight ahead, measured at 1 kHz in a box whose walls
// absorb everything, from the 14 directions of an octahedron and a cube around the listener.
// Sources added before the scene settles: a source sounds once its direct path has been clear over two
// scene updates.
std::vector<int> AddSourcesAround(RoomScene& scene, float distance) {
  const float d = distance, c = distance / std::sqrt(3.0f);
  const Vec3 kDirections[] = {{d, 0, 0},  {-d, 0, 0},  {0, d, 0},   {0, -d, 0},  {0, 0, d},   {0, 0, -d},   {c, c, c},
                              {c, c, -c}, {c, -c, c},  {c, -c, -c}, {-c, c, c},  {-c, c, -c}, {-c, -c, c}, {-c, -c, -c}};
  std::vector<int> ids;
  for (const Vec3& v : kDirections) {
    const Vec3& listener = scene.Setup().listener;
    ids.push_back(scene.AddSource({listener[0] + v[0], listener[1] + v[1], listener[2] + v[2]}));
  }
  return ids;
}

double DirectionalAverageOverFront(RoomScene& scene, const std::vector<int>& around) {
  const double front = EarsEnergy(AtOneKilohertz(scene.ImpulseResponse(0.05)));
  double sum = 0.0;
  for (int id : around) sum += EarsEnergy(AtOneKilohertz(scene.ImpulseResponseOf(id, 0.05)));
  return sum / static_cast<double>(around.size()) / front;
}

// The direct-to-reverberant energy ratio at 1 kHz against the diffuse-field value R / (16π r²), the
// first-order reflections counted with the reverberant energy. The direct sound alone is the same
// source and listener in the same box with walls that absorb everything (no reflection, no late field),
// weighed as the diffuse field is (above). Doppler on, so that every reflection arrives after the
// direct sound, as in the room, and the energies of the two add.
TEST(RoomLateField, DirectToReverberantRatioFollowsTheDiffuseField) {
  struct DrrCase {
    std::size_t room;
    float distance;
  };
  constexpr DrrCase kCases[] = {{0, 1.0f}, {0, 2.0f}, {1, 1.0f}, {1, 2.0f}, {1, 3.0f},
                                {2, 1.0f}, {2, 2.5f}, {2, 4.0f}};
  constexpr float kAbsorption = 0.2f;
  constexpr float kScattering = 0.5f;
  constexpr float kAnechoic = 1.0f;
  constexpr float kDirectivityDistance = 1.0f;
  Rooms rooms;
  std::vector<std::vector<int>> around;
  for (int quality : kQualities) {
    around.push_back(AddSourcesAround(rooms.Add(MakeSetup(quality, kRooms[2], kAnechoic, kScattering, kDirectivityDistance)),
                                      kDirectivityDistance));
    for (const DrrCase& c : kCases) {
      rooms.Add(MakeSetup(quality, kRooms[c.room], kAbsorption, kScattering, c.distance));
      rooms.Add(MakeSetup(quality, kRooms[c.room], kAnechoic, kScattering, c.distance));
    }
  }
  rooms.Settle();
  std::size_t index = 0;
  for (std::size_t q = 0; q < std::size(kQualities); ++q) {
    const int quality = kQualities[q];
    const double directivity = DirectionalAverageOverFront(rooms[index++], around[q]);
    RecordProperty("diffuseOverFront_q" + std::to_string(quality), std::to_string(10.0 * std::log10(directivity)) + " dB");
    for (const DrrCase& c : kCases) {
      const Box& box = kRooms[c.room].box;
      const double seconds = ResponseSeconds(EyringTime(box, kAbsorption, 1000.0));
      RoomScene& room = rooms[index++];
      RoomScene& anechoic = rooms[index++];
      const double total = EarsEnergy(AtOneKilohertz(room.ImpulseResponse(seconds)));
      const double direct = EarsEnergy(AtOneKilohertz(anechoic.ImpulseResponse(seconds)));
      ASSERT_GT(total, direct) << Describe(room.Setup());
      const double measuredDb = 10.0 * std::log10(directivity * direct / (total - direct));
      const double r = c.distance;
      const double expectedDb = 10.0 * std::log10(RoomConstant(box, kAbsorption, 1000.0) / (16.0 * kPi * r * r));
      EXPECT_NEAR(measuredDb, expectedDb, kDrrToleranceDb) << Describe(room.Setup()) << ", r " << r;
      RecordProperty("DRRerror_q" + std::to_string(quality) + "_" + kRooms[c.room].name + "_r" + std::to_string(r),
                     std::to_string(measuredDb - expectedDb) + " dB");
    }
  }
}

// ---- First-order variant: the specular share ------------------------------------------------------------

// Each wall returns (1 - α)(1 - s) of the energy it receives specularly. Before the room's late field
// starts (three quarters of a mean free path after the direct sound at the earliest), the ears hear the
// direct sound and the specular reflections only, and a room whose walls scatter everything hears the
// direct sound alone: the difference of the two is the specular reflections. Its energy, against that of
// the same box with specular walls (s = 0) and with the walls absorbing α, follows (1 - α)(1 - s).
TEST(RoomLateField, FirstOrderSpecularReflectionsCarryTheSpecularShareOfTheEnergy) {
  constexpr float kAbsorptions[] = {0.2f, 0.5f};
  constexpr float kScatterings[] = {0.0f, 0.1f, 0.5f, 1.0f};
  // The floor 0.6 m below the listener and the source 1 m ahead: the floor's reflection comes 1.6 ms
  // after the direct sound, well before the late field.
  const RoomCase room = {"10x4x8", {{-5.0f, -0.6f, -4.0f}, {5.0f, 3.4f, 4.0f}}, {0.5f, 0.0f, -1.0f}};
  Rooms rooms;
  for (float a : kAbsorptions) {
    for (float s : kScatterings) rooms.Add(MakeSetup(kFirstOrderLateQuality, room, a, s, 1.0f));
  }
  rooms.Settle();
  const auto window = static_cast<std::size_t>(0.75 * room.box.MeanFreePath() / kSpeedOfSound * kRate);
  std::vector<StereoResponse> responses;
  for (std::size_t i = 0; i < rooms.Size(); ++i) responses.push_back(rooms[i].ImpulseResponse(0.05));
  const auto specularEnergy = [&](std::size_t a, std::size_t s) {
    const StereoResponse& with = responses[a * std::size(kScatterings) + s];
    const StereoResponse& directOnly = responses[a * std::size(kScatterings) + std::size(kScatterings) - 1];
    StereoResponse difference = with;
    for (std::size_t i = 0; i < window; ++i) {
      difference.left[i] -= directOnly.left[i];
      difference.right[i] -= directOnly.right[i];
    }
    return EarsEnergy(difference, window);
  };
  const double reference = specularEnergy(0, 0) / (1.0 - kAbsorptions[0]);
  ASSERT_GT(reference, 0.0);
  for (std::size_t a = 0; a < std::size(kAbsorptions); ++a) {
    for (std::size_t s = 0; s + 1 < std::size(kScatterings); ++s) {
      const double expected = (1.0 - kAbsorptions[a]) * (1.0 - kScatterings[s]);
      const double errorDb = 10.0 * std::log10(specularEnergy(a, s) / reference / expected);
      EXPECT_NEAR(errorDb, 0.0, kSpecularToleranceDb) << "absorption " << kAbsorptions[a] << ", scattering "
                                                      << kScatterings[s];
      RecordProperty("specularError_a" + std::to_string(kAbsorptions[a]) + "_s" + std::to_string(kScatterings[s]),
                     std::to_string(errorDb) + " dB");
    }
  }
}

}  // namespace
}  // namespace vantor
