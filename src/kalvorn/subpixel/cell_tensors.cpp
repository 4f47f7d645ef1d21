/*
 * Turns one cell's media analysis into permittivity and permeability tensors at one frequency.
 * evaluate_cell_tensors starts from the identity; if a FullyAnisotropic medium is present,
 * anisotropic_rows fills whole rows and marks them done. Rows left unmarked get a diagonal value
 * from scalar_permittivity, so the tensor path must run first. Permeability is diagonal and comes
 * from the magnetic components alone. Nothing is cached between calls, and a non-finite
 * permittivity or a near-singular tensor ends in internal_error.
 */
#include "kalvorn/subpixel/cell_tensors.h"

#include <cmath>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/math.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/cell_analysis.h"

namespace kalvorn {
namespace {

using Complex = std::complex<float>;

// The permittivity of a perfect electric conductor and the permeability of
// a perfect magnetic conductor.
const Complex kConductorValue(-1e8f, 0.0f);

ComplexTensor3 medium_tensor(const SimulationSpec& spec, std::uint16_t id, float frequency, int i, int j, int k) {
  // Ids that is_medium_id rejects have no entry in spec.media, so this test must precede the
  // lookup. They count as vacuum here, a conductor included, which is why anisotropic_rows sorts
  // out PEC before calling.
  if (!is_medium_id(id)) return ComplexTensor3::identity();
  ComplexTensor3 t;
  t.entries = spec.media[id]->permittivity_tensor(frequency, i, j, k);
  return t;
}

// The scalar permittivity of one electric component.
Complex scalar_permittivity(const ComponentAnalysis& component, const SimulationSpec& spec, float frequency, int c,
                            int i, int j, int k) {
  const std::uint16_t a = component.medium_a, b = component.medium_b;
  Complex eps_a(1.0f, 0.0f);
  if (a == MEDIUM_PEC) {
    eps_a = kConductorValue;
  } else if (is_medium_id(a)) {
    eps_a = spec.media[a]->permittivity(frequency, c, i, j, k);
  }
  const float F = component.fill_fraction;
  const float normal = component.normal[static_cast<std::size_t>(c)];
  const float n = normal * normal;
  const float e = component.edge_fraction;
  // A zero share skips the method choice, and eps_a then stands unmixed.
  const int method =
      F == 0.0f ? 0 : select_averaging_method(spec.media, spec.method_codes, frequency, n > 0.25f, c, i, j, k, a, b);

  Complex eps = eps_a;
  if (F > 0.0f && method != 0) {
    if (method == METHOD_PEC_CONFORMAL) {
      // The open part 1 - F carries the field: eps_a = 2.25 with F = 0.25 gives 3. F = 1 divides
      // by zero and is caught by the finite check below.
      eps = eps_a / (1.0f - F);
    } else {
      const Complex eps_b = is_medium_id(b) ? spec.media[b]->permittivity(frequency, c, i, j, k) : Complex(1.0f, 0.0f);
      const Complex linear = F * eps_b + (1.0f - F) * eps_a;
      switch (method) {
        case METHOD_VOLUMETRIC_AVERAGING:
          eps = linear;
          break;
        case METHOD_POLARIZED_AVERAGING:
          if (F == 1.0f) {
            eps = eps_b;
          } else if (n == 0.0f) {
            eps = linear;
          } else {
            // With eps_a = 1, eps_b = 4 and F = 0.25, linear is 1.75 and harmonic is 1 / 0.8125,
            // about 1.23. The squared normal n blends them: n = 1 takes harmonic alone, n = 0
            // linear alone.
            const Complex harmonic = 1.0f / (F / eps_b + (1.0f - F) / eps_a);
            eps = n * harmonic + (1.0f - n) * linear;
          }
          break;
        case METHOD_CONTOUR_PATH_AVERAGING:
          // For n = 0 this reduces to linear. For n = 1 it becomes the harmonic mean weighted by
          // the edge share e, and F drops out.
          eps = (((1.0f - n) * linear + n * eps_a) / eps_a) / ((1.0f - e * n) / eps_a + e * n / eps_b);
          break;
        default:
          internal_error();
      }
    }
  }
  // The conductor value is compared exactly and stays unscaled. Any other value shrinks, for
  // example from 2 to 1.8 for an edge factor of 0.1.
  if (eps != kConductorValue) eps *= 1.0f - component.edge_factor;
  if (!std::isfinite(eps.real()) || !std::isfinite(eps.imag())) internal_error();
  return eps;
}

// The permittivity rows of a cell with a FullyAnisotropic medium. Each row is
// taken from its own component's media; `done` marks the rows set here, the
// others are left to the scalar rule (a PEC component, a component next to a
// conformal PEC, and the single-medium components of other media).
void anisotropic_rows(const CellAnalysis& analysis, const SimulationSpec& spec, float frequency, int i, int j, int k,
                      ComplexTensor3& P, bool done[3]) {
  // True only if all three components hold the same medium_a, not PEC, and no second medium. The
  // full tensor then applies, off-diagonal entries included.
  bool single = true;
  for (int c = 0; c < 3; ++c) {
    const ComponentAnalysis& component = analysis.electric(c);
    single = single && component.medium_b == MEDIUM_EMPTY && component.medium_a != MEDIUM_PEC &&
             component.medium_a == analysis.electric(0).medium_a;
  }
  if (single) {
    P = medium_tensor(spec, analysis.electric(0).medium_a, frequency, i, j, k);
    done[0] = done[1] = done[2] = true;
    return;
  }
  for (int c = 0; c < 3; ++c) {
    const ComponentAnalysis& component = analysis.electric(c);
    if (component.medium_a == MEDIUM_PEC) continue;
    const ComplexTensor3 A = medium_tensor(spec, component.medium_a, frequency, i, j, k);
    const bool a_anisotropic = has_uniform_kind(spec.media, component.medium_a, MediumKind::FullyAnisotropic);
    ComplexTensor3 B = A;
    bool own = false;
    if (component.medium_b == MEDIUM_BACKGROUND) {
      B = ComplexTensor3::identity();
    } else if (component.medium_b == MEDIUM_PEC) {
      // The conformal rule of the scalar path.
      invert_complex_tensor(A);
      continue;
    } else if (component.medium_b != MEDIUM_EMPTY) {
      B = medium_tensor(spec, component.medium_b, frequency, i, j, k);
      own = true;
    }
    // The inverse is discarded; the call serves only for its determinant check, which ends the
    // process on a near-singular A. The row stays unmarked for the scalar rule.
    if (!own && !a_anisotropic) {
      invert_complex_tensor(A);
      continue;
    }
    done[c] = true;
    for (int column = 0; column < 3; ++column) P(c, column) = A(c, column);
    // Only the diagonal entry is averaged; the off-diagonal ones stay those of A. Both media weigh
    // one half whatever the fill fraction: for diagonal tensors with 1 and 4 on this axis the
    // entry is 1 / 0.625 = 1.6.
    if (component.medium_b != MEDIUM_EMPTY) {
      const ComplexTensor3 S =
          invert_complex_tensor((invert_complex_tensor(A) + invert_complex_tensor(B)).scaled(0.5f));
      P(c, c) = S(c, c);
    }
  }
}

// Uses medium_a, the share F, the surface weight and the edge factor. The lossy-metal case must
// come before the test for a negligible F, so that a closed face with a surface weight keeps its
// surface term instead of becoming a conductor. In the plain case F = 0.5 with an edge factor of
// 0.2 gives 0.625.
Complex permeability(const ComponentAnalysis& component, const SimulationSpec& spec, float frequency) {
  const std::uint16_t a = component.medium_a;
  const float F = component.fill_fraction;
  const float w = component.surface_weight;
  const float ef = component.edge_factor;
  if (a == MEDIUM_BACKGROUND) return Complex(1.0f, 0.0f);
  if (a == MEDIUM_PMC) return kConductorValue;
  if (has_uniform_kind(spec.media, a, MediumKind::LossyMetal) && w > 0.0f) {
    const Medium& metal = *spec.media[a];
    const Complex s = pole_sum(frequency, metal.surface_poles, metal.cell_index(0, 0, 0));
    return Complex(F / (1.0f - ef) + w * (metal.surface_constant + s.real()), w * s.imag());
  }
  if (F < kNegligibleF) return kConductorValue;
  return Complex(F / (1.0f - ef), 0.0f);
}

}  // namespace

ComplexTensor3 invert_complex_tensor(const ComplexTensor3& m) {
  // Cofactors C(r, c).
  ComplexTensor3 cof;
  for (int r = 0; r < 3; ++r) {
    const int r1 = (r + 1) % 3, r2 = (r + 2) % 3;
    for (int c = 0; c < 3; ++c) {
      const int c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      // The cyclic indexes already carry the cofactor's sign, so no alternating factor is needed:
      // (0, 1) gives m12 m20 - m10 m22.
      cof(r, c) = m(r1, c1) * m(r2, c2) - m(r1, c2) * m(r2, c1);
    }
  }
  const Complex det = m(0, 0) * cof(0, 0) + m(0, 1) * cof(0, 1) + m(0, 2) * cof(0, 2);
  if (std::hypot(det.real(), det.imag()) < kNegligibleF) internal_error();
  const Complex inverse_det = Complex(1.0f, 0.0f) / det;
  ComplexTensor3 inverse;
  for (int r = 0; r < 3; ++r) {
    // The swapped indexes transpose the cofactors, as the inverse requires.
    for (int c = 0; c < 3; ++c) inverse(r, c) = cof(c, r) * inverse_det;
  }
  return inverse;
}

bool has_fully_anisotropic_medium(const CellAnalysis& analysis, const SimulationSpec& spec) {
  for (int c = 0; c < 3; ++c) {
    const ComponentAnalysis& component = analysis.electric(c);
    for (const std::uint16_t id : {component.medium_a, component.medium_b}) {
      if (is_medium_id(id) && spec.media[id]->kind[static_cast<std::size_t>(c)] == MediumKind::FullyAnisotropic) {
        return true;
      }
    }
  }
  return false;
}

CellTensors evaluate_cell_tensors(const CellAnalysis& analysis, const SimulationSpec& spec, float frequency, int i,
                                  int j, int k, bool compute_mu) {
  ComplexTensor3 P = ComplexTensor3::identity();
  bool done[3] = {false, false, false};
  if (has_fully_anisotropic_medium(analysis, spec)) {
    anisotropic_rows(analysis, spec, frequency, i, j, k, P, done);
    // The scalar path's rule: a non-finite permittivity is no result.
    for (const Complex& entry : P.entries) {
      if (!std::isfinite(entry.real()) || !std::isfinite(entry.imag())) internal_error();
    }
  }
  for (int c = 0; c < 3; ++c) {
    // Off-diagonal entries of these rows remain zero from the identity.
    if (!done[c]) P(c, c) = scalar_permittivity(analysis.electric(c), spec, frequency, c, i, j, k);
  }

  CellTensors tensors = CellTensors::identity();
  for (std::size_t e = 0; e < 9; ++e) tensors.entries[e] = P.entries[e];
  if (compute_mu) {
    // The index 9 + 4c reaches 9, 13 and 17, the permeability diagonal. Without compute_mu these
    // entries stay 1.
    for (int c = 0; c < 3; ++c) tensors.entries[9 + 4 * c] = permeability(analysis.magnetic(c), spec, frequency);
  }
  return tensors;
}

}  // namespace kalvorn
