// Shows what the environmental-acoustics room model makes of a scene: loads a Wavefront OBJ file, gives
// every mesh (OBJ object or group) a material, places a listener and sources, runs the room model until
// its fit has settled and prints the fitted room, its reverberation times, each source's direct path
// and paths, and what in the scene makes the room dry. Writes a plan and an elevation as SVG.
//
// Usage: scene_survey SCENE.obj [--listener X,Y,Z] [--source X,Y,Z]... [--material PATTERN=MATERIAL]...
//                     [--scale S] [--quality 0-9] [--svg FILE] [--report FILE]
//   SCENE: Wavefront OBJ; other formats (glTF, FBX, PLY, ...) when built with assimp. --scale multiplies
//   the scene's coordinates into metres (0.01 for centimetres).
//   MATERIAL: a preset by name or number 0 to 28, optionally with scattering and transmission (plaster, 8,
//   plaster,0.8 or plaster,0.8,0.05), or six values a1k,a2k,a4k,a8k,scattering,transmission. PATTERN matches
//   mesh names, * and ? as wildcards; the last matching --material wins; other meshes are plaster.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acoustics/air_absorption.h"
#include "acoustics/ray_tracer.h"
#include "acoustics/scene.h"
#include "acoustics/vantor_context_low_complexity.h"
#include "engine/material_preset.h"
#include "engine/mesh_config.h"
#include "engine/ray.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "examples/scene_survey/obj_scene.h"
#include "examples/scene_survey/svg_picture.h"
#include "reverb/spatial_path_response.h"

namespace scene_survey {
namespace {

using vantor::MeshConfig;
using vantor::ShoeboxRoomProperties;
using vantor::SpatialPathResponse;
using vantor::VantorContextLowComplexity;

// Used when no --quality is given; together with kFrames and kSampleRate it determines the
// rendering configuration the Session builds.
constexpr int kDefaultQuality = 5;
constexpr int kMaxQuality = 9;
constexpr const char* kDefaultMaterial = "plaster";
constexpr std::uint64_t kFrames = 512;
constexpr std::uint64_t kSampleRate = 48000;
constexpr float kSpeedOfSound = 343.0f;
constexpr double kMillisecondsPerSecond = 1000.0;
// The worker runs a pass at most every 20 ms; updates come faster, so it never waits long for a request.
constexpr auto kUpdatePeriod = std::chrono::milliseconds(5);
// Serves twice: RunRoomModel derives its time limit from it, and ReportRoom the shortest time in
// which the settling passes could have run.
constexpr double kWorkerPassMs = 20.0;
// Passes beyond the fit's history, so that the last box averages passes of this scene only.
constexpr std::uint64_t kPassesBeyondHistory = 10;
// Give up waiting for passes after this many times the time they should take.
constexpr double kPassTimeAllowance = 5.0;
// A fit has settled once every later box stays this close to the last one (fraction of its size).
constexpr float kSettledTolerance = 0.01f;
// Rays of the survey's own census from the listener, and how many of them the picture shows.
constexpr int kCensusRays = 4000;
// CastCensus keeps every 25th ray (4000 / 160), so the picture's rays are spread over the whole
// sphere like the census itself.
constexpr int kPictureRays = 160;
// How far an escaping ray is drawn, as a share of the scene's size.
constexpr float kEscapedRayLength = 0.6f;
// Warnings: a mesh facing away when most of the listener's rays that reach it meet its back; an open
// room when more than this share of the rays escapes; a dry room when its longest reverberation time
// is below this.
constexpr float kFacingAwayShare = 0.5f;
// With fewer hits than this a mesh gets no facing-away warning, since one or two rays say little
// about how it is turned.
constexpr int kFacingAwayMinRays = 4;
constexpr float kEscapeShare = 0.02f;
// Share of back-face hits, over all meshes together, above which ReportRays warns; beyond one half
// a stronger warning takes its place.
constexpr float kBackFaceShare = 0.1f;
constexpr float kDryReverbSeconds = 0.05f;
constexpr float kGoldenAngle = 2.3999632f;
// The direct-path listing: how far past a surface the next search starts (as the engine's trace does),
// and how many surfaces it lists at most.
constexpr float kCrossingStep = 0.001f;
constexpr int kMaxListedCrossings = 8;

constexpr int kWallCount = ShoeboxRoomProperties::kWallCount;
// Indexed by wall number, both for the fitted room's walls and for the wall number PathName takes
// out of a path id, so the order has to stay that of the engine's walls.
const char* const kWallNames[kWallCount] = {"+x (left)",  "-x (right)", "+y (ceiling)",
                                            "-y (floor)", "+z (front)", "-z (back)"};

// One --material argument, split but not yet checked: the text is parsed only when a mesh matches
// the pattern, so a mistake in a rule that matches no mesh goes unreported.
struct MaterialRule {
  std::string pattern;
  std::string text;
};

// The command line as parsed. Only scenePath is required; an empty svgPath or reportPath means
// that output is not written, and with no sources the survey still reports the room and the rays.
struct Options {
  std::string scenePath;
  Point3 listener{0.0f, 0.0f, 0.0f};
  std::vector<Point3> sources;
  std::vector<MaterialRule> materials;
  int quality = kDefaultQuality;
  float scale = 1.0f;
  std::string svgPath;
  std::string reportPath;
};

void PrintUsage() {
  std::fprintf(stderr,
               "usage: scene_survey SCENE.obj [--listener X,Y,Z] [--source X,Y,Z]... [--material PATTERN=MATERIAL]...\n"
               "                    [--scale S] [--quality 0-9] [--svg FILE] [--report FILE]\n"
               "  MATERIAL: PRESET[,SCATTERING[,TRANSMISSION]] with PRESET a name (plaster) or 0 to 28,\n"
               "        or A1K,A2K,A4K,A8K,SCATTERING,TRANSMISSION\n"
               "  presets:");
  // Takes the names from the engine's own table, eight to a line, so the help follows the presets
  // that are really there.
  for (vantor::MaterialType type = 0; type < vantor::kMaterialPresetCount; ++type) {
    std::fprintf(stderr, "%s %d %s", type % 8 == 0 ? "\n   " : ",", type, vantor::FindMaterialPreset(type)->name);
  }
  std::fprintf(stderr,
               "\n"
               "  PATTERN: mesh (OBJ object or group) names, * and ? as wildcards; the last match wins\n");
}

// All or nothing: one item that is empty, not wholly a number or not finite empties the whole
// result, so "1,x,3" gives no values rather than two. Callers therefore need only check the count.
std::vector<float> ParseNumbers(const std::string& text) {
  std::vector<float> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    char* end = nullptr;
    const float value = std::strtof(item.c_str(), &end);
    if (item.empty() || *end != '\0' || !std::isfinite(value)) return {};
    values.push_back(value);
  }
  return values;
}

// Leaves out untouched unless the text holds exactly three numbers, which is also what keeps the
// copy within the point.
bool ParsePoint(const std::string& text, Point3& out) {
  const std::vector<float> values = ParseNumbers(text);
  if (values.size() != 3) return false;
  std::copy(values.begin(), values.end(), out.begin());
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given as the last word has no value; it then matches none of the branches below
    // and ends in the final refusal.
    const bool hasValue = i + 1 < argc;
    if (arg == "--listener" && hasValue) {
      // The value is consumed here by advancing i, so a negative coordinate such as "-1,0,2" is
      // not taken for an option.
      if (!ParsePoint(argv[++i], options.listener)) return false;
    } else if (arg == "--source" && hasValue) {
      Point3 position;
      if (!ParsePoint(argv[++i], position)) return false;
      options.sources.push_back(position);
    } else if (arg == "--material" && hasValue) {
      const std::string rule = argv[++i];
      // Splits at the last equals sign, because a mesh name may contain one and a material text
      // does not: "a=b=plaster" gives the pattern "a=b". An empty pattern is refused.
      const std::size_t equals = rule.rfind('=');
      if (equals == std::string::npos || equals == 0) return false;
      options.materials.push_back({rule.substr(0, equals), rule.substr(equals + 1)});
    } else if (arg == "--quality" && hasValue) {
      options.quality = std::atoi(argv[++i]);
      if (options.quality < 0 || options.quality > kMaxQuality) return false;
    } else if (arg == "--scale" && hasValue) {
      const std::vector<float> values = ParseNumbers(argv[++i]);
      if (values.size() != 1 || !(values[0] > 0.0f)) return false;
      options.scale = values[0];
    } else if (arg == "--svg" && hasValue) {
      options.svgPath = argv[++i];
    } else if (arg == "--report" && hasValue) {
      // The first bare word is the scene; a second one finds scenePath filled and is refused, as
      // is an unknown option.
      options.reportPath = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && options.scenePath.empty()) {
      options.scenePath = arg;
    } else {
      return false;
    }
  }
  return !options.scenePath.empty();
}

