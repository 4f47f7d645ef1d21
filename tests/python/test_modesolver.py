"""The mode-solver matrices: the tensorial operator and the colocation matrices."""

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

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




@pytest.fixture(autouse=True, scope="module")
def single_blas_thread():
    # Small dense eigenproblems: threads only contend on a shared machine.
    with threadpool_limits(1):
        yield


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
                with np.errstate(divide="ignore", invalid="ignore"):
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


def test_pec_box_gives_the_discrete_te_and_tm_indices():
    """Homogeneous isotropic medium in a PEC-walled box on a uniform grid: the
    eigenvalues are plus and minus the effective indices of the discrete TE
    (m, n >= 0, not both 0) and TM (m, n >= 1) modes, the TE and TM modes
    with m, n >= 1 coinciding."""
    nx, ny, dx, dy = 7, 5, 0.1, 0.13
    k0 = 2 * np.pi / 1.55
    eps, mu = 2.25, 1.2
    d = derivatives(np.full(nx, dx), np.full(ny, dy), False, False, k0)
    result = build(iso(eps, nx * ny), iso(mu, nx * ny), d, np.full(nx, dx), np.full(ny, dy), nx, ny)
    kx = 2 / dx * np.sin(np.arange(nx) * np.pi / (2 * nx))
    ky = 2 / dy * np.sin(np.arange(ny) * np.pi / (2 * ny))
    n2 = eps * mu - (kx[:, None] ** 2 + ky[None, :] ** 2) / k0**2
    n = np.sqrt(np.r_[n2.ravel()[1:], n2[1:, 1:].ravel()].astype(complex))
    assert spectrum_distance(scipy.linalg.eigvals(operator(result)), np.r_[n, -n]) < 1e-10


# ------------------------------------------------------ assembly against the formulas


def csr_with_extras(matrix, extras):
    """CSR tuple of a dense matrix plus extra (row, column, value) entries,
    each row's columns in decreasing order (so unsorted, with repeats)."""
    rows = [[(c, matrix[r, c]) for c in np.flatnonzero(matrix[r])] for r in range(matrix.shape[0])]
    for r, c, v in extras:
        rows[r].append((c, v))
    indptr = np.cumsum([0] + [len(row) for row in rows]).astype(np.int32)
    entries = [e for row in rows for e in sorted(row, key=lambda e: -e[0])]
    return (indptr, np.array([c for c, _ in entries], np.int32), np.array([v for _, v in entries], complex))


def oracle_case(seed, nx, ny, pmc_xmin, pmc_ymin, diagonal_tensors=False, far_entry=True):
    """With far_entry, one derivative entry couples two distant points, so the
    derivatives are not finite differences any more."""
    rng = np.random.default_rng(seed)
    n = nx * ny
    dls_x = rng.uniform(0.5, 2.0, nx)
    dls_y = rng.uniform(0.5, 2.0, ny)
    d = derivatives(dls_x, dls_y, pmc_xmin, pmc_ymin)
    # A repeated column (summed), an explicit zero (stored) and complex values.
    zero = (n - 1, 0, 0.0) if far_entry else (n - 1, n - 2, 0.0)
    d = [csr_with_extras(x * (1 + 0.5j), [(0, 1, 0.25 - 1j), zero]) for x in d]
    eps = random_tensor(rng, n, 1.0, 3.0)
    mu = random_tensor(rng, n, 1.0, 2.0)
    if diagonal_tensors:
        off = ~np.eye(3, dtype=bool)
        eps[off] = mu[off] = 0
    else:
        # Components that vanish at some points have no entries there.
        eps[0, 2, ::3] = 0
        mu[2, 1, 1::2] = 0
        eps[1, 0, 2] = 0
    return eps, mu, d, dls_x, dls_y


def stored_pattern(result, size):
    indptr, indices = result[0], result[1]
    for r in range(size):
        assert np.all(np.diff(indices[indptr[r]:indptr[r + 1]]) > 0)  # sorted, no repeats
    return csr_matrix(indptr, indices, np.ones(len(indices), bool), (size, size)).toarray()


