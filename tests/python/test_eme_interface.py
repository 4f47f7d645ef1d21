import sys
import types

import numpy as np
import pytest
import scipy.optimize

import quelvox_extras.extension as ext
from eme_reference import interface_smatrix
from quelvox.log import log
from refcheck import assert_no_leaks

FAILED = ("Failed to impose EME constraint at cell index {} and mode index {}. "
          "Using unconstrained calculation here.")


def weights_identity(nf, nm1, nm2):
    R = 2 * (nm1 + nm2)
    eye = np.broadcast_to(np.eye(R, dtype=complex), (nf, R, R))
    cuts = np.cumsum([0, nm1, nm1, nm2, nm2])
    return [np.ascontiguousarray(eye[:, :, cuts[k]:cuts[k + 1]]) for k in range(4)]


def problem(E1, H1, E2, H2, nf=1):
    """Overlaps and fluxes of two mode sets sampled with u/v components."""
    (E1u, E1v), (H1v, H1u), (E2u, E2v), (H2v, H2u) = E1, H1, E2, H2
    w = np.full(E1u.shape[-1], 2.0)
    o = ext._eme_compute_overlap
    O11, O12 = o(E1u, E1v, H1v, H1u, w, w), o(E1u, E1v, H2v, H2u, w, w)
    O21, O22 = o(E2u, E2v, H1v, H1u, w, w), o(E2u, E2v, H2v, H2u, w, w)
    flux1 = ext._eme_compute_flux(E1u, E1v, H1v, H1u, w, w)
    flux2 = ext._eme_compute_flux(E2u, E2v, H2v, H2u, w, w)
    return dict(O11=O11, O12=O12, O21=O21, O22=O22, flux1=flux1, flux2=flux2)


def solve(p, constraint=None, cell_index=3, **masks):
    nf, nm1, nm2 = p["O12"].shape
    lf, lb, rf, rb = weights_identity(nf, nm1, nm2)
    return ext._eme_compute_interface_smatrix(
        None, nm1, nm2, p["O11"], p["O12"], p["O21"], p["O22"], p["flux1"], p["flux2"], cell_index, constraint,
        lf, lb, rf, rb, **masks)


def step(z1, z2):
    one, zero = np.ones((1, 1, 1), complex), np.zeros((1, 1, 1), complex)
    return problem((one, zero), (one / z1, zero), (one, zero), (one / z2, zero))


@pytest.fixture(autouse=True)
def clear_log():
    log.warnings.clear()
    yield
    log.warnings.clear()


def test_step_between_two_impedances_gives_the_fresnel_forms():
    z1, z2 = 1.0, 3.0
    s11, s12, s21, s22 = solve(step(z1, z2))
    np.testing.assert_allclose(s11[0, 0, 0], (z2 - z1) / (z2 + z1), rtol=1e-12)
    np.testing.assert_allclose(s21[0, 0, 0], 2 * z2 / (z1 + z2), rtol=1e-12)
    np.testing.assert_allclose(s22[0, 0, 0], (z1 - z2) / (z1 + z2), rtol=1e-12)
    np.testing.assert_allclose(s12[0, 0, 0], 2 * z1 / (z1 + z2), rtol=1e-12)


def test_orthogonal_remixing_is_pure_transmission():
    rng = np.random.default_rng(3)
    nm = 4
    q, _ = np.linalg.qr(rng.standard_normal((nm, nm)))
    eye, zero = np.eye(nm)[None].astype(complex), np.zeros((1, nm, nm), complex)
    mixed = (q[None] + 0j)
    s11, s12, s21, s22 = solve(problem((eye, zero), (eye, zero), (mixed, zero), (mixed, zero)))
    np.testing.assert_allclose(s21[0], q, atol=1e-12)
    np.testing.assert_allclose(s12[0], q.T, atol=1e-12)
    np.testing.assert_allclose(s11, 0, atol=1e-12)
    np.testing.assert_allclose(s22, 0, atol=1e-12)


def test_trial_masks_select_the_kept_modes():
    p = step(1.0, 2.0)
    s11, s12, s21, s22 = solve(p, trial_mask1=np.array([False]))
    assert (s11.shape, s12.shape, s21.shape, s22.shape) == ((1, 0, 0), (1, 0, 1), (1, 1, 0), (1, 1, 1))
    # Side 2 alone: the reflection is the least-squares fit of the four rows
    # (magnetic rows sign-flipped for incidence from side 2).
    a = np.array([-p["O21"][0, 0, 0], -p["O12"][0, 0, 0], -p["O22"][0, 0, 0], -p["O22"][0, 0, 0]])
    b = np.array([p["O21"][0, 0, 0], -p["O12"][0, 0, 0], p["O22"][0, 0, 0], -p["O22"][0, 0, 0]])
    np.testing.assert_allclose(s22[0, 0, 0], np.vdot(a, b) / np.vdot(a, a), rtol=1e-12)


