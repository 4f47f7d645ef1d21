// The vector-fitting engine. It is compiled once; its dense products run in
// the BLAS that the extension links (EIGEN_USE_BLAS), which picks its
// kernels for the running CPU.
//
// Each pass solves for the sigma weighting function, moves the poles to its
// zeros and refits the residues; the best pass (lowest RMS error) is kept.

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include <Eigen/Dense>

#include "extension/constants.h"
#include "extension/vectorfit/blocked_qr.h"
#include "extension/vectorfit/vector_fit_engine.h"
#include "extension/vectorfit/vector_fit_steps.h"

namespace extras::vectorfit {
namespace {

using Complex = std::complex<double>;

// Poles never get a real part closer to zero than this.
constexpr double kMinPoleRealPart = 1e-10;

template <bool Stable>
double clamp_pole_real_part(double x) {
  if constexpr (Stable) return std::abs(x) < kMinPoleRealPart ? -kMinPoleRealPart : -std::abs(x);
  if (-kMinPoleRealPart < x && x <= 0.0) return -kMinPoleRealPart;
  if (0.0 < x && x < kMinPoleRealPart) return kMinPoleRealPart;
  return x;
}

constexpr double kMinSigmaConstant = 1e-18;
constexpr double kMaxSigmaConstant = 1e18;

Complex clamp_sigma_constant(Complex d) {
  const double a = std::hypot(d.real(), d.imag());
  if (a < kMinSigmaConstant) {
    if (a == 0.0) return Complex(kMinSigmaConstant, 0.0);
    return Complex(d.real() / a * kMinSigmaConstant, d.imag() / a * kMinSigmaConstant);
  }
  if (a > kMaxSigmaConstant) return Complex(d.real() / a * kMaxSigmaConstant, d.imag() / a * kMaxSigmaConstant);
  return d;
}

double clamp_sigma_constant(double d) {
  const double a = std::abs(d);
  if (a < kMinSigmaConstant) return a == 0.0 ? kMinSigmaConstant : d / a * kMinSigmaConstant;
  if (a > kMaxSigmaConstant) return d / a * kMaxSigmaConstant;
  return d;
}

template <bool Stable>
bool relocate_poles(const Eigen::VectorXcd& x, Eigen::VectorXcd& q) {
  const Eigen::Index K = q.size();
  if (K == 0) return true;
  // diag(q) - (1/d) 1 x^T: its eigenvalues are the zeros of sigma.
  const Complex rho = Complex(-1.0, 0.0) / x(K);
  Eigen::MatrixXcd M(K, K);
  for (Eigen::Index j = 0; j < K; ++j) {
    const Complex v = rho * x(j);
    for (Eigen::Index i = 0; i < K; ++i) M(i, j) = v;
  }
  for (Eigen::Index i = 0; i < K; ++i) M(i, i) += q(i);
  // Sorts its eigenvalues by increasing modulus.
  Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver(M, false);
  if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite()) return false;
  const Eigen::VectorXcd& z = solver.eigenvalues();
  for (Eigen::Index i = 0; i < K; ++i) q(i) = Complex(clamp_pole_real_part<Stable>(z(i).real()), z(i).imag());
  return true;
}

template <bool Stable>
bool relocate_real_poles(const Eigen::VectorXd& x, Eigen::VectorXcd& q) {
  const Eigen::Index K = q.size();
  if (K == 0) return true;
  const double d = x(K);
  // Real block form of diag(q) with the pair members' sigma terms folded
  // onto the upper member's two columns.
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(K, K);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(K);
  Eigen::Index c = 0;
  for (Eigen::Index k = 0; k < K; ++k) {
    const Complex p = q(k);
    if (p.imag() == 0.0) {
      if (c >= K) return false;
      M(c, c) = p.real();
      b(c) = -1.0 / d;
      c += 1;
    } else if (p.imag() > 0.0) {
      if (c + 1 >= K) return false;
      M(c, c) = M(c + 1, c + 1) = p.real();
      M(c, c + 1) = p.imag();
      M(c + 1, c) = -p.imag();
      b(c) = -2.0 / d;
      c += 2;
    }
  }
  if (c != K) return false;
  for (Eigen::Index t = 0; t < K; ++t) {
    for (Eigen::Index r = 0; r < K; ++r) M(r, t) += b(r) * x(t);
  }
  Eigen::EigenSolver<Eigen::MatrixXd> solver(M, false);
  if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite()) return false;
  const Eigen::VectorXcd& z = solver.eigenvalues();
  // Count first: a list that would not hold exactly K poles is refused
  // before anything is written.
  Eigen::Index written = 0;
  for (Eigen::Index i = 0; i < K; ++i) written += z(i).imag() == 0.0 ? 1 : (z(i).imag() > 0.0 ? 2 : 0);
  if (written != K) return false;
  Eigen::Index w = 0;
  for (Eigen::Index i = 0; i < K; ++i) {
    const double y = clamp_pole_real_part<Stable>(z(i).real());
    const double im = z(i).imag();
    if (im == 0.0) {
      q(w++) = Complex(y, 0.0);
    } else if (im > 0.0) {
      q(w++) = Complex(y, im);
      q(w++) = Complex(y, -im);
    }
  }
  return true;
}