@pytest.mark.parametrize("far_entry", [True, False], ids=["any derivatives", "finite differences"])
@pytest.mark.parametrize("nx, ny, pmc_xmin, pmc_ymin, backward, spacings, diagonal_tensors", [
    (4, 3, False, False, False, "both", False),
    (4, 3, True, False, True, "both", False),
    (3, 4, False, True, False, "both", True),
    (3, 3, True, True, False, "both", False),
    (4, 3, False, False, False, "y only", False),
    (1, 4, False, False, False, "both", False),
    (5, 1, False, False, False, "both", False),
])
def test_operator_equals_the_block_formulas(nx, ny, pmc_xmin, pmc_ymin, backward, spacings, diagonal_tensors,
                                            far_entry):
    """Values and stored pattern against the sixteen block formulas evaluated
    densely, with the PEC unknowns cut out of the full operator by keep."""
    eps, mu, d, dls_x, dls_y = oracle_case(5, nx, ny, pmc_xmin, pmc_ymin, diagonal_tensors, far_entry)
    if spacings == "y only":
        dls_x = None
    result = build(eps, mu, d, dls_x, dls_y, nx, ny, pmc_xmin, pmc_ymin, backward)
    keep = keep_mask(nx, ny, pmc_xmin, pmc_ymin)
    if keep.all():
        assert result[3] is None
    else:
        np.testing.assert_array_equal(result[3], keep)
    args = (eps, mu, d, dls_x, dls_y, nx, ny, pmc_xmin, pmc_ymin, backward)
    want = reference_operator(*args)
    size = want.shape[0]
    assert len(result[0]) == size + 1
    np.testing.assert_allclose(operator(result), want, rtol=0, atol=1e-12 * np.abs(want).max())
    np.testing.assert_array_equal(stored_pattern(result, size), reference_operator(*args, pattern=True))


def test_non_finite_components_are_stored():
    nx, ny = 3, 3
    eps, mu, d, dls_x, dls_y = oracle_case(2, nx, ny, True, True, diagonal_tensors=True)
    eps[0, 1, 4] = np.nan  # a NaN counts as non-zero
    mu[2, 2, 0] = 0        # 1/0 is stored and spreads
    result = build(eps, mu, d, dls_x, dls_y, nx, ny, True, True)
    want = reference_operator(eps, mu, d, dls_x, dls_y, nx, ny, True, True, False, pattern=True)
    np.testing.assert_array_equal(stored_pattern(result, 4 * nx * ny), want)
    assert not np.isfinite(result[2]).all()


def test_backward_negates_the_data_exactly():
    eps, mu, d, dls_x, dls_y = oracle_case(9, 4, 3, False, True)
    forward = build(eps, mu, d, dls_x, dls_y, 4, 3, False, True, False)
    backward = build(eps, mu, d, dls_x, dls_y, 4, 3, False, True, True)
    np.testing.assert_array_equal(forward[0], backward[0])
    np.testing.assert_array_equal(forward[1], backward[1])
    np.testing.assert_array_equal(backward[2], -forward[2])
    np.testing.assert_array_equal(forward[3], backward[3])
    for a, b in zip(forward[4:], backward[4:]):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("nx, ny, pmc_xmin, pmc_ymin, removed, size", [
    (2, 2, False, False, [4, 5, 8, 9, 0, 2, 12, 14], 8),
    (1, 1, False, False, None, 4),
    (3, 1, True, False, None, 12),   # the y-min wall needs Ny > 1
    (3, 1, False, False, [3, 6], 10),
])
def test_pec_unknowns_removed(nx, ny, pmc_xmin, pmc_ymin, removed, size):
    n = nx * ny
    result = build(iso(2.0, n), iso(1.0, n), [np.eye(n)] * 4, np.ones(nx), np.ones(ny), nx, ny, pmc_xmin, pmc_ymin)
    if removed is None:
        assert result[3] is None
    else:
        assert result[3].dtype == np.bool_ and result[3].shape == (4 * n,)
        assert sorted(np.flatnonzero(~result[3])) == sorted(removed)
    assert len(result[0]) == size + 1


def test_result_types():
    eps, mu, d, dls_x, dls_y = oracle_case(1, 3, 2, False, False)
    result = build(eps.real.copy(), mu, d, dls_x, dls_y, 3, 2)  # float64 tensors are converted
    assert type(result) is tuple and len(result) == 8
    assert [a.dtype for a in result[:3]] == [np.int32, np.int32, np.complex128]
    for item in result[4:]:
        assert type(item) is tuple and [a.dtype for a in item] == [np.int32, np.int32, np.float64]
        assert len(item[0]) == 7
    # The colocation matrices are the unweighted ones.
    for got, want in zip(result[4:], ext._build_colocation_matrices(3, 2, dls_x, dls_y, False, False)):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("nx, ny, pmc", [(0, 3, False), (3, 0, True), (0, 0, False), (4, 0, False)])
