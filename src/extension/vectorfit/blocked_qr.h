// Householder QR of tall matrices with the work in matrix products.
//
// Eigen's HouseholderQR factors narrow column panels one reflector at a
// time; on the tall, narrow systems of vector fitting that dominates the
// cost. Here panels of at most kLeafColumns columns are factored by
// HouseholderQR and their reflectors reach the columns to the right as one
// block reflector Q = I - V T V^H (compact WY form), applied with two
// matrix products. The reflectors are those of the unblocked algorithm, so
// R agrees with HouseholderQR's to rounding. Q itself is never formed.
#pragma once

#include <Eigen/Dense>

namespace extras::vectorfit::detail {

constexpr Eigen::Index kLeafColumns = 16;

// The orthogonal factor Q of k reflectors in compact WY form.
template <typename Matrix>
class BlockReflector {
 public:
  using Scalar = typename Matrix::Scalar;
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

  // From the k leading columns of a matrix that HouseholderQR has factored
  // in place (essential parts below the diagonal) and their coefficients.
  void assign(const Eigen::Ref<const Matrix>& factored, const Eigen::Ref<const Vector>& h_coeffs) {
    const Eigen::Index k = h_coeffs.size();
    v_ = factored.leftCols(k).template triangularView<Eigen::StrictlyLower>();
    v_.diagonal().setOnes();
    // HouseholderQR applies H_i = I - tau_i v_i v_i^H, so that R = H_{k-1} .. H_0 A
    // and Q = H_0^H .. H_{k-1}^H: T is built from the conjugated coefficients.
    const Matrix gram = v_.adjoint() * v_;
    t_.setZero(k, k);
    Vector column(k);
    for (Eigen::Index i = 0; i < k; ++i) {
      const Scalar tau = Eigen::numext::conj(h_coeffs(i));
      t_(i, i) = tau;
      if (i == 0) continue;
      column.head(i).noalias() = t_.topLeftCorner(i, i).template triangularView<Eigen::Upper>() * gram.col(i).head(i);
      t_.col(i).head(i) = -tau * column.head(i);
    }
  }

  // c <- Q^H c, for c with as many rows as the factored matrix.
  void apply_adjoint(Eigen::Ref<Matrix> c) const {
    Matrix w = v_.adjoint() * c;
    w = t_.template triangularView<Eigen::Upper>().adjoint() * w;
    c.noalias() -= v_ * w;
  }

 private:
  Matrix v_;
  Matrix t_;
};

// Householder QR of all columns of `a` (rows >= columns) in place: R in the
// upper triangle, the essential parts of the reflectors below, their
// coefficients in `h_coeffs`. Recursive halving: the left half's reflectors
// reach the right half as one block.
template <typename Matrix>
void householder_qr_in_place(Eigen::Ref<Matrix> a,
                             Eigen::Ref<Eigen::Matrix<typename Matrix::Scalar, Eigen::Dynamic, 1>> h_coeffs) {
  const Eigen::Index n = a.cols();
  if (n <= kLeafColumns) {
    Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(a);
    h_coeffs = qr.hCoeffs();
    return;
  }
  const Eigen::Index left = n / 2;
  householder_qr_in_place<Matrix>(a.leftCols(left), h_coeffs.head(left));
  BlockReflector<Matrix> q;
  q.assign(a.leftCols(left), h_coeffs.head(left));
  q.apply_adjoint(a.rightCols(n - left));
  householder_qr_in_place<Matrix>(a.bottomRightCorner(a.rows() - left, n - left), h_coeffs.tail(n - left));
}

// Factors the first `factored` columns of `a` in place as above and applies
// the same reflectors to the remaining (right-hand side) columns, which then
// hold Q^H times their old values.
template <typename Matrix>
void householder_qr_in_place(Eigen::Ref<Matrix> a, Eigen::Index factored,
                             Eigen::Ref<Eigen::Matrix<typename Matrix::Scalar, Eigen::Dynamic, 1>> h_coeffs) {
  if (factored == 0) return;
  householder_qr_in_place<Matrix>(a.leftCols(factored), h_coeffs);
  const Eigen::Index rest = a.cols() - factored;
  if (rest == 0) return;
  // HouseholderQR's convention: Q is the sequence with conjugated coefficients.
  const auto q = Eigen::householderSequence(a.leftCols(factored), h_coeffs.conjugate());
  auto rhs = a.rightCols(rest);
  rhs.applyOnTheLeft(q.adjoint());
}

}  // namespace extras::vectorfit::detail