using Eigen::Index;
using Eigen::MatrixXcd;
using Eigen::MatrixXd;
using Eigen::VectorXcd;
using Eigen::VectorXd;

constexpr double kLargestDouble = std::numeric_limits<double>::max();

template <bool Real>
struct Field {
  using Scalar = Complex;
  using Matrix = MatrixXcd;
  using Vector = VectorXcd;
};

template <>
struct Field<true> {
  using Scalar = double;
  using Matrix = MatrixXd;
  using Vector = VectorXd;
};

// Column scaling to unit norms, then a rank-revealing least-squares solve of
// S y = t; returns the unscaled solution.
template <typename Matrix, typename Vector>
Vector solve_scaled_least_squares(Matrix& S, const Vector& t) {
  Eigen::VectorXd w(S.cols());
  for (Index j = 0; j < S.cols(); ++j) {
    w(j) = 1.0 / S.col(j).norm();
    S.col(j) *= w(j);
  }
  Eigen::ColPivHouseholderQR<Matrix> qr(S);
  Vector y = qr.solve(t);
  for (Index j = 0; j < y.size(); ++j) y(j) *= w(j);
  return y;
}

// The working state of one fit. The least-squares systems are complex in
// the complex model; in the real model they stack the real parts of the N
// samples over their imaginary parts. Feedthrough and the stable clamp are
// run-time settings, which keeps the compiled code (and its build) small.
template <bool Real>
class Fit {
 public:
  using Scalar = typename Field<Real>::Scalar;
  using Matrix = typename Field<Real>::Matrix;
  using Vector = typename Field<Real>::Vector;
  static constexpr Index kSplit = Real ? 2 : 1;

  Fit(MatrixXcd H, VectorXcd s, Index K, bool feedthrough, bool stable)
      : feedthrough_(feedthrough),
        stable_(stable),
        H_(std::move(H)),
        s_(std::move(s)),
        N_(H_.rows()),
        E_(H_.cols()),
        K_(K),
        m_(feedthrough ? K + 1 : K),
        rows_(kSplit * N_),
        norm_h_(H_.norm()),
        phi_(N_, K + 1),
        model_(rows_, m_),
        model_coeffs_(m_),
        work_(rows_ + 1, K + 2),
        coeffs_(K + 1),
        stacked_(E_ * (K + 1), K + 1),
        stacked_rhs_(E_ * (K + 1)) {
    phi_.col(K_).setOnes();
    if constexpr (Real) {
      h_split_.resize(rows_, E_);
      h_split_.topRows(N_) = H_.real();
      h_split_.bottomRows(N_) = H_.imag();
    }
  }

  void fill_basis(const VectorXcd& q) {
    if constexpr (Real) {
      fill_real_pole_basis(q);
    } else {
      fill_pole_basis(q);
    }
  }

  // Sigma solve and relocation of one pass; false (q unchanged) when the
  // eigenvalue solve failed.
  bool relocate(VectorXcd& q) {
    factor_model_columns();
    Vector x(K_ + 1);
    solve_sigma_relaxed(x);
    const Scalar solved = x(K_);
    x(K_) = clamp_sigma_constant(x(K_));
    if (!same_value(x(K_), solved)) resolve_sigma_fixed_d(x);
    if constexpr (Real) {
      return stable_ ? relocate_real_poles<true>(x, q) : relocate_real_poles<false>(x, q);
    } else {
      return stable_ ? relocate_poles<true>(x, q) : relocate_poles<false>(x, q);
    }
  }