def test_empty_axis_gives_empty_matrices(nx, ny, pmc):
    empty = (np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, complex))
    result = ext._build_tensorial_matrix(np.zeros((3, 3, 0), complex), np.zeros((3, 3, 0), complex),
                                         empty, empty, empty, empty, np.ones(nx), np.ones(ny), nx, ny,
                                         pmc, pmc, False)
    assert result[0].tolist() == [0] and len(result[1]) == len(result[2]) == 0 and result[3] is None
    for item in [*result[4:], *ext._build_colocation_matrices(nx, ny, np.ones(nx), np.ones(ny), pmc, pmc)]:
        assert item[0].tolist() == [0] and len(item[1]) == len(item[2]) == 0


# ------------------------------------------------------------ colocation


def colocation_rows(item, n):
    m = csr_matrix(*item, (n, n))
    return [dict(zip(m.indices[m.indptr[r]:m.indptr[r + 1]].tolist(), m.data[m.indptr[r]:m.indptr[r + 1]].tolist()))
            for r in range(n)]


@pytest.mark.parametrize("pmc, cxf_row0, cxb_row0", [(False, {1: 0.5}, {0: 1.0}), (True, {0: 0.5, 1: 0.5}, {})])
def test_colocation_boundary_rows(pmc, cxf_row0, cxb_row0):
    cxf, cxb, cyf, cyb = ext._build_colocation_matrices(3, 1, np.array([1.0, 1.0, 2.0]), np.ones(1), pmc, False)
    assert colocation_rows(cxf, 3) == [cxf_row0, {1: 0.5, 2: 0.5}, {2: 0.5}]
    assert colocation_rows(cxb, 3) == [cxb_row0, {0: 0.5, 1: 0.5}, {1: 2 / 3, 2: 1 / 3}]
    assert colocation_rows(cyf, 3) == colocation_rows(cyb, 3) == [{0: 1.0}, {1: 1.0}, {2: 1.0}]


@pytest.mark.parametrize("pmc_xmin, pmc_ymin", [(False, False), (True, True)])
def test_colocation_interpolates_linear_functions(pmc_xmin, pmc_ymin):
    """Forward matrices carry point values to the midpoints, backward ones
    interpolate midpoint values onto the points; exact for linear fields in
    the interior, with the boundary rows that the walls imply."""
    rng = np.random.default_rng(11)
    nx, ny = 6, 5
    dls_x, dls_y = rng.uniform(0.2, 1.0, nx), rng.uniform(0.2, 1.0, ny)
    x = np.r_[0, np.cumsum(dls_x)[:-1]]  # points
    y = np.r_[0, np.cumsum(dls_y)[:-1]]
    xm, ym = x + dls_x / 2, y + dls_y / 2  # midpoints
    f = lambda u, v: (1.5 + 2.0 * u[:, None] - 0.7 * v[None, :]).ravel()
    n = nx * ny
    cxf, cxb, cyf, cyb = (csr_matrix(*c, (n, n)) for c in
                          ext._build_colocation_matrices(nx, ny, dls_x, dls_y, pmc_xmin, pmc_ymin))
    grid = lambda values: values.reshape(nx, ny)
    got = grid(cxf @ f(x, y))
    np.testing.assert_allclose(got[1:-1], grid(f(xm, y))[1:-1], rtol=1e-14)
    np.testing.assert_allclose(got[-1], 0.5 * grid(f(x, y))[-1], rtol=1e-14)
    np.testing.assert_allclose(got[0], 0.5 * (grid(f(x, y))[1] + pmc_xmin * grid(f(x, y))[0]), rtol=1e-14)
    got = grid(cxb @ f(xm, y))
    np.testing.assert_allclose(got[1:], grid(f(x, y))[1:], rtol=1e-14)
    np.testing.assert_allclose(got[0], 0 if pmc_xmin else grid(f(xm, y))[0], rtol=1e-14)
    got = grid(cyf @ f(x, y))
    np.testing.assert_allclose(got[:, 1:-1], grid(f(x, ym))[:, 1:-1], rtol=1e-14)
    np.testing.assert_allclose(got[:, 0], 0.5 * (grid(f(x, y))[:, 1] + pmc_ymin * grid(f(x, y))[:, 0]), rtol=1e-14)
    got = grid(cyb @ f(x, ym))
    np.testing.assert_allclose(got[:, 1:], grid(f(x, y))[:, 1:], rtol=1e-14)
    np.testing.assert_allclose(got[:, 0], 0 if pmc_ymin else grid(f(x, ym))[:, 0], rtol=1e-14)


def test_colocation_single_point_axes_are_identities():
    for pmc in (False, True):
        for item in ext._build_colocation_matrices(1, 1, np.ones(1), np.ones(1), pmc, pmc):
            assert colocation_rows(item, 1) == [{0: 1.0}]
        cxf, cxb, _, _ = ext._build_colocation_matrices(1, 3, np.ones(1), np.ones(3), pmc, pmc)
        assert colocation_rows(cxf, 3) == colocation_rows(cxb, 3) == [{0: 1.0}, {1: 1.0}, {2: 1.0}]


