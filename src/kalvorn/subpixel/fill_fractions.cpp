/*
 * Finds what share of a segment, triangle or tetrahedron lies inside a surface known only through
 * a plane at each vertex. Each edge that joins an inside and an outside vertex is cut by the plane
 * of its inside end, and the cut fractions are turned into a ratio of lengths, areas or volumes.
 * The number of inside vertices picks the formula: a corner piece, the whole minus a corner, or a
 * wedge. The conductor cut length uses the same edge cuts but sorts its vertices by their
 * conductor flags.
 */
#include "kalvorn/subpixel/fill_fractions.h"

#include <cmath>

namespace kalvorn {
namespace {

// A vertex exactly on the surface counts as inside.
inline bool is_inside(const StencilSample& s) { return s.signed_distance <= 0.0; }

// Clamps to [0, 1]; a NaN passes unchanged.
inline double clamp_unit(double t) {
  if (t < 0.0) return 0.0;
  if (t > 1.0) return 1.0;
  return t;
}

// A point on edge X->Y at parameter t.
inline Vec3 along(const Vec3& x, const Vec3& y, double t) { return x + t * (y - x); }

}  // namespace

// The unit corner tetrahedron gives 1, so a volume needs the factor 1/6. Swapping two points flips
// the sign.
double tetra_det(const Vec3& p, const Vec3& q, const Vec3& r, const Vec3& s) {
  return dot(q - p, cross(r - p, s - p));
}

double cut_parameter(const StencilSample& x, const StencilSample& y) {
  const Vec3 edge = y.point - x.point;
  const double den = dot(x.normal, edge);
  double t;
  // The product is zero when the edge runs parallel to the plane or the normal is zero. The
  // distance is then measured against the edge length instead.
  if (den != 0.0) {
    t = -x.signed_distance / den;
  } else {
    const double length = norm(edge);
    // Coincident points have no edge to divide by, so the answer is all or nothing by the sign of
    // the distance.
    if (!(length > 0.0)) return -x.signed_distance >= 0.0 ? 1.0 : 0.0;
    t = -x.signed_distance / length;
  }
  // The plane may cross the line beyond Y: a distance of -0.25 and a product of 0.1 give 2.5,
  // which becomes 1.
  return clamp_unit(t);
}

double cut_ratio(const StencilSample& x, const StencilSample& y) {
  const Vec3 edge = x.point - y.point;
  const double den = dot(x.normal, edge);
  double t;
  if (den != 0.0) {
    t = x.signed_distance / den;
  } else {
    const double length = norm(edge);
    if (!(length > 0.0)) return x.signed_distance >= 0.0 ? 1.0 : 0.0;
    // The sign is not flipped here, so an inside X at distance -0.25 on an edge of length 1 gives
    // 0, where cut_parameter gives 0.25.
    t = x.signed_distance / length;
  }
  return clamp_unit(t);
}

double wedge_volume(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& p4,
                    const Vec3& p5) {
  // The split of the side quadrilaterals follows the orientation of P2 P1 P4 P5.
  if (tetra_det(p2, p1, p4, p5) > 0.0) {
    return (tetra_det(p0, p1, p2, p3) + tetra_det(p1, p2, p3, p5) + tetra_det(p1, p3, p4, p5)) * (1.0 / 6.0);
  }
  // Three tetrahedra fill the wedge. For a right prism of height 1 over a unit right triangle each
  // determinant is 1, so the volume is 3/6 = 0.5.
  return (tetra_det(p0, p1, p2, p3) + tetra_det(p1, p2, p3, p4) + tetra_det(p2, p3, p4, p5)) * (1.0 / 6.0);
}

double segment_fill_fraction(const StencilSample& a, const StencilSample& b) {
  const bool in_a = is_inside(a), in_b = is_inside(b);
  double share;
  if (in_a == in_b) {
    share = in_a ? 1.0 : 0.0;
  } else {
    // The cut is measured from the inside end, so it is the inside share directly.
    share = in_a ? cut_parameter(a, b) : cut_parameter(b, a);
  }
  return clamp_unit(share);
}

double triangle_fill_fraction(const StencilSample& a, const StencilSample& b, const StencilSample& c) {
  const StencilSample* v[3] = {&a, &b, &c};
  int inside = 0;
  for (const StencilSample* s : v) inside += is_inside(*s) ? 1 : 0;
  double share;
  if (inside == 0) {
    share = 0.0;
  } else if (inside == 3) {
    share = 1.0;
  } else if (inside == 1) {
    // The corner triangle at the inside vertex.
    int x = 0;
    while (!is_inside(*v[x])) ++x;
    const StencilSample& y = *v[(x + 1) % 3];
    const StencilSample& z = *v[(x + 2) % 3];
    // A corner triangle's share of the area is the product of its two edge fractions: cuts at 0.5
    // and 0.5 give 0.25.
    share = cut_parameter(*v[x], y) * cut_parameter(*v[x], z);
  } else {
    // The whole triangle minus the outside corner.
    int y = 0;
    while (is_inside(*v[y])) ++y;
    const StencilSample& x1 = *v[(y + 1) % 3];
    const StencilSample& x2 = *v[(y + 2) % 3];
    // Both cuts start from inside vertices, so their complements are the outside corner's
    // fractions. Cuts at 0.6 and 0.5 give 1 - 0.4 x 0.5 = 0.8.
    share = 1.0 - (1.0 - cut_ratio(x1, *v[y])) * (1.0 - cut_ratio(x2, *v[y]));
  }
  return clamp_unit(share);
}

double tetrahedron_fill_fraction(const StencilSample& a, const StencilSample& b, const StencilSample& c,
                                 const StencilSample& d) {
  const StencilSample* v[4] = {&a, &b, &c, &d};
  int inside = 0;
  unsigned mask = 0;
  for (int k = 0; k < 4; ++k) {
    if (is_inside(*v[k])) {
      ++inside;
      mask |= 1u << k;
    }
  }
  double share;
  if (inside == 0) {
    share = 0.0;
  } else if (inside == 4) {
    share = 1.0;
  } else if (inside == 1) {
    int x = 0;
    while (!is_inside(*v[x])) ++x;
    share = 1.0;
    for (int k = 0; k < 4; ++k) {
      // In three dimensions the corner's share is the product of three fractions; three halves
      // give 0.125.
      if (k != x) share *= cut_parameter(*v[x], *v[k]);
    }
  } else if (inside == 3) {
    int y = 0;
    while (is_inside(*v[y])) ++y;
    share = 1.0;
    for (int k = 0; k < 4; ++k) {
      if (k != y) share *= 1.0 - cut_ratio(*v[k], *v[y]);
    }
    share = 1.0 - share;
  } else {
    // (X1, Y1, Y2, X2) is an even permutation of (A, B, C, D), so the wedge
    // has the orientation of the tetrahedron.
    int x1, y1, y2, x2;
    // The mask has exactly two bits set here, so the default case can only be 0xC.
    switch (mask) {
      case 0x3: x1 = 0, y1 = 2, y2 = 3, x2 = 1; break;  // A, B
      case 0x5: x1 = 0, y1 = 3, y2 = 1, x2 = 2; break;  // A, C
      case 0x6: x1 = 1, y1 = 0, y2 = 3, x2 = 2; break;  // B, C
      case 0x9: x1 = 0, y1 = 1, y2 = 2, x2 = 3; break;  // A, D
      case 0xA: x1 = 1, y1 = 2, y2 = 0, x2 = 3; break;  // B, D
      default: x1 = 2, y1 = 0, y2 = 1, x2 = 3; break;   // C, D
    }
    const StencilSample &X1 = *v[x1], &X2 = *v[x2], &Y1 = *v[y1], &Y2 = *v[y2];
    // The end triangles sit at X1 and X2, each made of that vertex and its two cut points towards
    // Y1 and Y2.
    const double volume = wedge_volume(X1.point, along(X1.point, Y1.point, cut_parameter(X1, Y1)),
                                       along(X1.point, Y2.point, cut_parameter(X1, Y2)), X2.point,
                                       along(X2.point, Y1.point, cut_parameter(X2, Y1)),
                                       along(X2.point, Y2.point, cut_parameter(X2, Y2)));
    // Both volumes carry the same orientation sign, so the ratio does not depend on the order of
    // the vertices.
    share = volume / (tetra_det(a.point, b.point, c.point, d.point) * (1.0 / 6.0));
  }
  return clamp_unit(share);
}

double conformal_cut_length(const StencilSample& a, const StencilSample& b, const StencilSample& c, int axis,
                            double& area, double& obliquity) {
  // Written before the early return, so the caller gets the area of uncut triangles too.
  area = norm(cross(a.point - b.point, a.point - c.point)) / 2.0;
  const StencilSample* v[3] = {&a, &b, &c};
  int flagged = 0;
  for (const StencilSample* s : v) flagged += s->in_conductor ? 1 : 0;
  if (flagged == 0 || flagged == 3) return 0.0;

  const Vec3 n = normalized(a.normal + b.normal + c.normal);
  // D is the lone vertex: the only flagged one, or the only unflagged one.
  const bool lone_flag = flagged == 1;
  int k = 0;
  while (v[k]->in_conductor != lone_flag) ++k;
  const StencilSample& D = *v[k];
  const StencilSample& P = *v[(k + 1) % 3];
  const StencilSample& Q = *v[(k + 2) % 3];
  double tp, tq;
  if (flagged == 1) {
    tp = cut_parameter(D, P);
    tq = cut_parameter(D, Q);
  } else {
    // With two flagged vertices the planes of P and Q place the cuts. These are measured from P
    // and Q, and the complement restates them from D: 0.3 becomes 0.7.
    tp = 1.0 - cut_ratio(P, D);
    tq = 1.0 - cut_ratio(Q, D);
  }
  // The vector between the two cut points; D's own position cancels out.
  const Vec3 cut = tp * (P.point - D.point) - tq * (Q.point - D.point);
  const double length = norm(cut);
  // The floor avoids a division by zero when both cut points coincide.
  const Vec3 t = cut / std::fmax(length, kNegligible);
  // Zero when the mean normal points along the axis; for the face's own axis it is 1 when that
  // normal lies in the face at right angles to the cut.
  obliquity = std::fabs(cross(t, n)[axis]);
  return length;
}

}  // namespace kalvorn