  // Least-squares residues over the current basis; returns the model's RMS.
  double solve_residues() {
    if constexpr (Real) {
      MatrixXd split(rows_, m_);
      split.topRows(N_) = phi_.leftCols(m_).real();
      split.bottomRows(N_) = phi_.leftCols(m_).imag();
      Eigen::ColPivHouseholderQR<MatrixXd> qr(split);
      residues_real_ = qr.solve(h_split_);
      return rms((split * residues_real_ - h_split_).squaredNorm());
    } else {
      Eigen::ColPivHouseholderQR<MatrixXcd> qr(phi_.leftCols(m_));
      residues_complex_ = qr.solve(H_);
      return rms((phi_.leftCols(m_) * residues_complex_ - H_).squaredNorm());
    }
  }

  // Poles in list order (each pair as upper member and conjugate in the real
  // model), and per element its residues then the constant term.
  void write_result(const VectorXcd& q, Complex* poles, Complex* residues) const {
    const Index width = K_ + 1;
    if constexpr (!Real) {
      for (Index k = 0; k < K_; ++k) poles[k] = q(k);
      for (Index e = 0; e < E_; ++e) {
        Complex* row = residues + e * width;
        for (Index k = 0; k < K_; ++k) row[k] = residues_complex_(k, e);
        row[K_] = feedthrough_ ? residues_complex_(K_, e) : Complex(0.0, 0.0);
      }
    } else {
      Index w = 0;
      for (Index k = 0; k < K_; ++k) {
        if (q(k).imag() == 0.0) {
          poles[w++] = q(k);
        } else if (q(k).imag() > 0.0) {
          poles[w++] = q(k);
          poles[w++] = Complex(q(k).real(), -q(k).imag());
        }
      }
      for (Index e = 0; e < E_; ++e) {
        Complex* row = residues + e * width;
        Index t = 0;
        for (Index k = 0; k < K_; ++k) {
          if (q(k).imag() == 0.0) {
            *row++ = Complex(residues_real_(t, e), 0.0);
            t += 1;
          } else if (q(k).imag() > 0.0) {
            *row++ = Complex(residues_real_(t, e), residues_real_(t + 1, e));
            *row++ = Complex(residues_real_(t, e), -residues_real_(t + 1, e));
            t += 2;
          }
        }
        *row = Complex(feedthrough_ ? residues_real_(K_, e) : 0.0, 0.0);
      }
    }
  }

 private:
  static bool same_value(Complex a, Complex b) { return a.real() == b.real() && a.imag() == b.imag(); }
  static bool same_value(double a, double b) { return a == b; }

  double rms(double squared_norm) const {
    return std::sqrt(squared_norm / static_cast<double>(N_ * E_));
  }

  void fill_pole_basis(const VectorXcd& q) {
    for (Index k = 0; k < K_; ++k) {
      for (Index i = 0; i < N_; ++i) phi_(i, k) = 1.0 / (s_(i) - q(k));
    }
  }

  void fill_real_pole_basis(const VectorXcd& q) {
    const Complex j(0.0, 1.0);
    Index c = 0;
    for (Index k = 0; k < K_; ++k) {
      const Complex p = q(k);
      if (p.imag() == 0.0) {
        for (Index i = 0; i < N_; ++i) phi_(i, c) = 1.0 / (s_(i) - p);
        c += 1;
      } else if (p.imag() > 0.0) {
        const Complex pc = std::conj(p);
        for (Index i = 0; i < N_; ++i) {
          phi_(i, c) = 1.0 / (s_(i) - p) + 1.0 / (s_(i) - pc);
          phi_(i, c + 1) = j / (s_(i) - p) - j / (s_(i) - pc);
        }
        c += 2;
      }
    }
  }

  // Every sigma system of a pass opens with the same model columns; their
  // reflectors are computed once and applied to each element's remaining
  // columns, exactly as a Householder QR of the whole system would.
  void factor_model_columns() {
    if constexpr (Real) {
      model_.topRows(N_) = phi_.leftCols(m_).real();
      model_.bottomRows(N_) = phi_.leftCols(m_).imag();
    } else {
      model_ = phi_.leftCols(m_);
    }
    detail::householder_qr_in_place<Matrix>(model_, m_, model_coeffs_);
    model_q_.assign(model_, model_coeffs_);
  }