def test_colocation_zero_weight_dropped_nan_weight_stored():
    _, cxb, _, _ = ext._build_colocation_matrices(4, 1, np.array([0.0, 1.0, 0.0, 0.0]), np.ones(1), False, False)
    rows = colocation_rows(cxb, 4)
    assert rows[:3] == [{0: 1.0}, {0: 1.0}, {2: 1.0}]
    assert sorted(rows[3]) == [2, 3] and all(np.isnan(v) for v in rows[3].values())


# ------------------------------------------------------------ arguments


def valid_args(nx=2, ny=2):
    n = nx * ny
    eye = csr_tuple(np.eye(n))
    return dict(eps=iso(2.0, n), mu=iso(1.0, n), dxf=eye, dxb=eye, dyf=eye, dyb=eye, dls_x=np.ones(nx),
                dls_y=np.ones(ny), Nx=nx, Ny=ny, pmc_xmin=False, pmc_ymin=False, backward=False)


EYE4 = csr_tuple(np.eye(4))
I32 = np.int32


@pytest.mark.parametrize("override, error, message", [
    (dict(eps=iso(2.0, 4).tolist()), TypeError, "Argument 'eps' must be a numpy array."),
    (dict(eps=np.zeros((3, 4), complex)), TypeError, "Argument 'eps' must be a 3D complex128 array."),
    (dict(eps=np.zeros((3, 3, 4), "U1")), TypeError, "Argument 'eps' must be a 3D complex128 array."),
    (dict(eps=np.zeros((3, 3, 5)), mu=None), ValueError, "Argument 'eps' must have shape (3, 3, 4), got (3, 3, 5)."),
    (dict(mu=None, dxf=None), TypeError, "Argument 'mu' must be a numpy array."),
    (dict(mu=np.zeros((2, 3, 4), complex)), ValueError,
     "Argument 'mu' must have shape (3, 3, 4), got (2, 3, 4)."),
    (dict(dxf=list(EYE4)), TypeError, "Argument 'dxf' must be a tuple of (indptr, indices, data)."),
    (dict(dxb=EYE4[:2], dyf=None), TypeError, "Argument 'dxb' must be a tuple of (indptr, indices, data)."),
    (dict(dyf=(EYE4[0], EYE4[1].astype(np.int64), EYE4[2])), TypeError,
     "Failed to convert dyf arrays to required types."),
    (dict(dyb=(EYE4[0], EYE4[1], np.ones((4, 1)))), TypeError, "Failed to convert dyb arrays to required types."),
    (dict(dyb=(EYE4[0][:4], EYE4[1], EYE4[2])), ValueError, "dyb indptr has wrong size 4, expected 5."),
    (dict(dxf=(np.array([0, 2, 1, 3, 4], I32), EYE4[1], EYE4[2])), ValueError,
     "dxf indptr must be non-decreasing from a value >= 0."),
    (dict(dxf=(np.array([-1, 1, 2, 3, 4], I32), EYE4[1], EYE4[2])), ValueError,
     "dxf indptr must be non-decreasing from a value >= 0."),
    (dict(dxb=(np.array([0, 1, 2, 3, 5], I32), EYE4[1], EYE4[2])), ValueError,
     "dxb indptr ends at 5, beyond its 4 indices or 4 data values."),
    (dict(dxb=(EYE4[0], EYE4[1], EYE4[2][:3])), ValueError,
     "dxb indptr ends at 4, beyond its 4 indices or 3 data values."),
    (dict(dyf=(EYE4[0], np.array([0, 1, 4, 3], I32), EYE4[2])), ValueError, "dyf indices must lie in 0..3."),
    (dict(dyf=(EYE4[0], np.array([0, -1, 2, 3], I32), EYE4[2])), ValueError, "dyf indices must lie in 0..3."),
    (dict(dls_x=np.ones(2, complex)), TypeError, "Argument 'dls_x' must be a 1D float64 array or None."),
    (dict(dls_x=np.ones((2, 1))), TypeError, "Argument 'dls_x' must be a 1D float64 array or None."),
    (dict(dls_x=np.ones(3)), ValueError, "Argument 'dls_x' must have 2 elements, got 3."),
    (dict(dls_y="ab"), TypeError, "Argument 'dls_y' must be a 1D float64 array or None."),
    (dict(dls_y=[1.0]), ValueError, "Argument 'dls_y' must have 2 elements, got 1."),
    (dict(Nx=-1, eps=None), ValueError, "Nx and Ny must be non-negative, got Nx=-1, Ny=2."),
    (dict(Nx=30000, Ny=30000, eps=None), ValueError,
     "Grid of 30000 x 30000 points is too large: 4*Nx*Ny must not exceed 2147483647."),
    (dict(Nx=2**15, Ny=2**14, eps=None), ValueError,
     "Grid of 32768 x 16384 points is too large: 4*Nx*Ny must not exceed 2147483647."),
])
def test_tensorial_argument_errors(override, error, message):
    with pytest.raises(error) as info:
        ext._build_tensorial_matrix(**{**valid_args(), **override})
    assert str(info.value) == message