def random_problem(rng, nf=2, nm1=3, nm2=2):
    def pair(n):
        return rng.standard_normal((nf, n, 6)) + 1j * rng.standard_normal((nf, n, 6))

    return problem((pair(nm1), pair(nm1)), (pair(nm1), pair(nm1)), (pair(nm2), pair(nm2)), (pair(nm2), pair(nm2)))


def power_balance(p, s, f, a):
    """Incident minus outgoing power for unit incidence of side-1 mode a."""
    P1, P2 = p["flux1"][f], p["flux2"][f]
    r, t = s[0][f, :, a], s[2][f, :, a]
    return P1[a].real + 2 * r[a].imag * P1[a].imag - np.sum(P2.real * abs(t) ** 2) - np.sum(P1.real * abs(r) ** 2)


def test_weighted_least_squares_matches_the_equations():
    rng = np.random.default_rng(6)
    p = random_problem(rng, nf=2, nm1=3, nm2=4)
    R = 14
    weights = rng.standard_normal((2, R, R)) + 1j * rng.standard_normal((2, R, R)) + 4 * np.eye(R)
    blocks = np.split(weights, np.cumsum([3, 3, 4]), axis=2)
    got = ext._eme_compute_interface_smatrix(None, 3, 4, p["O11"], p["O12"], p["O21"], p["O22"], p["flux1"],
                                             p["flux2"], 0, None, *[np.ascontiguousarray(b) for b in blocks])
    want = interface_smatrix(p["O11"], p["O12"], p["O21"], p["O22"], blocks)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-10, atol=1e-10)


def test_constrained_solve_with_scipy_conserves_power():
    rng = np.random.default_rng(8)
    p = random_problem(rng)
    p["flux1"], p["flux2"] = abs(p["flux1"].real) + 0.1, abs(p["flux2"].real) + 0.1
    free = solve(p)
    conserved = solve(p, constraint="conserve")
    passive = solve(p, constraint="passive")
    assert log.warnings == []
    for f in range(2):
        for a in range(3):
            assert abs(power_balance(p, free, f, a)) > 1e-3  # least squares alone does not conserve it
            np.testing.assert_allclose(power_balance(p, conserved, f, a), 0, atol=1e-4)
            assert power_balance(p, passive, f, a) > -1e-4