  // Writes -H(:,e) * basis(:,k) into rows 0 .. rows_-1 of column col of `a`.
  template <typename Block>
  void put_sigma_column(Block& a, Index col, Index e, Index k) const {
    if constexpr (Real) {
      for (Index i = 0; i < N_; ++i) {
        const Complex v = H_(i, e) * phi_(i, k);
        a(i, col) = -v.real();
        a(N_ + i, col) = -v.imag();
      }
    } else {
      for (Index i = 0; i < N_; ++i) a(i, col) = -(H_(i, e) * phi_(i, k));
    }
  }

  // The relaxed sigma problem of every element, [basis_m, -H_e basis | 0]
  // with the relaxation row [0, norm_h/N sum Re basis | norm_h], is reduced
  // by its Householder QR to the K+1 rows that involve the sigma
  // coefficients. The right-hand side rides along as the last column, so it
  // receives the same reflectors.
  void solve_sigma_relaxed(Vector& x) {
    Eigen::VectorXd relax(K_ + 1);
    const double scale = norm_h_ / static_cast<double>(N_);
    for (Index k = 0; k <= K_; ++k) relax(k) = scale * phi_.col(k).real().sum();
    auto a = work_.topLeftCorner(rows_ + 1, K_ + 2);
    for (Index e = 0; e < E_; ++e) {
      for (Index k = 0; k <= K_; ++k) put_sigma_column(a, k, e, k);
      a.col(K_ + 1).setZero();
      for (Index k = 0; k <= K_; ++k) a(rows_, k) = relax(k);
      a(rows_, K_ + 1) = norm_h_;
      // The model reflectors leave the zero right-hand side and the
      // relaxation row (zero in the model columns) as they are.
      model_q_.apply_adjoint(a.topLeftCorner(rows_, K_ + 1));
      auto trailing = a.bottomRows(rows_ + 1 - m_);
      detail::householder_qr_in_place<Matrix>(trailing, K_ + 1, coeffs_);
      stacked_.middleRows(e * (K_ + 1), K_ + 1) = trailing.topLeftCorner(K_ + 1, K_ + 1).template triangularView<Eigen::Upper>();
      stacked_rhs_.segment(e * (K_ + 1), K_ + 1) = trailing.col(K_ + 1).head(K_ + 1);
    }
    x = solve_scaled_least_squares(stacked_, stacked_rhs_);
  }

  // Re-solves x_0 .. x_{K-1} with the (clamped) constant d = x_K held fixed.
  void resolve_sigma_fixed_d(Vector& x) {
    const Scalar d = x(K_);
    Matrix stacked(E_ * K_, K_);
    Vector rhs(E_ * K_);
    auto a = work_.topLeftCorner(rows_, K_ + 1);
    for (Index e = 0; e < E_; ++e) {
      for (Index k = 0; k < K_; ++k) put_sigma_column(a, k, e, k);
      if constexpr (Real) {
        for (Index i = 0; i < N_; ++i) {
          a(i, K_) = d * H_(i, e).real();
          a(N_ + i, K_) = d * H_(i, e).imag();
        }
      } else {
        for (Index i = 0; i < N_; ++i) a(i, K_) = d * H_(i, e);
      }
      model_q_.apply_adjoint(a);
      auto trailing = a.bottomRows(rows_ - m_);
      detail::householder_qr_in_place<Matrix>(trailing, K_, coeffs_.head(K_));
      stacked.middleRows(e * K_, K_) = trailing.topLeftCorner(K_, K_).template triangularView<Eigen::Upper>();
      rhs.segment(e * K_, K_) = trailing.col(K_).head(K_);
    }
    x.head(K_) = solve_scaled_least_squares(stacked, rhs);
  }

  const bool feedthrough_, stable_;
  const MatrixXcd H_;
  const VectorXcd s_;
  const Index N_, E_, K_, m_, rows_;
  const double norm_h_;
  MatrixXcd phi_;
  MatrixXd h_split_;
  Matrix model_;         // the factored model columns of the sigma systems
  Vector model_coeffs_;
  detail::BlockReflector<Matrix> model_q_;
  Matrix work_;          // one element's remaining sigma columns and right-hand side
  Vector coeffs_;
  Matrix stacked_;
  Vector stacked_rhs_;
  MatrixXcd residues_complex_;
  MatrixXd residues_real_;
};

