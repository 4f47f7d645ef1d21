// Mathematical constants of the extension's kernels. The extension builds
// apart from kalvorn and includes none of its headers, so it keeps its own.
#pragma once

namespace extras {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 2.0 * kPi;  // exact: 6.283185307179586

}  // namespace extras