// * matches any run of characters, ? any one.
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // A star either stands for nothing and the pattern moves on, or swallows one character and
  // stays. For "wall*" against "wall_2" it swallows "_" and "2", then both strings end together.
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name != '\0' && Matches(pattern, name + 1));
  // The test for the end of the name comes first, so ? needs a character to match and neither
  // pointer runs past its terminator.
  return *name != '\0' && (*pattern == '?' || *pattern == *name) && Matches(pattern + 1, name + 1);
}

// Fills the material fields of config from a material text; false for one that is neither form.
// A material text whose preset is named ("plaster,0.6") with the name replaced by the preset's number; any other
// text as it is.
std::string WithPresetNumber(const std::string& text) {
  // Without a comma the position is npos, and substr then takes the whole text as the name. Names
  // are compared exactly, case included.
  const std::size_t comma = text.find(',');
  const std::string first = text.substr(0, comma);
  for (vantor::MaterialType type = 0; type < vantor::kMaterialPresetCount; ++type) {
    if (first == vantor::FindMaterialPreset(type)->name) {
      return std::to_string(type) + (comma == std::string::npos ? "" : text.substr(comma));
    }
  }
  return text;
}

// The count of numbers decides the form: one to three are a preset with optional overrides, six
// are explicit values. Four, five or none are refused, and none is also what an unknown preset
// name yields, as ParseNumbers rejects it. Config is changed only on success.
bool ApplyMaterialText(const std::string& text, MeshConfig& config) {
  const std::vector<float> values = ParseNumbers(WithPresetNumber(text));
  if (values.size() >= 1 && values.size() <= 3) {
    // The number must be whole and within the table before it is cast and looked up, since the
    // preset is dereferenced without a further check.
    if (!(values[0] >= 0.0f && values[0] < static_cast<float>(vantor::kMaterialPresetCount)) ||
        values[0] != std::floor(values[0])) {
      return false;
    }
    const vantor::MaterialPreset* preset = vantor::FindMaterialPreset(static_cast<vantor::MaterialType>(values[0]));
    // The preset is written out as custom values rather than passed by number. An override can
    // then stand beside the preset's own absorption, and SubmitMeshes can print the very figures
    // it submits.
    config.materialType = vantor::kCustomMaterial;
    std::copy(preset->absorption, preset->absorption + 4, config.absorption);
    config.scattering = values.size() > 1 ? values[1] : preset->scattering;
    config.transmission = values.size() > 2 ? values[2] : preset->transmission;
    return true;
  }
  if (values.size() == 6) {
    config.materialType = vantor::kCustomMaterial;
    std::copy(values.begin(), values.begin() + 4, config.absorption);
    config.scattering = values[4];
    config.transmission = values[5];
    return true;
  }
  return false;
}

