"""The mode-solver matrices: the tensorial operator and the colocation matrices."""

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize
import scipy.sparse as sp

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks

# The sixteen blocks, rows and columns in the unknown order Ex, Ey, Hx, Hy.
BLOCKS = [
    ["-Dxf iEzz Ezx Cxb - Ryf Myz iMzz Dyf",
     "-Dxf iEzz Ezy Cyb + Ryf Myz iMzz Dxf",
     "-Dxf iEzz Dyb + Ryf Myx Cxf - Ryf Myz iMzz Mzx Cxf",
     "Dxf iEzz Dxb + Myy - Ryf Myz iMzz Mzy Cyf"],
    ["-Dyf iEzz Ezx Cxb + Rxf Mxz iMzz Dyf",
     "-Dyf iEzz Ezy Cyb - Rxf Mxz iMzz Dxf",
     "-Dyf iEzz Dyb - Mxx + Rxf Mxz iMzz Mzx Cxf",
     "Dyf iEzz Dxb + Rxf Mxz iMzz Mzy Cyf - Rxf Mxy Cyf"],
    ["-Dxb iMzz Dyf + Ryb Eyx Cxb - Ryb Eyz iEzz Ezx Cxb",
     "Dxb iMzz Dxf + Eyy - Ryb Eyz iEzz Ezy Cyb",
     "-Dxb iMzz Mzx Cxf - Ryb Eyz iEzz Dyb",
     "-Dxb iMzz Mzy Cyf + Ryb Eyz iEzz Dxb"],
    ["-Dyb iMzz Dyf - Exx + Rxb Exz iEzz Ezx Cxb",
     "Dyb iMzz Dxf - Rxb Exy Cyb + Rxb Exz iEzz Ezy Cyb",
     "-Dyb iMzz Mzx Cxf + Rxb Exz iEzz Dyb",
     "-Dyb iMzz Mzy Cyf - Rxb Exz iEzz Dxb"],
]
AXES = "xyz"


# ---------------------------------------------------------------- helpers


def csr_tuple(matrix):
    m = sp.csr_array(matrix)
    return (m.indptr.astype(np.int32), m.indices.astype(np.int32), m.data.astype(np.complex128))


def csr_matrix(indptr, indices, data, shape=None):
    rows = len(indptr) - 1
    return sp.csr_array((data, indices, indptr), shape=shape or (rows, rows))


def dual(dl):
    return np.r_[dl[:1], (dl[:-1] + dl[1:]) / 2]


def differences(dl, pmc_min):
    """Forward (points to midpoints) and backward (midpoints to points)
    differences along one axis, PEC at the maximum and PEC or PMC at the
    minimum; the backward one is minus the spacing-weighted adjoint of the
    forward one, as a reciprocal discretisation needs."""
    n = len(dl)
    forward = np.zeros((n, n))
    for i in range(n):
        if i > 0 or pmc_min:
            forward[i, i] = -1 / dl[i]
        if i < n - 1:
            forward[i, i + 1] = 1 / dl[i]
    backward = -np.diag(1 / dual(dl)) @ forward.T @ np.diag(dl)
    return forward, backward


def derivatives(dls_x, dls_y, pmc_xmin, pmc_ymin, k0=1.0):
    """Dense dxf, dxb, dyf, dyb of the grid (point (i, j) at i*Ny + j), divided by k0."""
    fx, bx = differences(dls_x, pmc_xmin)
    fy, by = differences(dls_y, pmc_ymin)
    ix, iy = np.eye(len(dls_x)), np.eye(len(dls_y))
    return [np.kron(fx, iy) / k0, np.kron(bx, iy) / k0, np.kron(ix, fy) / k0, np.kron(ix, by) / k0]


def random_tensor(rng, n, scale=1.0, diagonal=2.0):
    t = scale * (rng.standard_normal((3, 3, n)) + 1j * rng.standard_normal((3, 3, n)))
    for a in range(3):
        t[a, a] += diagonal
    return t


def iso(value, n):
    t = np.zeros((3, 3, n), complex)
    for a in range(3):
        t[a, a] = value
    return t


def build(eps, mu, d, dls_x, dls_y, nx, ny, pmc_xmin=False, pmc_ymin=False, backward=False):
    d = [x if isinstance(x, tuple) else csr_tuple(x) for x in d]
    return ext._build_tensorial_matrix(eps, mu, *d, dls_x, dls_y, nx, ny, pmc_xmin, pmc_ymin, backward)


def operator(result):
    return csr_matrix(*result[:3]).toarray()


def keep_mask(nx, ny, pmc_xmin, pmc_ymin):
    n = nx * ny
    keep = np.ones(4 * n, bool)
    if not pmc_xmin and nx > 1:
        keep[n:n + ny] = keep[2 * n:2 * n + ny] = False
    if not pmc_ymin and ny > 1:
        keep[0:n:ny] = keep[3 * n::ny] = False
    return keep


