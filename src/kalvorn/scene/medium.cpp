/*
 * Reads material entries from the specification and evaluates their complex relative permittivity
 * at a frequency. parse_medium starts from a default medium and lets read_medium_axis fill one
 * axis at a time, with poles read row by row; permittivity and permittivity_tensor later combine
 * those stored constants, conductivities and poles. Both sides rely on the same layout: three
 * values per cell, or nine tensor entries for a fully anisotropic medium. Malformed JSON throws
 * SpecFormatError, while a constructor call that breaks the kind rules ends the process.
 */
#include "kalvorn/scene/medium.h"

#include <cmath>
#include <limits>
#include <string>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/json_read.h"
#include "kalvorn/scene/math.h"

namespace kalvorn {

namespace {

using ComplexD = std::complex<double>;

// (x + iy) / (p + iq) by Smith's method; NaN + NaN i for a NaN or vanishing
// scaled denominator.
ComplexD smith_divide(double x, double y, double p, double q) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(p) || std::isnan(q)) return {nan, nan};
  // Dividing by the larger part first keeps the ratio r within 1 in size and avoids forming p^2 +
  // q^2, which could overflow or underflow. For 1 / (3 + 4i), r = 0.75 and t = 6.25, giving 0.12 -
  // 0.16i.
  if (std::fabs(p) > std::fabs(q)) {
    const double r = q / p;
    const double t = p + q * r;
    if (t == 0.0 || std::isnan(t)) return {nan, nan};
    return {(x + y * r) / t, (y - x * r) / t};
  }
  if (q != 0.0) {
    const double r = p / q;
    const double t = q + p * r;
    if (t == 0.0 || std::isnan(t)) return {nan, nan};
    return {(x * r + y) / t, (y * r - x) / t};
  }
  // Reached just when p and q are both zero, so the parts come out infinite, or NaN where the
  // numerator part is zero.
  return {x / p, y / p};
}

// The angular frequency 2 pi f rounded to single precision.
float angular_frequency(float frequency) {
  return static_cast<float>(kTwoPi * static_cast<double>(frequency));
}

// sigma / (w e0) rounded to single precision. A lossless value adds nothing,
// also at zero frequency, where the quotient would be 0/0.
float conductivity_term(float sigma, double omega_eps0) {
  if (sigma == 0.0f) return 0.0f;
  return static_cast<float>(static_cast<double>(sigma) / omega_eps0);
}

// The columns are Re a, Im a, Re c, Im c. One value is appended to each list, so the pole
// describes a single cell, index 0; columns past the fourth are ignored.
Pole read_pole_row(const Json& row) {
  json_array(row, "poles", 4);
  Pole pole;
  pole.a.emplace_back(json_float(row[0], "poles"), json_float(row[1], "poles"));
  pole.c.emplace_back(json_float(row[2], "poles"), json_float(row[3], "poles"));
  return pole;
}

void set_all_kinds(Medium& medium, MediumKind kind) { medium.kind = {kind, kind, kind}; }

// A missing and a null type both give nullptr, while a type of another kind throws. The pointer
// refers to the string inside entry and mustn't outlive it.
const std::string* entry_type(const Json& entry) {
  const Json* type = json_find(entry, "type");
  if (type == nullptr || type->is_null()) return nullptr;
  return &json_string(*type, "type");
}

}  // namespace

// Starts with relative permittivity 1 and no conductivity. The full tensor is read as nine entries
// by gather_tensor_parts, hence the fixed count for that kind.
Medium::Medium(std::size_t count, MediumKind k)
    : kind{{k, k, k}}, eps_inf(count, 1.0f), sigma(count, 0.0f) {
  if (!check_medium_kinds(kind)) internal_error();
  if (k == MediumKind::FullyAnisotropic && count != 9) internal_error();
}

ComplexF Medium::permittivity(float frequency, int m, int i, int j, int k) const {
  const int cell = cell_index(i, j, k);
  // Values are interleaved by axis: cell 2, axis 1 is element 7. This is the per-axis layout, not
  // the nine-entry one of a fully anisotropic medium.
  const std::size_t idx = 3 * static_cast<std::size_t>(cell) + static_cast<std::size_t>(m);
  const float omega = angular_frequency(frequency);
  const ComplexF value(eps_inf[idx], conductivity_term(sigma[idx], static_cast<double>(omega) * EPSILON_0));
  return value + pole_sum(frequency, poles[m], cell);
}