std::string DescribeMaterial(const float absorption[4], float scattering, float transmission) {
  char text[160];
  std::snprintf(text, sizeof text, "absorption %.3f %.3f %.3f %.3f, scattering %.3f, transmission %.3f", absorption[0],
                absorption[1], absorption[2], absorption[3], scattering, transmission);
  return text;
}

// Two decimals as printed, without a minus sign on a value that prints as 0.
float Printed(float value) { return std::round(value * 100.0f) / 100.0f + 0.0f; }

std::string Decibels(float energy) {
  // Written as a negated comparison so that NaN also lands here along with zero and negative
  // energy, before the logarithm. The text is six characters wide like the numbers, which keeps
  // the columns aligned.
  if (!(energy > 0.0f)) return "  -inf";
  char text[32];
  // Ten times the logarithm, because the input is energy and not amplitude: 0.5 prints as -3.0.
  std::snprintf(text, sizeof text, "%6.1f", 10.0 * std::log10(energy));
  return text;
}

// What the listener's rays meet: per mesh, how many reach its front and its back; how many escape.
struct RayCensus {
  // Both vectors are indexed like Session::meshes. A hit on a mesh id that the survey cannot map
  // adds to total only, so front, back and escaped need not add up to it.
  std::vector<int> front;
  std::vector<int> back;
  int escaped = 0;
  int total = 0;
  std::vector<PictureRay> pictureRays;
};

// Spreads count directions evenly over the sphere for i from 0 to count - 1. Heights lie in the
// middle of equal bands, which cut equal areas from a sphere, and each step turns by the golden
// angle so that no columns form. With count 4 the heights are 0.75, 0.25, -0.25 and -0.75.
Point3 SpiralDirection(int i, int count) {
  const float z = 1.0f - (2.0f * static_cast<float>(i) + 1.0f) / static_cast<float>(count);
  // Rounding could push the difference slightly below zero near the poles, and the root would then
  // be NaN.
  const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
  const float phi = kGoldenAngle * static_cast<float>(i);
  // The height goes into y, the vertical axis, so the spiral runs from straight up to straight
  // down.
  return {r * std::cos(phi), z, r * std::sin(phi)};
}

// The same rule as the room fit's: a hit counts when the ray meets the side of the triangle its normal
// faces (dot of ray and normal not above 0).
RayCensus CastCensus(VantorContextLowComplexity& context, const Point3& listener, const std::vector<int>& meshIndexById,
                     std::size_t meshCount, float sceneSize) {
  RayCensus census;
  census.front.assign(meshCount, 0);
  census.back.assign(meshCount, 0);
  vantor::RayTracer& rayTracer = *context.GetRayTracer();
  vantor::Scene& scene = *context.GetScene();
  const int pictureStride = std::max(1, kCensusRays / kPictureRays);
  for (int i = 0; i < kCensusRays; ++i) {
    const Point3 direction = SpiralDirection(i, kCensusRays);
    const vantor::Ray ray(listener.data(), direction.data(), std::numeric_limits<float>::infinity(), 1e-7f);
    vantor::RayHit hit;
    ++census.total;
    PictureRay picture{listener, listener, PictureRay::Kind::Escaped};
    if (!rayTracer.Intersect(ray, scene, hit)) {
      ++census.escaped;
      // An escaping ray has no end point, so it gets one at a fixed share of the scene's size,
      // long enough to be seen in the picture.
      for (int k = 0; k < 3; ++k) picture.to[k] = listener[k] + kEscapedRayLength * sceneSize * direction[k];
    } else {
      // The sign tells the side: a ray straight down onto a floor with normal (0, 1, 0) gives -1,
      // a front hit; the same floor met from below gives +1, a back hit.
      const float facing = direction[0] * hit.normal[0] + direction[1] * hit.normal[1] + direction[2] * hit.normal[2];
      const bool back = facing > 0.0f;
      // The engine's id is checked against the table's range and against -1, which marks ids no
      // submitted mesh received, before it is used as an index.
      const bool known = hit.meshId >= 0 && static_cast<std::size_t>(hit.meshId) < meshIndexById.size() &&
                         meshIndexById[static_cast<std::size_t>(hit.meshId)] >= 0;
      if (known) {
        const auto index = static_cast<std::size_t>(meshIndexById[static_cast<std::size_t>(hit.meshId)]);
        ++(back ? census.back : census.front)[index];
      }
      picture.kind = back ? PictureRay::Kind::Back : PictureRay::Kind::Front;
      std::copy(hit.point, hit.point + 3, picture.to.begin());
    }
    if (i % pictureStride == 0) census.pictureRays.push_back(picture);
  }
  return census;
}

