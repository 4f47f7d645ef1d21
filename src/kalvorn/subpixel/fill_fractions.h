// Closed-form inside shares of a segment, triangle or tetrahedron whose
// vertices each carry a local plane (signed distance and normal of the
// nearest material surface), and the length of a conductor surface cut across
// a face triangle. A vertex is inside when its signed distance is <= 0; only
// the planes of inside vertices place a cut.
#pragma once

#include "kalvorn/scene/math.h"

namespace kalvorn {

// One point of a stencil.
struct StencilSample {
  Vec3 point;                    // global frame, micrometres
  Vec3 normal;                   // unit surface normal, or zero when none was computed
  double signed_distance = 1.0;  // along normal, negative inside; 1 when not computed
  bool in_conductor = false;     // only the conformal-metal pass sets it
};

// (Q - P) . ((R - P) x (S - P)): six times the signed volume of PQRS.
double tetra_det(const Vec3& p, const Vec3& q, const Vec3& r, const Vec3& s);

// The fraction of edge X->Y, measured from X, on X's side of X's plane.
// cut_parameter divides by n_X . (Y - X), cut_ratio by n_X . (X - Y); they
// differ only when that product is exactly zero. Both clamp to [0, 1] and
// let a NaN through.
double cut_parameter(const StencilSample& x, const StencilSample& y);
double cut_ratio(const StencilSample& x, const StencilSample& y);

// Volume of the wedge with end triangles P0 P1 P2 and P3 P4 P5 and side
// edges P0P3, P1P4, P2P5.
double wedge_volume(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& p4,
                    const Vec3& p5);

double segment_fill_fraction(const StencilSample& a, const StencilSample& b);
double triangle_fill_fraction(const StencilSample& a, const StencilSample& b, const StencilSample& c);
// A degenerate tetrahedron with two inside vertices gives a non-finite
// share, which the callers treat as an internal error.
double tetrahedron_fill_fraction(const StencilSample& a, const StencilSample& b, const StencilSample& c,
                                 const StencilSample& d);

// Length of the cut that the conductor surface makes across triangle ABC
// (vertices flagged in_conductor lie in the conductor). Always writes the
// triangle's area; writes the obliquity |(t x n)[axis]| only when the
// triangle has both flagged and unflagged vertices.
double conformal_cut_length(const StencilSample& a, const StencilSample& b, const StencilSample& c, int axis,
                            double& area, double& obliquity);

}  // namespace kalvorn
