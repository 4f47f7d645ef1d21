// Geometry descriptions of the simulation specification JSON to shapes.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/math.h"

namespace kalvorn {

// Builds the shape that `entry` describes, placed as a child of `parent`
// (the frame in which the entry's coordinates are given). An unsupported or
// malformed entry (a missing key, a value of another kind, a singular
// transform, an invalid normal axis) writes "Error: unsupported or malformed
// geometry type '<type>'." to standard error and gives null; so does a clip
// operation or group with such a member, after the member's message. A 2-D
// material whose normal axis is missing or tilted by the parent is the
// internal error.
std::shared_ptr<Geometry> parse_geometry(const nlohmann::json& entry, const TransformPair& parent);

}  // namespace kalvorn
