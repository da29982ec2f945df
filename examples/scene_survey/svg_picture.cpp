/*
 * Draws a scene as one SVG page holding two orthographic views side by side and a legend below
 * them. WritePicture measures the extent of the content first, derives one scale from it for both
 * views, and then runs the same drawing routine once per View, so the views differ only in their
 * up axis and offsets. The markup is collected in memory and goes to the file in a single write at
 * the end. Nothing is kept between calls.
 */
#include "examples/scene_survey/svg_picture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace scene_survey {
namespace {

constexpr double kPanelSize = 520.0;  // pixels, the longer side of the scene's extent in a panel
constexpr double kMargin = 40.0;
constexpr double kLegendHeight = 70.0;
constexpr double kLegendWidth = 1200.0;
// More triangles than this are thinned out evenly: the picture stays a few megabytes at most.
constexpr std::size_t kMaxDrawnTriangles = 20000;

// One view: page x from −world x (the listener's left is the page's left), page y from the world axis
// that goes up the page.
struct View {
  int upAxis;  // 2 (z) for the plan, 1 (y) for the elevation
  double scale;
  double minU, maxV;  // world bounds: −x minimum, up-axis maximum
  double offsetX, offsetY;

  // The sign flip puts the largest world x at the left edge. With x from -2 to 3, minU is -3: x =
  // 3 lands on offsetX and x = -2 lands 5 * scale to its right.
  double X(const Point3& p) const { return offsetX + (-p[0] - minU) * scale; }
  // SVG y grows downwards, so the height is measured down from maxV.
  double Y(const Point3& p) const { return offsetY + (maxV - p[upAxis]) * scale; }
};

struct Bounds {
  // Starts inside out, so the first Add sets both corners. The high side needs lowest(), as min()
  // of a float is the smallest positive value and would hide negative coordinates.
  Point3 low{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  Point3 high{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
              std::numeric_limits<float>::lowest()};
  void Add(const Point3& p) {
    for (int i = 0; i < 3; ++i) {
      low[i] = std::min(low[i], p[i]);
      high[i] = std::max(high[i], p[i]);
    }
  }
};

// Covers mesh vertices, listener, sources and room, but not the ray ends: a long escaping ray
// can't shrink the scene, though it may run past its panel's frame. content.meshes must point to a
// vector, which may be empty; the listener alone already makes the bounds valid.
Bounds SceneBounds(const PictureContent& content) {
  Bounds bounds;
  for (const SceneMesh& mesh : *content.meshes) {
    for (std::size_t i = 0; i + 2 < mesh.vertices.size(); i += 3) {
      bounds.Add({mesh.vertices[i], mesh.vertices[i + 1], mesh.vertices[i + 2]});
    }
  }
  bounds.Add(content.listener);
  for (const PictureSource& source : content.sources) bounds.Add(source.position);
  // Two opposite corners are enough, because the room is an axis-aligned box.
  for (int corner = 0; corner < 2; ++corner) {
    Point3 p;
    for (int i = 0; i < 3; ++i) p[i] = content.roomCentre[i] + (corner ? 0.5f : -0.5f) * content.roomDimensions[i];
    bounds.Add(p);
  }
  return bounds;
}

// Shared by the rays and the legend, so the two can't drift apart.
std::string Colour(PictureRay::Kind kind) {
  switch (kind) {
    case PictureRay::Kind::Front:
      return "#2a9d3a";
    case PictureRay::Kind::Back:
      return "#d62828";
    case PictureRay::Kind::Escaped:
      return "#9a9a9a";
  }
  return "#000";
}

// Later elements paint over earlier ones, hence the order: triangles, rays, room, listener,
// sources. width and height size only the frame; nothing is clipped to it.
void DrawPanel(std::ostream& svg, const PictureContent& content, const View& view, const std::string& title,
               double width, double height) {
  svg << "<text x='" << view.offsetX << "' y='" << view.offsetY - 14 << "' font-size='15' font-weight='bold'>" << title
      << "</text>\n";
  svg << "<rect x='" << view.offsetX << "' y='" << view.offsetY << "' width='" << width << "' height='" << height
      << "' fill='none' stroke='#ddd'/>\n";
  std::size_t total = 0;
  for (const SceneMesh& mesh : *content.meshes) total += mesh.TriangleCount();
  // Division rounded up, so the limit holds: 20000 triangles give stride 1, 50000 give 3 and about
  // 16667 drawn.
  const std::size_t stride = std::max<std::size_t>(1, (total + kMaxDrawnTriangles - 1) / kMaxDrawnTriangles);
  svg << "<g fill='#555' fill-opacity='0.04' stroke='#777' stroke-width='0.6' stroke-opacity='0.7'>\n";
  // Runs on across the meshes; restarting it for each would always draw the first triangle of
  // every small mesh and could exceed the limit.
  std::size_t counter = 0;
  for (const SceneMesh& mesh : *content.meshes) {
    for (std::size_t t = 0; t < mesh.TriangleCount(); ++t) {
      if (counter++ % stride != 0) continue;
      svg << "<polygon points='";
      for (int corner = 0; corner < 3; ++corner) {
        // Three indices per triangle, each counting vertices of three floats, hence both factors
        // of 3. Indices must lie within the mesh's vertices.
        const float* v = &mesh.vertices[3 * mesh.indices[3 * t + static_cast<std::size_t>(corner)]];
        const Point3 p{v[0], v[1], v[2]};
        svg << view.X(p) << ',' << view.Y(p) << ' ';
      }
      svg << "'/>\n";
    }
  }
  svg << "</g>\n";
  for (const PictureRay& ray : content.rays) {
    svg << "<line x1='" << view.X(ray.from) << "' y1='" << view.Y(ray.from) << "' x2='" << view.X(ray.to) << "' y2='"
        << view.Y(ray.to) << "' stroke='" << Colour(ray.kind) << "' stroke-width='0.8' stroke-opacity='0.6'"
        << (ray.kind == PictureRay::Kind::Escaped ? " stroke-dasharray='4 3'" : "") << "/>\n";
  }
  Point3 low, high;
  for (int i = 0; i < 3; ++i) {
    low[i] = content.roomCentre[i] - 0.5f * content.roomDimensions[i];
    high[i] = content.roomCentre[i] + 0.5f * content.roomDimensions[i];
  }
  // Both page axes run against the world axes, so the low corner lands at the bottom right. The
  // minimum and the absolute differences give the rectangle a top left corner and sizes that
  // aren't negative.
  const double left = std::min(view.X(low), view.X(high));
  const double top = std::min(view.Y(low), view.Y(high));
  svg << "<rect x='" << left << "' y='" << top << "' width='" << std::abs(view.X(high) - view.X(low)) << "' height='"
      << std::abs(view.Y(high) - view.Y(low))
      << "' fill='#1d5fd6' fill-opacity='0.06' stroke='#1d5fd6' stroke-width='2.5'/>\n";
  svg << "<circle cx='" << view.X(content.listener) << "' cy='" << view.Y(content.listener)
      << "' r='6' fill='#111'/>\n<text x='" << view.X(content.listener) + 8 << "' y='" << view.Y(content.listener) - 8
      << "' font-size='13'>listener</text>\n";
  for (const PictureSource& source : content.sources) {
    svg << "<circle cx='" << view.X(source.position) << "' cy='" << view.Y(source.position) << "' r='6' fill='"
        << (source.clear ? "#2a9d3a" : "#d62828") << "' stroke='#111'/>\n<text x='" << view.X(source.position) + 8
        << "' y='" << view.Y(source.position) - 8 << "' font-size='13'>" << source.label << "</text>\n";
  }
}

}  // namespace

bool WritePicture(const std::string& path, const PictureContent& content) {
  const Bounds bounds = SceneBounds(content);
  // The floor keeps the scale finite when the content is flat or a single point.
  const double spanX = std::max(1e-3f, bounds.high[0] - bounds.low[0]);
  const double spanY = std::max(1e-3f, bounds.high[1] - bounds.low[1]);
  const double spanZ = std::max(1e-3f, bounds.high[2] - bounds.low[2]);
  // The longest of the three spans fills the panel. Spans of 8, 3 and 10 give scale 52: both
  // panels are 416 wide, the plan 520 high and the elevation 156.
  const double scale = kPanelSize / std::max({spanX, spanY, spanZ});
  const double width = spanX * scale;
  // The smallest −x belongs to the largest x, hence -high[0]. The extra 20 pixels leave space for
  // the title above the frame.
  View plan{2, scale, -bounds.high[0], bounds.high[2], kMargin, kMargin + 20.0};
  View elevation{1, scale, -bounds.high[0], bounds.high[1], 2.0 * kMargin + width, kMargin + 20.0};
  const double panelsHeight = std::max(spanZ, spanY) * scale;
  const double pageWidth = std::max(kLegendWidth, 3.0 * kMargin + 2.0 * width);
  const double pageHeight = plan.offsetY + panelsHeight + kMargin + kLegendHeight;

  std::ostringstream svg;
  // Five significant digits: 123.456 is written as 123.46, which keeps the coordinates short.
  svg.precision(5);
  svg << "<?xml version='1.0' encoding='UTF-8'?>\n<svg xmlns='http://www.w3.org/2000/svg' width='" << pageWidth
      << "' height='" << pageHeight << "' viewBox='0 0 " << pageWidth << ' ' << pageHeight
      << "' font-family='sans-serif'>\n<rect width='100%' height='100%' fill='white'/>\n";
  DrawPanel(svg, content, plan, "Plan (from above, front up the page, +x left)", width, spanZ * scale);
  DrawPanel(svg, content, elevation, "Elevation (from behind the listener, looking front)", width, spanY * scale);
  const double legendY = plan.offsetY + panelsHeight + kMargin;
  svg << "<g font-size='13'>\n"
      << "<rect x='" << kMargin << "' y='" << legendY - 11
      << "' width='22' height='12' fill='#1d5fd6' fill-opacity='0.1' "
      << "stroke='#1d5fd6' stroke-width='2'/><text x='" << kMargin + 30 << "' y='" << legendY
      << "'>fitted room</text>\n";
  const std::pair<PictureRay::Kind, const char*> kinds[] = {
      {PictureRay::Kind::Front, "ray to a surface the fit counts (its front)"},
      {PictureRay::Kind::Back, "ray to the back of a surface: the fit drops it"},
      {PictureRay::Kind::Escaped, "ray that escapes the scene"}};
  // Entries start at 180, 510 and 840, so the last still has room within kLegendWidth.
  double x = kMargin + 140.0;
  for (const auto& [kind, text] : kinds) {
    svg << "<line x1='" << x << "' y1='" << legendY - 5 << "' x2='" << x + 24 << "' y2='" << legendY - 5 << "' stroke='"
        << Colour(kind) << "' stroke-width='2'" << (kind == PictureRay::Kind::Escaped ? " stroke-dasharray='4 3'" : "")
        << "/><text x='" << x + 30 << "' y='" << legendY << "'>" << text << "</text>\n";
    x += 330.0;
  }
  svg << "<circle cx='" << kMargin + 6 << "' cy='" << legendY + 20 << "' r='6' fill='#2a9d3a' stroke='#111'/><text x='"
      << kMargin + 30 << "' y='" << legendY + 25 << "'>source with a clear direct path</text>\n"
      << "<circle cx='" << kMargin + 286 << "' cy='" << legendY + 20
      << "' r='6' fill='#d62828' stroke='#111'/><text x='" << kMargin + 310 << "' y='" << legendY + 25
      << "'>source whose direct path is blocked</text>\n</g>\n</svg>\n";

  // If the file can't be opened the stream is already in a failed state, the write does nothing
  // and the result is false.
  std::ofstream file(path, std::ios::binary);
  file << svg.str();
  return static_cast<bool>(file);
}

}  // namespace scene_survey
