#include "acoustics/shoebox_room_properties.h"

namespace vantor {
namespace {

// Absorption 1 in every band, fully scattering, nothing transmitted.
Material FullyAbsorbingWall() { return Material(1.0f, 1.0f, 0.0f); }

}  // namespace

// Each wall is built afresh, so each seeds its own generator.
ShoeboxRoomProperties::ShoeboxRoomProperties()
    : walls{FullyAbsorbingWall(), FullyAbsorbingWall(), FullyAbsorbingWall(),
            FullyAbsorbingWall(), FullyAbsorbingWall(), FullyAbsorbingWall()} {}

}  // namespace vantor
