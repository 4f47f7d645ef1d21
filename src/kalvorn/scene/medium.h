// Media: the materials of the structures. A medium answers its per-axis
// kinds, sub-pixel flags, the material cell of a grid cell and its complex
// permittivity at a frequency. Values are single precision; the time
// convention is exp(-i w t), so losses give positive imaginary parts.
// Media are built while loading and only read afterwards: every evaluation
// is a pure function and thread-safe.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kalvorn {

// Vacuum permittivity in farads per micrometre.
constexpr double EPSILON_0 = 8.854187812800384e-18;

using ComplexF = std::complex<float>;

// One kind byte per axis. Only the six listed values are valid.
enum class MediumKind : std::uint8_t {
  Medium = 0,
  LossyMetal = 1,
  PEC = 2,
  PMC = 3,
  Custom = 4,
  FullyAnisotropic = 5,
};

// A pole-residue pair with one value per material cell.
struct Pole {
  std::vector<ComplexF> a;  // the pole
  std::vector<ComplexF> c;  // the residue
};
using PoleList = std::vector<Pole>;

// Number of nonlinear parameters, in the order numiters, freq0_set, freq0,
// n0_set, n0, chi3, n2, beta, tau, sigma, e_e, e_h, c_e, c_h.
constexpr std::size_t kNonlinearCount = 14;

// A row-major 3x3 tensor.
using ComplexTensor = std::array<ComplexF, 9>;
using RealTensor = std::array<float, 9>;

class Medium {
 public:
  // `count` values of eps_inf (1.0) and sigma (0.0), `kind` on all axes.
  // An invalid kind, or a FullyAnisotropic medium without exactly nine
  // values, is the internal error.
  Medium(std::size_t count, MediumKind kind);
  virtual ~Medium() = default;

  // The material cell that holds grid cell (i, j, k).
  virtual int cell_index(int i, int j, int k) const = 0;

  // Permittivity of component m (0..2) at frequency f; for a
  // FullyAnisotropic medium element (0, m) of its tensor.
  ComplexF permittivity(float frequency, int m, int i, int j, int k) const;

  // The full 3x3 permittivity tensor at frequency f.
  ComplexTensor permittivity_tensor(float frequency, int i, int j, int k) const;

  // eps_inf and sigma as 3x3 tensors: the nine values of a FullyAnisotropic
  // medium, else the cell's three values on the diagonal.
  void gather_tensor_parts(int i, int j, int k, RealTensor& eps, RealTensor& sig) const;

  // The medium is of `k` on all three axes.
  bool is_all(MediumKind k) const { return kind[0] == k && kind[1] == k && kind[2] == k; }

  std::array<MediumKind, 3> kind;
  std::int64_t subpixel_identifier = 0;  // 0: none
  // Three values per material cell, component m of cell k at 3k + m; nine
  // row-major values for a FullyAnisotropic medium.
  std::vector<float> eps_inf;
  std::vector<float> sigma;
  std::array<PoleList, 3> poles;
  std::array<bool, 3> subpixel{{true, true, true}};
  float surface_constant = 0.0f;  // LossyMetal only
  PoleList surface_poles;         // LossyMetal only
  std::array<float, kNonlinearCount> nonlinear{};
};

// A medium of one material cell: every medium_list entry.
class UniformMedium : public Medium {
 public:
  using Medium::Medium;
  int cell_index(int, int, int) const override { return 0; }
};

// -sum over poles of c/(a + i w) + conj(c)/(conj(a) + i w) at material cell
// k, accumulated in double precision and rounded once.
ComplexF pole_sum(float frequency, const PoleList& poles, int cell);

// Whether the three kind bytes form a valid medium: each 0..5, and a Custom
// or FullyAnisotropic first axis shared by all three.
bool check_medium_kinds(const std::array<MediumKind, 3>& kind);

// One medium_list entry. Throws SpecFormatError (json_read.h) for an entry
// that lacks a key it needs or holds a value of another kind.
std::shared_ptr<UniformMedium> parse_medium(const nlohmann::json& entry);

// The per-axis part of parse_medium (permittivity, conductivity, poles).
void read_medium_axis(int axis, const nlohmann::json& entry, Medium& medium);

}  // namespace kalvorn