// The surfaces on the straight line from a source to the listener, in order, with the side each is met
// from ("front" when the line runs against the triangle's normal).
struct Crossing {
  int meshIndex;
  bool front;
};

// Walks from surface to surface: each search starts just past the last hit and aims at the
// listener again. It ends at the listener, at the first free line or after kMaxListedCrossings
// surfaces, so a longer list is cut there.
std::vector<Crossing> CrossingsTowardsListener(VantorContextLowComplexity& context, const Point3& source,
                                               const Point3& listener, const std::vector<int>& meshIndexById) {
  std::vector<Crossing> crossings;
  Point3 origin = source;
  for (int step = 0; step < kMaxListedCrossings; ++step) {
    float d[3] = {listener[0] - origin[0], listener[1] - origin[1], listener[2] - origin[2]};
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Within one step of the listener nothing is left to search. The test also keeps the division
    // by length below away from zero.
    if (!(length > kCrossingStep)) break;
    const vantor::Ray ray(origin.data(), d, length, 1e-7f);
    vantor::RayHit hit;
    if (!context.GetRayTracer()->Intersect(ray, *context.GetScene(), hit)) break;
    const bool known = hit.meshId >= 0 && static_cast<std::size_t>(hit.meshId) < meshIndexById.size();
    // Only the sign of the dot product counts, so the direction need not have unit length here. An
    // unknown mesh is kept as -1, because its side still matters for the comparison in
    // ReportCrossings.
    crossings.push_back({known ? meshIndexById[static_cast<std::size_t>(hit.meshId)] : -1,
                         d[0] * hit.normal[0] + d[1] * hit.normal[1] + d[2] * hit.normal[2] < 0.0f});
    // Dividing by length makes the step exactly kCrossingStep along the line. Without it the next
    // search could meet the same surface again.
    for (int k = 0; k < 3; ++k) origin[k] = hit.point[k] + kCrossingStep * d[k] / length;
  }
  return crossings;
}

// The fitted box after one pass, with the time since RunRoomModel started; the sequence of these
// is what SettledPass examines.
struct BoxSnapshot {
  Point3 centre;
  Point3 dimensions;
  double elapsedMs;
};

bool WithinTolerance(const BoxSnapshot& a, const BoxSnapshot& b) {
  for (int i = 0; i < 3; ++i) {
    // The tolerance is a share of b's size on each axis, for the centre as well, so it does not
    // depend on where the room lies: on a 5 m side both may differ by 5 cm. The lower bound keeps
    // a flat box from demanding exact equality.
    const float size = std::max(b.dimensions[i], 1e-3f);
    if (std::abs(a.dimensions[i] - b.dimensions[i]) > kSettledTolerance * size) return false;
    if (std::abs(a.centre[i] - b.centre[i]) > kSettledTolerance * size) return false;
  }
  return true;
}

// Runs scene updates until the fit has averaged only passes of this scene; one snapshot per room taken.
std::vector<BoxSnapshot> RunRoomModel(VantorContextLowComplexity& context, std::uint64_t passes) {
  auto& integrator = *context.GetIntegrator();
  std::vector<BoxSnapshot> snapshots;
  const auto start = std::chrono::steady_clock::now();
  // One pass is added for the start. For 50 passes the limit is 5 x 20 ms x 51 = 5100 ms.
  const double allowanceMs = kPassTimeAllowance * kWorkerPassMs * static_cast<double>(passes + 1);
  std::uint64_t seen = 0;
  // UpdateScene has to be called repeatedly here, since the count of rooms taken is what ends the
  // loop and it is read again after each update.
  while (integrator.GetRoomsTaken() < passes) {
    context.UpdateScene();
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Most updates come between two passes and bring no new room. Comparing the count avoids
    // storing the same box again, which would make the fit look settled too early.
    if (integrator.GetRoomsTaken() != seen) {
      seen = integrator.GetRoomsTaken();
      const ShoeboxRoomProperties& room = integrator.GetRoomPropertiesSwapChain()->GetSlotAt(-1)[0];
      BoxSnapshot snapshot{};
      std::copy(room.centre, room.centre + 3, snapshot.centre.begin());
      std::copy(room.dimensions, room.dimensions + 3, snapshot.dimensions.begin());
      snapshot.elapsedMs = elapsedMs;
      snapshots.push_back(snapshot);
    }
    // Leaves with fewer snapshots than asked for; ReportRoom sees the shortage and adds a warning
    // instead of the survey failing.
    if (elapsedMs > allowanceMs) break;
    std::this_thread::sleep_for(kUpdatePeriod);
  }
  // Two more updates: the path sets then hold the final room and every clear source's direct path.
  context.UpdateScene();
  context.UpdateScene();
  return snapshots;
}

std::size_t SettledPass(const std::vector<BoxSnapshot>& snapshots) {
  // Walks back from the last box while boxes stay close to it, so one that came near early and
  // left again does not count. Heights 3.00, 2.00, 3.02, 3.00 stop at the 2.00 and give pass 3,
  // counted from 1. The list must not be empty for the result to name a pass.
  std::size_t settled = snapshots.size();
  while (settled > 0 && WithinTolerance(snapshots[settled - 1], snapshots.back())) --settled;
  return settled + 1;
}