void Medium::gather_tensor_parts(int i, int j, int k, RealTensor& eps, RealTensor& sig) const {
  // Cleared first because the per-axis branch writes just the diagonal, entries 0, 4 and 8 of the
  // row-major 3x3 tensor. The fully anisotropic branch ignores the cell, since one tensor serves
  // the whole medium.
  eps.fill(0.0f);
  sig.fill(0.0f);
  if (kind[0] == MediumKind::FullyAnisotropic) {
    for (int e = 0; e < 9; ++e) {
      eps[e] = eps_inf[e];
      sig[e] = sigma[e];
    }
    return;
  }
  const std::size_t base = 3 * static_cast<std::size_t>(cell_index(i, j, k));
  for (int m = 0; m < 3; ++m) {
    eps[4 * m] = eps_inf[base + m];
    sig[4 * m] = sigma[base + m];
  }
}

ComplexTensor Medium::permittivity_tensor(float frequency, int i, int j, int k) const {
  const float omega = angular_frequency(frequency);
  const double omega_eps0 = static_cast<double>(omega) * EPSILON_0;
  RealTensor eps;
  RealTensor sig;
  gather_tensor_parts(i, j, k, eps, sig);
  ComplexTensor tensor;
  for (int e = 0; e < 9; ++e) tensor[e] = ComplexF(eps[e], conductivity_term(sig[e], omega_eps0));
  const int cell = cell_index(i, j, k);
  // The poles here use the angular frequency rounded to single precision, whereas pole_sum keeps
  // it in double, so a diagonal entry can differ from permittivity() in its last digits.
  const ComplexF iw(0.0f, omega);
  for (int r = 0; r < 3; ++r) {
    for (const Pole& pole : poles[r]) {
      const ComplexF a = pole.a[cell];
      const ComplexF c = pole.c[cell];
      tensor[4 * r] -= c / (a + iw);
      tensor[4 * r] -= std::conj(c) / (std::conj(a) + iw);
    }
  }
  return tensor;
}

// Subtracts c / (a + iw) and its partner conj(c) / (conj(a) + iw) for each pole, summing in double
// and rounding once at the end. At zero frequency a pole with a = -1 and c = 1 gives two quotients
// of -1 and so adds 2 to the real part.
ComplexF pole_sum(float frequency, const PoleList& poles, int cell) {
  const double omega = kTwoPi * static_cast<double>(frequency);
  double re = 0.0;
  double im = 0.0;
  for (const Pole& pole : poles) {
    const double ar = pole.a[cell].real();
    const double ai = pole.a[cell].imag();
    const double cr = pole.c[cell].real();
    const double ci = pole.c[cell].imag();
    const ComplexD t1 = smith_divide(cr, ci, ar, ai + omega);
    const ComplexD t2 = smith_divide(cr, -ci, ar, omega - ai);
    re -= t1.real() + t2.real();
    im -= t1.imag() + t2.imag();
  }
  return {static_cast<float>(re), static_cast<float>(im)};
}

// The range test catches values cast from outside the enumeration; it takes FullyAnisotropic as
// the highest, so an enumerator placed after it would be refused. A first axis of Custom or
// FullyAnisotropic requires the same kind on the other two.
bool check_medium_kinds(const std::array<MediumKind, 3>& kind) {
  for (MediumKind k : kind) {
    if (static_cast<std::uint8_t>(k) > static_cast<std::uint8_t>(MediumKind::FullyAnisotropic)) return false;
  }
  if (kind[0] == MediumKind::Custom || kind[0] == MediumKind::FullyAnisotropic) {
    return kind[1] == kind[0] && kind[2] == kind[0];
  }
  return true;
}

void read_medium_axis(int axis, const Json& entry, Medium& medium) {
  const Json& permittivity = json_require(entry, "permittivity");
  const Json& conductivity = json_require(entry, "conductivity");
  // The form of permittivity decides how both quantities are read: a single number applies to
  // whichever axis is asked for, otherwise both must be arrays indexed by axis. Poles are nested
  // per axis in either case.
  if (json_is_number(permittivity)) {
    medium.eps_inf[axis] = json_float(permittivity, "permittivity");
    medium.sigma[axis] = json_float(conductivity, "conductivity");
  } else {
    medium.eps_inf[axis] = json_float(json_at(json_array(permittivity, "permittivity"), axis, "permittivity"),
                                      "permittivity");
    medium.sigma[axis] = json_float(json_at(json_array(conductivity, "conductivity"), axis, "conductivity"),
                                    "conductivity");
  }

  const Json& axis_poles = json_array(json_at(json_array(json_require(entry, "poles"), "poles"), axis, "poles"),
                                      "poles");
  const std::string* type = entry_type(entry);
  // With three rows, rows 0 and 1 become surface poles and the first value of row 2 the constant;
  // a single row gives just the constant. These lists belong to the whole medium, so reading them
  // for axis 0 alone keeps them from being appended three times.
  if (type != nullptr && *type == "LossyMetal" && !axis_poles.empty()) {
    // A lossy metal's poles describe its surface: the last row holds the
    // surface constant, the rows before it the surface poles.
    if (axis != 0) return;
    const std::size_t rows = axis_poles.size();
    for (std::size_t r = 0; r + 1 < rows; ++r) medium.surface_poles.push_back(read_pole_row(axis_poles[r]));
    const Json& last = json_array(axis_poles[rows - 1], "poles", 1);
    medium.surface_constant = json_float(last[0], "poles");
    return;
  }
  for (const Json& row : axis_poles) medium.poles[axis].push_back(read_pole_row(row));
}

