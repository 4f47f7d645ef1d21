// Step functions of the vector-fitting engine that are worth checking on
// their own: the clamps and the pole relocation. Used by vector_fit.cpp and
// the unit tests.
#pragma once

#include <Eigen/Dense>

#include "extension/vectorfit/vector_fit.h"

namespace extras::vectorfit::detail {

// Real part of a relocated pole. Two-sided: values in (-1e-10, 0] become
// -1e-10 and values in (0, 1e-10) become +1e-10. Stable: -1e-10 when
// |x| < 1e-10, else -|x|. NaN passes through both.
template <bool Stable>
double clamp_pole_real_part(double x);

// Keeps the magnitude of the sigma constant d within [1e-18, 1e18],
// direction unchanged; d = 0 becomes 1e-18.
Complex clamp_sigma_constant(Complex d);
double clamp_sigma_constant(double d);

// Complex model: replaces q (K poles) by the clamped zeros of
// sigma(s) = sum_k x_k / (s - q_k) + x_K, in increasing modulus. Returns
// false, leaving q unchanged, when the eigenvalue solver fails or returns a
// non-finite value.
template <bool Stable>
bool relocate_poles(const Eigen::VectorXcd& x, Eigen::VectorXcd& q);

// Real-coefficient model: x holds K+1 real coefficients over the real basis
// of the pole list q (real poles, and pairs written as upper member and
// conjugate in any order). The new list keeps length K, each pair as its
// upper member followed by its conjugate, in the solver's order. Returns
// false, leaving q unchanged, when the solver fails or the eigenvalues do
// not make up K poles.
template <bool Stable>
bool relocate_real_poles(const Eigen::VectorXd& x, Eigen::VectorXcd& q);

}  // namespace extras::vectorfit::detail