std::string PathName(const SpatialPathResponse& path) {
  if (path.pathId == path.sourceId) return "direct";
  // Whole multiples of the step encode the wall, counted from 1: an id of three steps plus a
  // smaller remainder gives 3 - 1 = 2, the ceiling. An id below one step gives -1 and is named
  // plainly "path".
  const int wall = path.pathId / vantor::kWallPathIdStep - 1;
  return wall >= 0 && wall < kWallCount ? std::string("wall ") + kWallNames[wall] : "path";
}

void PrintPaths(std::ostream& out, const vantor::SpatialPathSet& set, std::int32_t sourceId) {
  const auto entry = set.find(sourceId);
  // A source without an entry prints nothing, which is normal for one that has no paths in this
  // set.
  if (entry == set.end()) return;
  for (const SpatialPathResponse& path : entry->second) {
    char line[200];
    // The delay follows from the distance at kSpeedOfSound: 3.43 m is 10 ms.
    std::snprintf(line, sizeof line, "    %-17s %7.2f m %7.2f ms  band energy dB %s %s %s %s  amplitude x%.3f\n",
                  PathName(path).c_str(), path.distance, path.distance / kSpeedOfSound * kMillisecondsPerSecond,
                  Decibels(path.bandGains[0]).c_str(), Decibels(path.bandGains[1]).c_str(),
                  Decibels(path.bandGains[2]).c_str(), Decibels(path.bandGains[3]).c_str(), path.attenuation);
    out << line;
  }
}

// The direct path is the one whose id equals the source's own. The pointer refers into the set, so
// it is good only as long as the set stays unchanged; null means there is no such record.
const SpatialPathResponse* FindDirectPath(const vantor::SpatialPathSet& set, std::int32_t sourceId) {
  const auto entry = set.find(sourceId);
  if (entry == set.end()) return nullptr;
  for (const SpatialPathResponse& path : entry->second) {
    if (path.pathId == sourceId) return &path;
  }
  return nullptr;
}

// Everything one survey builds and writes.
struct Session {
  // Held by reference, so the options must outlive the session; Run gets them from main, where
  // they do.
  const Options& options;
  std::vector<SceneMesh> meshes;
  vantor::RenderingConfigLowComplexity config;
  // Declared after config because it is constructed from config's address and members are
  // initialised in the order of declaration.
  VantorContextLowComplexity context;
  std::vector<int> meshIndexById;  // the engine's mesh id to the index in meshes
  // Runs parallel to options.sources: entry s is the engine's id for source s.
  std::vector<std::int32_t> sourceIds;
  // Collects the whole report, so that console and report file receive the same text at the end.
  std::ostringstream out;
  std::vector<std::string> warnings;
  PictureContent picture;

  Session(const Options& chosen, std::vector<SceneMesh> loaded)
      : options(chosen),
        meshes(std::move(loaded)),
        config(vantor::MakeRenderingConfigLowComplexity(chosen.quality, kFrames, kSampleRate)),
        context(&config) {}

  void Printf(const char* format, ...);
};

void Session::Printf(const char* format, ...) {
  // A formatted piece longer than 511 characters is cut, not overrun. Text without a bound, such
  // as the warnings, is streamed into out directly.
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  out << line;
}

bool SubmitMeshes(Session& session) {
  session.out << "Scene " << session.options.scenePath << ": " << session.meshes.size() << " meshes\n";
  for (std::size_t m = 0; m < session.meshes.size(); ++m) {
    const SceneMesh& mesh = session.meshes[m];
    MeshConfig meshConfig;
    std::string text = kDefaultMaterial;
    for (const MaterialRule& rule : session.options.materials) {
      // No break after a match: later rules overwrite earlier ones, which is how the last match
      // wins.
      if (Matches(rule.pattern.c_str(), mesh.name.c_str())) text = rule.text;
    }
    if (!ApplyMaterialText(text, meshConfig)) {
      std::fprintf(stderr, "scene_survey: material '%s' is neither a preset (0 to 28 or its name) nor six values\n",
                   text.c_str());
      return false;
    }
    int id = -1;
    const int result = session.context.SubmitMeshWithConfig(
        mesh.vertices.data(), static_cast<std::uint32_t>(mesh.vertices.size() / 3), mesh.indices.data(),
        static_cast<std::uint32_t>(mesh.TriangleCount()), &meshConfig, &id);
    // Both the result and the id are checked, because the id becomes a table index below. The hint
    // about capacity is added only when as many meshes as the scene can hold have already gone in.
    if (result != 0 || id < 0) {
      std::fprintf(stderr, "scene_survey: mesh '%s' was refused (%d)%s\n", mesh.name.c_str(), result,
                   m >= static_cast<std::size_t>(vantor::Aggregate::kCapacity)
                       ? ": a scene holds 10000 meshes at most, merge some"
                       : "");
      return false;
    }
    // The table grows as far as the id requires, and the gaps are filled with -1 so that lookups
    // can tell an id that belongs to no mesh.
    if (static_cast<std::size_t>(id) >= session.meshIndexById.size()) {
      session.meshIndexById.resize(static_cast<std::size_t>(id) + 1, -1);
    }
    session.meshIndexById[static_cast<std::size_t>(id)] = static_cast<int>(m);
    session.Printf("  %-20s %6zu triangles  material %s: %s\n", mesh.name.c_str(), mesh.TriangleCount(), text.c_str(),
                   DescribeMaterial(meshConfig.absorption, meshConfig.scattering, meshConfig.transmission).c_str());
    if (mesh.windingConflicts > 0) {
      session.warnings.push_back("mesh '" + mesh.name + "' mixes windings (" + std::to_string(mesh.windingConflicts) +
                                 " edges run the same way in two triangles): the room fit drops hits on the back of "
                                 "a triangle, and a direct path counts each wall it crosses by the side it meets, so "
                                 "a source behind flipped triangles can come through louder than its walls allow");
    }
    if (mesh.zeroAreaTriangles > 0) {
      session.warnings.push_back("mesh '" + mesh.name + "' has " + std::to_string(mesh.zeroAreaTriangles) +
                                 " zero-area triangles: no ray meets them, so they neither reflect nor block sound");
    }
  }
  // Called once, after all meshes are in and before any ray is cast or pass is run, so both work
  // on the complete scene.
  session.context.CommitScene();
  return true;
}