std::shared_ptr<UniformMedium> parse_medium(const Json& entry) {
  if (!entry.is_object()) throw SpecFormatError("a 'medium_list' entry must be an object");
  auto medium = std::make_shared<UniformMedium>(3, MediumKind::Medium);

  bool penetrable = false;
  if (const Json* p = json_find(entry, "penetrable"); p != nullptr && !p->is_null()) {
    penetrable = json_bool(*p, "penetrable");
  }

  // A missing or unrecognised type leaves the defaults in place: kind Medium, permittivity 1, no
  // conductivity. The PEC, PMC and Custom branches set the kind and read no numbers.
  if (const std::string* type = entry_type(entry)) {
    if (*type == "Medium") {
      for (int a = 0; a < 3; ++a) read_medium_axis(a, entry, *medium);
    } else if (*type == "LossyMetal") {
      for (int a = 0; a < 3; ++a) read_medium_axis(a, entry, *medium);
      // A penetrable lossy metal keeps kind Medium, though read_medium_axis has still stored its
      // poles as surface data.
      if (!penetrable) set_all_kinds(*medium, MediumKind::LossyMetal);
    } else if (*type == "PEC") {
      set_all_kinds(*medium, MediumKind::PEC);
    } else if (*type == "PMC") {
      set_all_kinds(*medium, MediumKind::PMC);
    } else if (*type == "Custom") {
      set_all_kinds(*medium, MediumKind::Custom);
    } else if (*type == "Anisotropic") {
      const Json& comp_types = json_array(json_require(entry, "comp_types"), "comp_types", 3);
      for (int a = 0; a < 3; ++a) {
        const std::string& comp = json_string(comp_types[a], "comp_types");
        // One PEC or PMC component turns the whole medium into that kind, and the first one found
        // wins: Medium, PMC, PEC gives PMC. Values already read for earlier axes stay stored.
        if (comp == "PEC") {
          set_all_kinds(*medium, MediumKind::PEC);
          break;
        }
        if (comp == "PMC") {
          set_all_kinds(*medium, MediumKind::PMC);
          break;
        }
        if (comp == "Medium") {
          medium->kind[a] = MediumKind::Medium;
          read_medium_axis(a, entry, *medium);
        }
      }
    } else if (*type == "FullyAnisotropic") {
      const Json& permittivity = json_array(json_require(entry, "permittivity"), "permittivity", 9);
      const Json& conductivity = json_array(json_require(entry, "conductivity"), "conductivity", 9);
      // The medium was built with three values, so both lists must grow to nine before the kind
      // changes; the constructor's count check doesn't run again here.
      medium->eps_inf.resize(9);
      medium->sigma.resize(9);
      for (int e = 0; e < 9; ++e) {
        medium->eps_inf[e] = json_float(permittivity[e], "permittivity");
        medium->sigma[e] = json_float(conductivity[e], "conductivity");
      }
      set_all_kinds(*medium, MediumKind::FullyAnisotropic);
    }
  }

  if (const Json* spec = json_find(entry, "nonlinear_spec"); spec != nullptr && !spec->is_null()) {
    static const char* const kKeys[kNonlinearCount] = {"numiters", "freq0_set", "freq0", "n0_set", "n0",
                                                       "chi3",     "n2",        "beta",  "tau",    "sigma",
                                                       "e_e",      "e_h",       "c_e",   "c_h"};
    if (!spec->is_object()) throw SpecFormatError("'nonlinear_spec' must be an object");
    // The order of kKeys fixes the index in nonlinear, so chi3 lands at 5. Each key is required
    // once the object is present, and a boolean flag is stored as 0 or 1.
    for (std::size_t p = 0; p < kNonlinearCount; ++p) medium->nonlinear[p] = json_float_at(*spec, kKeys[p]);
  }
  return medium;
}

}  // namespace kalvorn