template <bool Real>
void fit(const detail::EngineInput& in, detail::EngineOutput& out) {
  const Index N = in.n_freqs;
  const Index E = in.n_rows;
  const Index K = in.n_poles;
  const double* frequencies = in.frequencies;
  MatrixXcd H(N, E);
  for (Index e = 0; e < E; ++e) {
    for (Index i = 0; i < N; ++i) H(i, e) = in.rows[e][i];
  }

  // The smallest non-zero |f| maps to 1; NaN and infinite samples never count.
  double g = kLargestDouble;
  for (Index i = 0; i < N; ++i) {
    const double f = frequencies[i];
    if (f != 0.0 && std::abs(f) < g) g = std::abs(f);
  }
  const double fs = 1.0 / g;
  out.frequency_scaling = fs;
  VectorXcd s(N);
  for (Index i = 0; i < N; ++i) s(i) = Complex(0.0, -frequencies[i] * fs);
  const double to_normalised = fs / kTwoPi;
  VectorXcd q(K);
  for (Index k = 0; k < K; ++k) {
    double re = in.poles[k].real() * to_normalised;
    if (std::abs(re) < kMinPoleRealPart) re = -kMinPoleRealPart;
    q(k) = Complex(re, in.poles[k].imag() * to_normalised);
  }

  Fit<Real> model(std::move(H), std::move(s), K, in.feedthrough, in.stable);
  VectorXcd best_poles = q;
  model.fill_basis(q);
  const double tolerance = in.tolerance;
  double cur = 2.0 * tolerance + 1.0;
  double best_rms = kLargestDouble;
  std::int64_t stale = in.max_stale_iterations;
  std::int64_t budget = in.max_iterations;
  while (cur > tolerance) {
    if (stale == 0) break;
    --stale;
    if (budget == 0) break;
    --budget;
    // A failed eigenvalue solve ends the loop; the best poles so far stand.
    if (!model.relocate(q)) break;
    model.fill_basis(q);
    cur = model.solve_residues();
    if (best_rms > cur) {
      best_rms = cur;
      best_poles = q;
      stale = in.max_stale_iterations;
    }
  }

  q = best_poles;
  model.fill_basis(q);
  const double rms = model.solve_residues();
  model.write_result(q, out.poles, out.residues);
  out.rms_error = rms;
}

}  // namespace

namespace detail {

// The model's field is the one compile-time choice; feedthrough and the
// stable clamp are settings of the fit.
void run_engine(const EngineInput& in, EngineOutput& out) {
  out.rms_error = -1.0;
  try {
    if (in.real) {
      fit<true>(in, out);
    } else {
      fit<false>(in, out);
    }
  } catch (const std::bad_alloc&) {
    out.rms_error = -1.0;
  }
}

// The step functions that the unit tests check.
template <bool Stable>
double clamp_pole_real_part(double x) {
  return vectorfit::clamp_pole_real_part<Stable>(x);
}

Complex clamp_sigma_constant(Complex d) { return vectorfit::clamp_sigma_constant(d); }

double clamp_sigma_constant(double d) { return vectorfit::clamp_sigma_constant(d); }

template <bool Stable>
bool relocate_poles(const Eigen::VectorXcd& x, Eigen::VectorXcd& q) {
  return vectorfit::relocate_poles<Stable>(x, q);
}

template <bool Stable>
bool relocate_real_poles(const Eigen::VectorXd& x, Eigen::VectorXcd& q) {
  return vectorfit::relocate_real_poles<Stable>(x, q);
}

template double clamp_pole_real_part<false>(double);
template double clamp_pole_real_part<true>(double);
template bool relocate_poles<false>(const Eigen::VectorXcd&, Eigen::VectorXcd&);
template bool relocate_poles<true>(const Eigen::VectorXcd&, Eigen::VectorXcd&);
template bool relocate_real_poles<false>(const Eigen::VectorXd&, Eigen::VectorXcd&);
template bool relocate_real_poles<true>(const Eigen::VectorXd&, Eigen::VectorXcd&);

}  // namespace detail

}  // namespace extras::vectorfit