def test_tensorial_accepts_lists_and_tuple_subclasses():
    class Csr(tuple):
        pass

    args = valid_args()
    lists = Csr(x.tolist() for x in EYE4)
    result = ext._build_tensorial_matrix(**{**args, "dxf": lists, "dls_x": None, "dls_y": [1.0, 1.0]})
    assert len(result) == 8 and [len(c[0]) for c in result[4:]] == [5] * 4
    with pytest.raises(TypeError, match="_build_tensorial_matrix"):
        ext._build_tensorial_matrix(*list(args.values())[:-1])


@pytest.mark.parametrize("args, error, message", [
    ((3, 1, np.ones(3), None, False, False), TypeError, "dls_x and dls_y must be float64 arrays"),
    ((3, 1, np.ones(3, complex), np.ones(1), False, False), TypeError, "dls_x and dls_y must be float64 arrays"),
    ((3, 1, np.ones(2), np.ones(3), False, False), ValueError, "dls_x must have length Nx=3, got 2"),
    ((3, 1, np.ones(3), np.ones(3), False, False), ValueError, "dls_y must have length Ny=1, got 3"),
    ((-1, 1, np.ones(0), np.ones(1), False, False), ValueError, "Nx and Ny must be non-negative, got Nx=-1, Ny=1."),
    ((40000, 40000, None, None, False, False), ValueError,
     "Grid of 40000 x 40000 points is too large: 2*Nx*Ny must not exceed 2147483647."),
])
def test_colocation_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        ext._build_colocation_matrices(*args)
    assert str(info.value) == message


def test_docstrings():
    doc = ext._build_tensorial_matrix.__doc__.splitlines()
    assert doc[:4] == [
        "_build_tensorial_matrix(eps, mu, dxf, dxb, dyf, dyb, dls_x, dls_y, Nx, Ny, pmc_xmin, pmc_ymin, backward)",
        "---", "", "Build the 4N\u00d74N sparse matrix for tensorial (fully anisotropic) mode solving."]
    names = "eps mu dxf dxb dyf dyb dls_x dls_y Nx Ny pmc_xmin pmc_ymin backward".split()
    assert [line.split(" : ")[0] for line in doc if " : " in line] == names
    assert "    Forward/backward x/y derivative matrices as (indptr, indices, data) tuples" in doc
    doc = ext._build_colocation_matrices.__doc__.splitlines()
    assert doc[:4] == ["_build_colocation_matrices(Nx, Ny, dls_x, dls_y, pmc_xmin, pmc_ymin)", "---", "",
                       "Build the colocation matrices used for Ez/Hz field computation."]
    assert [line.split(" : ")[0] for line in doc if " : " in line] == "Nx Ny dls_x dls_y pmc_xmin pmc_ymin".split()
    assert doc[-1] == "    (cxf, cxb, cyf, cyb) where each is a tuple of (indptr, indices, data) CSR components"


def test_functions_release_every_reference():
    args = valid_args()
    watched = [args["eps"], args["mu"], *args["dxf"], args["dls_x"]]
    assert_no_leaks(lambda: ext._build_tensorial_matrix(**args), *watched)

    def failing(**override):
        def call():
            with pytest.raises((TypeError, ValueError)):
                ext._build_tensorial_matrix(**{**args, **override})
        return call

    assert_no_leaks(failing(dyb=(EYE4[0][:4], EYE4[1], EYE4[2])), *watched)
    assert_no_leaks(failing(dyb=(EYE4[0], EYE4[1], [1, 2])), *watched)
    assert_no_leaks(failing(dls_y=np.ones(3)), *watched)
    dls = np.ones(3)
    assert_no_leaks(lambda: ext._build_colocation_matrices(3, 1, dls, np.ones(1), True, False), dls)

    def bad_length():
        with pytest.raises(ValueError):
            ext._build_colocation_matrices(3, 2, dls, np.ones(1), True, False)

    assert_no_leaks(bad_length, dls)