bool PlaceListenerAndSources(Session& session) {
  // Looking along +z with +y up puts +x on the left, which is what the labels in kWallNames say.
  const float front[3] = {0.0f, 0.0f, 1.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  session.context.SetListenerPose(session.options.listener.data(), front, up);
  for (const Point3& position : session.options.sources) {
    vantor::SourceConfig sourceConfig;
    std::copy(position.begin(), position.end(), sourceConfig.position);
    int id = -1;
    if (session.context.AddSource(&sourceConfig, &id, false) != 0) {
      std::fprintf(stderr, "scene_survey: a source was refused\n");
      return false;
    }
    // Pushed in the order of options.sources; ReportSources pairs ids and positions by index.
    session.sourceIds.push_back(id);
  }
  return true;
}

// Needs RunRoomModel to have run, as it reads the room and the reverberation times left by the
// last update. It also fills the picture's room and listener.
void ReportRoom(Session& session, const std::vector<BoxSnapshot>& snapshots, std::uint64_t passes) {
  auto& integrator = *session.context.GetIntegrator();
  const ShoeboxRoomProperties& room = integrator.GetRoomPropertiesSwapChain()->GetSlotAt(-1)[0];
  const float* reverbTimes = integrator.GetReverbTimes();
  const Point3& listener = session.options.listener;
  const auto history = static_cast<unsigned long long>(session.config.estimatorHistory);
  session.Printf("Listener at (%.2f, %.2f, %.2f) m; quality %d: %u rays per pass, fit over %llu passes\n", listener[0],
                 listener[1], listener[2], session.options.quality, session.config.raysPerPass, history);
  // The centre passes through Printed because a coordinate just below zero would otherwise show as
  // -0.00; dimensions have no such sign to lose.
  session.Printf("Fitted room: centre (%.2f, %.2f, %.2f) m, dimensions (%.2f, %.2f, %.2f) m\n", Printed(room.centre[0]),
                 Printed(room.centre[1]), Printed(room.centre[2]), room.dimensions[0], room.dimensions[1],
                 room.dimensions[2]);
  for (int wall = 0; wall < kWallCount; ++wall) {
    const vantor::Material::Bands absorption = room.walls[wall].GetAbsorption();
    session.Printf(
        "  wall %-13s %s\n", kWallNames[wall],
        DescribeMaterial(absorption.data(), room.walls[wall].GetScattering(), room.walls[wall].GetTransmission())
            .c_str());
  }
  session.Printf("Reverberation times: %.3f s (1 kHz), %.3f s (2 kHz), %.3f s (4 kHz), %.3f s (8 kHz)\n",
                 reverbTimes[0], reverbTimes[1], reverbTimes[2], reverbTimes[3]);
  if (snapshots.size() < passes) {
    session.warnings.push_back("the worker ran only " + std::to_string(snapshots.size()) +
                               " passes in the time allowed");
  }
  // With no pass at all there is no last box to compare with, and the index below would be out of
  // range.
  if (!snapshots.empty()) {
    const std::size_t settled = SettledPass(snapshots);
    // Gives two times: the one measured here and the least possible at the worker's pace, so 12
    // passes show as at least 240 ms.
    session.Printf(
        "Settling: within %.0f %% of the final box after %zu passes (%.0f ms here; at least %.0f ms at one "
        "pass per %.0f ms); the fit averages the last %llu passes\n",
        kSettledTolerance * 100.0f, settled, snapshots[settled - 1].elapsedMs,
        static_cast<double>(settled) * kWorkerPassMs, kWorkerPassMs, history);
  }
  // The longest of the four bands decides, so the warning appears only when every band is below
  // the limit.
  const float longest = *std::max_element(reverbTimes, reverbTimes + 4);
  if (longest < kDryReverbSeconds) {
    session.warnings.push_back("the fitted room renders dry (no band rings longer than " +
                               std::to_string(static_cast<int>(kDryReverbSeconds * kMillisecondsPerSecond)) +
                               " ms): only what the walls scatter feeds the late reverb, so walls of scattering 0, "
                               "walls that absorb everything or walls no ray reached leave it silent");
  }
  // The picture refers to the session's meshes instead of copying them, so they must stay in place
  // until WritePicture has run.
  session.picture.meshes = &session.meshes;
  std::copy(room.centre, room.centre + 3, session.picture.roomCentre.begin());
  std::copy(room.dimensions, room.dimensions + 3, session.picture.roomDimensions.begin());
  session.picture.listener = listener;
}

void ReportCrossings(Session& session, std::int32_t id, const Point3& position) {
  const std::vector<Crossing> crossings =
      CrossingsTowardsListener(session.context, position, session.options.listener, session.meshIndexById);
  // Nothing is printed for a free line, which leaves the source's entry shorter rather than adding
  // an empty list.
  if (crossings.empty()) return;
  session.out << "    in the way:";
  bool sidesAgree = true;
  for (std::size_t c = 0; c < crossings.size(); ++c) {
    const int index = crossings[c].meshIndex;
    const std::string name = index >= 0 ? session.meshes[static_cast<std::size_t>(index)].name : "a removed mesh";
    session.out << (c == 0 ? " " : ", ") << name << (crossings[c].front ? " (front)" : " (back)");
    // Through closed, evenly wound walls the sides alternate: front going in, back coming out. Two
    // equal sides in a row mean that one of the two surfaces is wound the other way or that a
    // volume is not closed.
    if (c > 0 && crossings[c].front == crossings[c - 1].front) sidesAgree = false;
  }
  session.out << "\n";
  if (!sidesAgree) {
    session.warnings.push_back("the direct path of source " + std::to_string(id) +
                               " meets two faces from the same side in a row: windings disagree along it, and a "
                               "direct path weakens only where it passes from open space into a volume, so walls "
                               "beyond may let it through at full strength");
  }
}

void ReportSources(Session& session) {
  auto& integrator = *session.context.GetIntegrator();
  // The path sets as the audio thread would take them (there is none here).
  vantor::SpatialPathSwapChain& pathChain = *integrator.GetPathSwapChain();
  // The newest set must be acquired before the slot is read; the reference taken below is then
  // used for all sources.
  pathChain.AcquireNewest();
  const vantor::SpatialPathSet& paths = pathChain.GetSlotAt(-1)[0];
  const vantor::SpatialPathSet* reflections = nullptr;
  // The engine may have no separate chain for reflections; then the pointer stays null and only
  // the first set is printed.
  if (auto chain = integrator.GetReflectionPathSwapChain()) {
    chain->AcquireNewest();
    reflections = &chain->GetSlotAt(-1)[0];
  }
  for (std::size_t s = 0; s < session.sourceIds.size(); ++s) {
    const std::int32_t id = session.sourceIds[s];
    const Point3& position = session.options.sources[s];
    const bool clear = integrator.WasDirectPathClear(id);
    session.Printf("Source %d at (%.2f, %.2f, %.2f) m: direct path ", id, position[0], position[1], position[2]);
    const SpatialPathResponse* direct = FindDirectPath(paths, id);
    // Three outcomes: blocked, clear with a record whose energy can be split, and clear without a
    // record.
    if (!clear) {
      session.out << "blocked (a wall without transmission, a gain below 1e-6, or five surfaces in the way)\n";
    } else if (direct != nullptr) {
      float air[4] = {1.0f, 1.0f, 1.0f, 1.0f};
      // Applied to bands of 1, the call leaves the air's share alone. Dividing it out isolates the
      // walls: a first band of 0.45 with an air factor of 0.9 gives 0.5, printed as -3.0 dB. Only
      // the first band is shown.
      vantor::ApplyAirAbsorption(air, direct->distance);
      const float throughWalls = direct->bandGains[0] / air[0];
      session.Printf("clear, energy through the walls x%.4f (%s dB)\n", throughWalls, Decibels(throughWalls).c_str());
    } else {
      session.out << "clear, but no direct record (too far away)\n";
    }
    ReportCrossings(session, id, position);
    PrintPaths(session.out, paths, id);
    if (reflections != nullptr) PrintPaths(session.out, *reflections, id);
    session.picture.sources.push_back(
        {position, clear, "source " + std::to_string(id) + (clear ? " (clear)" : " (blocked)")});
  }
}

void ReportRays(Session& session) {
  float sceneSize = 1.0f;
  for (const SceneMesh& mesh : session.meshes) {
    // Twice the largest coordinate, at least 1, as a rough extent: a scene from -4 to 4 gives 8,
    // and an escaping ray is then drawn 4.8 long.
    for (float v : mesh.vertices) sceneSize = std::max(sceneSize, std::abs(v) * 2.0f);
  }
  RayCensus census =
      CastCensus(session.context, session.options.listener, session.meshIndexById, session.meshes.size(), sceneSize);
  session.picture.rays = std::move(census.pictureRays);
  int backTotal = 0;
  int hitTotal = 0;
  for (std::size_t m = 0; m < session.meshes.size(); ++m) {
    const int reached = census.front[m] + census.back[m];
    backTotal += census.back[m];
    hitTotal += reached;
    // More than half must be backs: of 4 rays that reach the mesh, 3 trigger the warning and 2 do
    // not.
    if (reached >= kFacingAwayMinRays && census.back[m] > kFacingAwayShare * static_cast<float>(reached)) {
      session.warnings.push_back("mesh '" + session.meshes[m].name + "' faces away from the listener: " +
                                 std::to_string(census.back[m]) + " of the " + std::to_string(reached) +
                                 " rays that reach it meet the back of its triangles, and the room fit drops every "
                                 "such hit (a triangle's front is the side from which its vertices run "
                                 "counter-clockwise)");
    }
  }
  session.Printf("Rays from the listener (%d): %d meet a front face, %d a back face, %d escape the scene\n",
                 census.total, hitTotal - backTotal, backTotal, census.escaped);
  // With 4000 rays the limit is 80, so the 81st escaping ray brings the warning.
  if (census.escaped > kEscapeShare * static_cast<float>(census.total)) {
    session.warnings.push_back(std::to_string(census.escaped * 100 / census.total) +
                               " % of the rays from the listener escape the scene (an open room): each counts as a "
                               "hit that absorbs everything, so the wall they leave through absorbs most of what "
                               "reaches it (and stands 1 m from the fit's centre when nothing else reaches it)");
  }
  // This warning and the next exclude each other. Of 200 hits, 21 to 100 on backs give this one
  // and 101 or more the stronger one; testing hitTotal first also protects the division.
  if (hitTotal > 0 && backTotal > kBackFaceShare * static_cast<float>(hitTotal) && backTotal * 2 <= hitTotal) {
    session.warnings.push_back(std::to_string(backTotal * 100 / hitTotal) +
                               " % of the rays from the listener meet the back of a triangle: the room fit drops "
                               "those hits, so the walls they reach take the size and material of their "
                               "neighbours' hits");
  }
  if (hitTotal > 0 && backTotal * 2 > hitTotal) {
    session.warnings.push_back(
        "!!! MOST SURFACES AROUND THE LISTENER FACE AWAY FROM IT. The room model counts a surface only from its "
        "front: hits on the back of a triangle are dropped by rule, so the fitted room is made of the few front "
        "faces that remain (with none, a 2 m box at the origin whose walls absorb everything) and the scene "
        "renders dry. Flip the winding (or the normals) of the listed meshes so that they face into the room !!!");
  }
  // A total over all meshes for the report, besides the warning SubmitMeshes gives for each mesh;
  // it is left out when zero.
  std::size_t zeroArea = 0;
  for (const SceneMesh& mesh : session.meshes) zeroArea += mesh.zeroAreaTriangles;
  if (zeroArea > 0) session.Printf("Zero-area triangles: %zu\n", zeroArea);
}

// Has to run last, since it closes the report with the warnings the earlier steps collected. The
// console gets the text first, so it is seen even when a file cannot be written.
bool WriteOutputs(Session& session) {
  session.out << (session.warnings.empty() ? "No warnings\n" : "Warnings:\n");
  for (const std::string& warning : session.warnings) session.out << "  WARNING: " << warning << "\n";
  std::cout << session.out.str();
  const Options& options = session.options;
  for (const std::string& path : {options.reportPath, options.svgPath}) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A failure to create the folder is ignored here because opening the file in it then fails and
    // is reported below.
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  }
  if (!options.reportPath.empty()) {
    std::ofstream report(options.reportPath, std::ios::binary);
    report << session.out.str();
    // A stream that could not be opened stays failed through the write, so this one check covers a
    // bad path too.
    if (!report) {
      std::fprintf(stderr, "scene_survey: cannot write %s\n", options.reportPath.c_str());
      return false;
    }
  }
  if (!options.svgPath.empty()) {
    if (!WritePicture(options.svgPath, session.picture)) {
      std::fprintf(stderr, "scene_survey: cannot write %s\n", options.svgPath.c_str());
      return false;
    }
    // Goes to the console only, as the report file is already written.
    std::cout << "Picture: " << options.svgPath << "\n";
  }
  return true;
}