def reference_operator(eps, mu, d, dls_x, dls_y, nx, ny, pmc_xmin, pmc_ymin, backward, pattern=False):
    """The operator evaluated densely from the block formulas, with PEC
    unknowns cut out by keep; with pattern=True its structural pattern instead
    (stored entries of every factor, zero tensor components absent)."""
    n = nx * ny
    colocation = ext._build_colocation_matrices(nx, ny, dls_x, dls_y, pmc_xmin, pmc_ymin) \
        if dls_x is not None and dls_y is not None else None
    m = {}
    for name, x in zip(["Dxf", "Dxb", "Dyf", "Dyb"], d):
        x = csr_matrix(*x) if isinstance(x, tuple) else sp.csr_array(x)
        if pattern:
            x = sp.csr_array((np.ones(x.nnz, bool), x.indices, x.indptr), shape=x.shape)
        m[name] = x.toarray()
    if colocation is None:
        for name in ["Cxf", "Cxb", "Cyf", "Cyb", "Rxf", "Rxb", "Ryf", "Ryb"]:
            m[name] = np.eye(n, dtype=bool if pattern else float)
    else:
        cx = [csr_matrix(*c) for c in colocation]
        w = [np.outer(dls_x, dual(dls_y)), np.outer(dual(dls_x), dls_y),
             np.outer(dual(dls_x), dual(dls_y)), np.outer(dls_x, dls_y)]
        w = [x.ravel() for x in w]
        for name, c in zip(["Cxf", "Cxb", "Cyf", "Cyb"], cx):
            m[name] = (c.toarray() != 0) | (c.toarray() != c.toarray()) if pattern else c.toarray()
        for name, c, wa, wb in [("Rxb", "Cxb", 0, 2), ("Ryb", "Cyb", 1, 2), ("Rxf", "Cxf", 1, 3), ("Ryf", "Cyf", 0, 3)]:
            m[name] = m[c].T if pattern else np.diag(1 / w[wa]) @ m[c].T @ np.diag(w[wb])
    for letter, t in [("E", eps), ("M", mu)]:
        for a in range(3):
            for b in range(3):
                v = 1 / t[2, 2] if (a, b) == (2, 2) else t[a, b]
                key = f"i{letter}zz" if (a, b) == (2, 2) else f"{letter}{AXES[a]}{AXES[b]}"
                m[key] = np.diag(v != 0) if pattern else np.diag(v)
    rows = []
    for block_row in BLOCKS:
        row = []
        for formula in block_row:
            total = None
            for sign, term in parse_terms(formula):
                product = None
                for name in term:
                    product = m[name] if product is None else product @ m[name]
                if pattern:
                    total = product if total is None else total | product
                else:
                    total = sign * product if total is None else total + sign * product
            row.append(total)
        rows.append(row)
    a = np.block(rows)
    if not pattern:
        a = -1j * a * (-1 if backward else 1)
    keep = keep_mask(nx, ny, pmc_xmin, pmc_ymin)
    return a[keep][:, keep]


def parse_terms(formula):
    terms, sign, current = [], 1, []
    for token in formula.replace("-", " - ").replace("+", " + ").split():
        if token in "+-":
            if current:
                terms.append((sign, current))
            sign, current = (1 if token == "+" else -1), []
        else:
            current.append(token)
    terms.append((sign, current))
    return terms


def spectrum_distance(a, b):
    """Largest distance between matched eigenvalues of two spectra."""
    cost = np.abs(a[:, None] - b[None, :])
    rows, cols = scipy.optimize.linear_sum_assignment(cost)
    return cost[rows, cols].max()


# ------------------------------------------------------------ physics tests


@pytest.mark.parametrize("pmc_xmin, pmc_ymin", [(False, False), (True, False), (True, True)])
def test_transposed_tensors_negate_the_spectrum(pmc_xmin, pmc_ymin):
    """Lorentz reciprocity: the medium with transposed tensors has the
    backward modes of the original, on a non-uniform grid with full,
    non-symmetric complex tensors."""
    rng = np.random.default_rng(7)
    nx, ny = 6, 5
    dls_x = rng.uniform(0.05, 0.2, nx)
    dls_y = rng.uniform(0.05, 0.2, ny)
    d = derivatives(dls_x, dls_y, pmc_xmin, pmc_ymin, k0=2 * np.pi)
    eps = random_tensor(rng, nx * ny, 0.3, 3.0)
    mu = random_tensor(rng, nx * ny, 0.2, 1.0)
    forward = scipy.linalg.eigvals(operator(build(eps, mu, d, dls_x, dls_y, nx, ny, pmc_xmin, pmc_ymin)))
    transposed = build(eps.transpose(1, 0, 2).copy(), mu.transpose(1, 0, 2).copy(), d, dls_x, dls_y, nx, ny,
                       pmc_xmin, pmc_ymin)
    reverse = scipy.linalg.eigvals(operator(transposed))
    scale = np.abs(forward).max()
    assert spectrum_distance(forward, -reverse) < 1e-9 * scale


def test_lossless_symmetric_medium_guides_with_real_indices():
    """A core of a real symmetric anisotropic medium in a PEC box, on a
    non-uniform grid: the guided modes have real effective indices."""
    rng = np.random.default_rng(3)
    nx, ny = 12, 10
    dls_x = rng.uniform(0.08, 0.16, nx)
    dls_y = rng.uniform(0.08, 0.16, ny)
    x = np.cumsum(dls_x) - dls_x / 2
    y = np.cumsum(dls_y) - dls_y / 2
    core = ((np.abs(x - x.mean()) < 0.4)[:, None] & (np.abs(y - y.mean()) < 0.3)[None, :]).ravel()
    rotation = scipy.linalg.expm(np.array([[0, 0.3, -0.2], [-0.3, 0, 0.5], [0.2, -0.5, 0]]))
    crystal = rotation @ np.diag([4.0, 5.0, 6.0]) @ rotation.T
    magnetic = rotation.T @ np.diag([1.0, 1.1, 1.2]) @ rotation
    eps = np.where(core, crystal[:, :, None], np.eye(3)[:, :, None] * 1.5).astype(complex)
    mu = np.repeat(magnetic[:, :, None], nx * ny, axis=2).astype(complex)
    d = derivatives(dls_x, dls_y, False, False, k0=2 * np.pi / 1.55)
    n_eff = scipy.linalg.eigvals(operator(build(eps, mu, d, dls_x, dls_y, nx, ny)))
    guided = n_eff[n_eff.real > np.sqrt(1.5 * 1.2)]
    assert len(guided) >= 2
    assert np.abs(guided.imag).max() < 1e-9