class FakeMinimize:
    """Records the calls and answers with a scripted result."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __call__(self, fun, x0, **kwargs):
        self.calls.append((fun, x0.copy(), kwargs))
        return self.answer(fun, x0, kwargs)


@pytest.fixture
def fake_minimize(monkeypatch):
    def install(answer):
        fake = FakeMinimize(answer)
        monkeypatch.setattr(scipy.optimize, "minimize", fake)
        return fake

    return install


def result(**fields):
    return types.SimpleNamespace(**fields)


def test_minimize_receives_the_fixed_arguments_and_the_callbacks(fake_minimize):
    rng = np.random.default_rng(1)
    p = random_problem(rng, nf=1)
    free = solve(p)
    fake = fake_minimize(lambda fun, x0, kw: result(success=True, x=x0 + 1.0))
    s = solve(p, constraint="passive")
    assert len(fake.calls) == 3 + 2  # one per kept incident mode and side
    fun, x0, kwargs = fake.calls[0]
    n = 5
    assert x0.dtype == np.float64 and x0.shape == (2 * n,)
    np.testing.assert_allclose(x0[:2], free[2][0, :, 0].real)  # transmissions into side 2 first
    np.testing.assert_allclose(x0[n + 2:n + 5], free[0][0, :, 0].imag)
    assert kwargs["method"] == "SLSQP"
    assert kwargs["options"] == {"ftol": 1e-6, "disp": False, "maxiter": 1000}
    (cons,) = kwargs["constraints"]
    assert set(cons) == {"type", "fun", "jac"} and cons["type"] == "ineq"
    assert fun.__name__ == "_obj" and cons["fun"].__name__ == "_cons" and cons["jac"].__name__ == "_jac"
    # The successful answer x0 + 1 replaced column 0 of side 1.
    np.testing.assert_allclose(s[2][0, :, 0], free[2][0, :, 0] + 1 + 1j, rtol=1e-12)
    np.testing.assert_allclose(s[0][0, :, 0], free[0][0, :, 0] + 1 + 1j, rtol=1e-12)

    # Callback values against their definitions.
    P = p["flux1"][0, 0]
    w = np.concatenate([p["flux2"][0].real, p["flux1"][0].real] * 2)
    c = np.zeros(2 * n)
    c[n + 2] = 1.0
    x = rng.standard_normal(2 * n)
    expected_cons = (2 * (c @ x) * P.imag + (P.real - np.sum(w * x * x))) / np.sum(abs(w))
    assert cons["fun"](x) == pytest.approx(expected_cons, rel=1e-13)
    np.testing.assert_allclose(cons["jac"](x), (2 * c * P.imag - 2 * x * w) / np.sum(abs(w)), rtol=1e-13)
    assert fun(x0) >= 0.0 and fun(x0) < fun(x0 + 1.0)  # least squares minimise the objective
    # The callbacks outlive the solve safely and check the length of x.
    assert fun(x) == fun(x)
    with pytest.raises(ValueError, match="Array 'x' has length 3; expected 10."):
        cons["fun"](np.ones(3))
    with pytest.raises(ValueError):  # numpy's own conversion error
        cons["jac"]("not numbers")

    solve(p, constraint="Passive")
    assert fake.calls[-1][2]["constraints"][0]["type"] == "eq"


@pytest.mark.parametrize(
    "answer",
    [
        lambda fun, x0, kw: result(success=False, x=x0 + 1.0),
        lambda fun, x0, kw: result(success=True, x=x0[:-1]),  # wrong length: a failed solve
        lambda fun, x0, kw: result(x=x0 + 1.0),  # no success attribute
    ],
)
def test_unsuccessful_solves_keep_least_squares_and_warn(fake_minimize, answer):
    p = random_problem(np.random.default_rng(2), nf=1, nm1=2, nm2=1)
    free = solve(p)
    fake_minimize(answer)
    s = solve(p, constraint="passive", cell_index=7)
    for g, w in zip(s, free):
        np.testing.assert_array_equal(g, w)
    assert log.warnings == [FAILED.format(7, 0), FAILED.format(7, 1), FAILED.format(7, 0)]


def test_unreadable_solution_keeps_least_squares_silently(fake_minimize):
    p = random_problem(np.random.default_rng(2), nf=1, nm1=2, nm2=1)
    free = solve(p)
    fake_minimize(lambda fun, x0, kw: result(success=True, x="not numbers"))
    for g, w in zip(solve(p, constraint="passive"), free):
        np.testing.assert_array_equal(g, w)
    assert log.warnings == []


def test_warning_names_the_position_among_kept_modes(fake_minimize):
    p = random_problem(np.random.default_rng(4), nf=1, nm1=3, nm2=2)
    fake_minimize(lambda fun, x0, kw: result(success=False))
    solve(p, constraint="passive", cell_index=2, trial_mask1=np.array([False, True, True]),
          trial_mask2=np.array([False, False]))
    assert log.warnings == [FAILED.format(2, 0), FAILED.format(2, 1)]


def test_zero_right_hand_side_skips_the_optimisation(fake_minimize):
    one, zero = np.ones((1, 1, 2), complex), np.zeros((1, 1, 2), complex)
    dead = np.zeros((1, 1, 2), complex)  # a side-1 mode without fields
    E1 = (np.concatenate([one, dead], axis=1), np.zeros((1, 2, 2), complex))
    p = problem(E1, E1, (one, zero), (one, zero))
    fake = fake_minimize(lambda fun, x0, kw: result(success=False))
    solve(p, constraint="passive")
    assert len(fake.calls) == 2  # side-1 mode 0 and side-2 mode 0 only
    assert len(log.warnings) == 2


def test_minimize_errors_fail_the_call(fake_minimize):
    class Boom(Exception):
        pass

    def answer(fun, x0, kw):
        raise Boom("optimiser failed")

    fake_minimize(answer)
    with pytest.raises(Boom):
        solve(step(1.0, 2.0), constraint="passive")


def test_logger_is_best_effort(fake_minimize, monkeypatch):
    fake_minimize(lambda fun, x0, kw: result(success=False))
    monkeypatch.setitem(sys.modules, "quelvox.log", None)
    free = solve(step(1.0, 2.0))
    for g, w in zip(solve(step(1.0, 2.0), constraint="passive"), free):
        np.testing.assert_array_equal(g, w)
    broken = types.SimpleNamespace(log=types.SimpleNamespace(warning=lambda text: 1 / 0))
    monkeypatch.setitem(sys.modules, "quelvox.log", broken)
    solve(step(1.0, 2.0), constraint="passive")


@pytest.mark.parametrize("answer", [lambda *a, **k: (np.ones((3, 3)),), lambda *a, **k: 5])
def test_malformed_least_squares_solution_is_a_runtime_error(monkeypatch, answer):
    monkeypatch.setattr(np.linalg, "lstsq", answer)
    with pytest.raises(RuntimeError, match=r"lstsq did not return a complex solution of shape \(2, 1\)."):
        solve(step(1.0, 2.0))


def arguments(**override):
    nf, nm1, nm2 = 1, 2, 1
    rng = np.random.default_rng(0)
    p = random_problem(rng, nf, nm1, nm2)
    lf, lb, rf, rb = weights_identity(nf, nm1, nm2)
    args = dict(freqs=None, nm1=nm1, nm2=nm2, **p, cell_index=0, constraint=None, interface_left_forward=lf,
                interface_left_backward=lb, interface_right_forward=rf, interface_right_backward=rb)
    args.update(override)
    return args


SHAPE3 = "Array '{}' has shape ({}, {}, {}); expected ({}, {}, {})."


@pytest.mark.parametrize(
    "override, error, message",
    [
        (dict(nm1=3), ValueError, SHAPE3.format("O11", 1, 2, 2, 1, 3, 3)),
        (dict(O21=np.ones((1, 2, 2))), ValueError, SHAPE3.format("O21", 1, 2, 2, 1, 1, 2)),
        (dict(flux2=np.ones((1, 2))), ValueError, "Array 'flux2' has shape (1, 2); expected (1, 1)."),
        (dict(flux1="x"), TypeError, "Expected a complex128 numpy array."),
        (dict(interface_left_forward=None), ValueError, "Array 'interface_left_forward' is required."),
        (dict(interface_right_backward=None), ValueError, "Array 'interface_right_backward' is required."),
        (dict(interface_right_backward=None, interface_left_backward=np.ones((1, 6, 3))), ValueError,
         "Array 'interface_left_backward' has shape (1, 6, 3); expected (1, weight_rows, 2)."),
        (dict(interface_right_forward=np.ones((1, 6))), TypeError, "Expected a complex128 numpy array."),
        (dict(interface_right_forward=np.ones((1, 5, 1))), ValueError,
         "All interface weight arrays must have the same number of rows."),
        (dict(interface_left_forward=np.ones((1, 7, 2)), interface_left_backward=np.ones((1, 7, 2)),
              interface_right_forward=np.ones((1, 7, 1)), interface_right_backward=np.ones((1, 7, 1))),
         ValueError, "Interface weight arrays have 7 rows; expected the square overlap-equation weight with 6 rows."),
        (dict(trial_mask1=np.array([1, 0])), TypeError, "Expected a bool numpy array."),
        (dict(trial_mask2=np.array([True, False])), ValueError, "Array 'trial_mask2' has length 2; expected 1."),
        (dict(constraint=3), TypeError, None),
    ],
)
def test_argument_errors(override, error, message):
    with pytest.raises(error) as info:
        ext._eme_compute_interface_smatrix(**arguments(**override))
    if message is not None:
        assert str(info.value) == message


def test_freqs_is_never_read():
    a = ext._eme_compute_interface_smatrix(**arguments(freqs=object()))
    b = ext._eme_compute_interface_smatrix(**arguments())
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_both_paths_release_every_object(monkeypatch):
    args = arguments()
    arrays = [v for v in args.values() if isinstance(v, np.ndarray)]
    assert_no_leaks(lambda: ext._eme_compute_interface_smatrix(**args), *arrays)

    def answer(fun, x0, **kwargs):  # succeeds for some columns, fails for others
        fun(x0)
        kwargs["constraints"][0]["jac"](x0)
        return result(success=bool(x0[0] > 0), x=x0)

    monkeypatch.setattr(scipy.optimize, "minimize", answer)
    constrained = dict(args, constraint="passive")
    # A long warm-up lets the interpreter's free lists fill first.
    assert_no_leaks(lambda: ext._eme_compute_interface_smatrix(**constrained), *arrays, warmup=500)
    log.warnings.clear()
    bad = dict(args, interface_right_backward=None)

    def failing():
        with pytest.raises(ValueError):
            ext._eme_compute_interface_smatrix(**bad)

    assert_no_leaks(failing, *arrays)


def test_docstring_opens_with_signature_and_description():
    lines = ext._eme_compute_interface_smatrix.__doc__.splitlines()
    assert lines[0] == (
        "_eme_compute_interface_smatrix(freqs, nm1, nm2, O11, O12, O21, O22, flux1, flux2, cell_index, constraint, "
        "interface_left_forward, interface_left_backward, interface_right_forward, interface_right_backward, "
        "trial_mask1=None, trial_mask2=None)")
    assert lines[1:3] == ["---", "Interface S-matrix computation."]