// Carries one survey from loading to output and returns the exit code. The order matters: the
// context is initialised before meshes go in, the room model runs only once scene, listener and
// sources are in place, and the reports read what it left behind.
int Run(const Options& options) {
  std::vector<SceneMesh> meshes;
  std::string error;
  if (!LoadScene(options.scenePath, meshes, error)) {
    std::fprintf(stderr, "scene_survey: %s\n", error.c_str());
    return 1;
  }
  for (SceneMesh& mesh : meshes) {
    // Only the scene is scaled; listener and sources are taken as metres already, so they refer to
    // the scaled scene.
    for (float& coordinate : mesh.vertices) coordinate *= options.scale;
  }
  Session session(options, std::move(meshes));
  if (session.context.Initialize() != 0) {
    std::fprintf(stderr, "scene_survey: the environmental-acoustics context did not initialise\n");
    return 1;
  }
  if (!SubmitMeshes(session) || !PlaceListenerAndSources(session)) return 1;
  // The fit averages the last estimatorHistory passes; with a history of 40, for example, 50
  // passes are run.
  const std::uint64_t passes = session.config.estimatorHistory + kPassesBeyondHistory;
  const std::vector<BoxSnapshot> snapshots = RunRoomModel(session.context, passes);
  ReportRoom(session, snapshots, passes);
  ReportSources(session);
  ReportRays(session);
  return WriteOutputs(session) ? 0 : 1;
}

}  // namespace
}  // namespace scene_survey

int main(int argc, char** argv) {
  scene_survey::Options options;
  // Exit code 2 marks a command line that could not be used, as opposed to 1 for a survey that
  // failed on the way.
  if (!scene_survey::ParseOptions(argc, argv, options)) {
    scene_survey::PrintUsage();
    return 2;
  }
  return scene_survey::Run(options);
}
