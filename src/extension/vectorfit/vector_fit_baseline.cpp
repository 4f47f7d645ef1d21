// The engine variant built with the project's own flags; runs everywhere.
// It also hands out the step functions that the unit tests check.
#define QUELVOX_VECTOR_FIT_NAME "baseline"
#define QUELVOX_VECTOR_FIT_ACCESSOR engine_baseline
#include "extension/vectorfit/vector_fit_impl.h"

#include "extension/vectorfit/vector_fit_steps.h"

namespace extras::vectorfit::detail {

template <bool Stable>
double clamp_pole_real_part(double x) {
  // The qualified name reaches the internal-linkage function from the included body; unqualified,
  // the call would find this wrapper and recurse forever.
  return vectorfit::clamp_pole_real_part<Stable>(x);
}

Complex clamp_sigma_constant(Complex d) { return vectorfit::clamp_sigma_constant(d); }

double clamp_sigma_constant(double d) { return vectorfit::clamp_sigma_constant(d); }

// Here x holds K + 1 entries for K poles in q. The last one is a divisor, so it must not be zero.
// On false, q is unchanged.
template <bool Stable>
bool relocate_poles(const Eigen::VectorXcd& x, Eigen::VectorXcd& q) {
  return vectorfit::relocate_poles<Stable>(x, q);
}

template <bool Stable>
bool relocate_real_poles(const Eigen::VectorXd& x, Eigen::VectorXcd& q) {
  return vectorfit::relocate_real_poles<Stable>(x, q);
}

// Both settings of each template are instantiated here, because the definitions are visible only
// in this translation unit.
template double clamp_pole_real_part<false>(double);
template double clamp_pole_real_part<true>(double);
template bool relocate_poles<false>(const Eigen::VectorXcd&, Eigen::VectorXcd&);
template bool relocate_poles<true>(const Eigen::VectorXcd&, Eigen::VectorXcd&);
template bool relocate_real_poles<false>(const Eigen::VectorXd&, Eigen::VectorXcd&);
template bool relocate_real_poles<true>(const Eigen::VectorXd&, Eigen::VectorXcd&);

}  // namespace extras::vectorfit::detail
