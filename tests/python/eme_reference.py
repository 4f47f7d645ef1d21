"""numpy references for the EME tests, written from the scattering equations
(the amplitudes at every junction solved as one linear system), not from the
engine's composition formulas."""

import numpy as np


def random_smatrix(rng, nf, n1, n2, reflection=0.3, transmission=0.5):
    """A generic S-matrix tuple whose junctions with others stay regular."""

    def block(r, c, scale):
        noise = rng.standard_normal((nf, r, c)) + 1j * rng.standard_normal((nf, r, c))
        return scale * noise / np.sqrt(2 * max(r, c, 1))

    eye = np.eye(n1, n2)
    return (block(n1, n1, reflection), eye + block(n1, n2, transmission), eye.T + block(n2, n1, transmission),
            block(n2, n2, reflection))


def identity_through(nf, n):
    zero = np.zeros((nf, n, n), complex)
    eye = np.broadcast_to(np.eye(n), (nf, n, n)).astype(complex)
    return zero, eye, eye.copy(), zero.copy()


def solve_chain(elements):
    """Scattering of a chain of S-matrix tuples E0 ... EM.

    At junction j (between Ej and Ej+1) u[j] travels rightwards and v[j]
    leftwards. Element i maps its incoming amplitudes (u[i-1] or the port-1
    input on the left, v[i] or the port-2 input on the right) to its outgoing
    ones (v[i-1] or port-1 output, u[i] or port-2 output).

    Returns the chain's S-matrix tuple and the lists u, v: u[j], v[j] have
    shape (nf, n_j, N1 + N2), one column per unit incident outer mode, port-1
    modes first.
    """
    nf = elements[0][0].shape[0]
    n1, n2 = elements[0][0].shape[1], elements[-1][3].shape[1]
    last = len(elements) - 1
    sizes = [e[3].shape[1] for e in elements[:-1]]
    starts = np.concatenate([[0], np.cumsum([2 * n for n in sizes])]).astype(int)
    u_of = [slice(starts[j], starts[j] + sizes[j]) for j in range(last)]
    v_of = [slice(starts[j] + sizes[j], starts[j + 1]) for j in range(last)]
    ports = {1: slice(0, n1), 2: slice(n1, n1 + n2)}
    unknowns, columns = int(starts[-1]), n1 + n2

    outer = np.zeros((nf, columns, columns), complex)  # rows: port-1 outputs, then port-2 outputs
    us = [np.zeros((nf, n, columns), complex) for n in sizes]
    vs = [np.zeros((nf, n, columns), complex) for n in sizes]
    for f in range(nf):
        system = np.eye(unknowns, dtype=complex)
        rhs = np.zeros((unknowns, columns), complex)
        out_rows = np.zeros((columns, unknowns), complex)
        out_rhs = np.zeros((columns, columns), complex)
        for i, (s11, s12, s21, s22) in enumerate(elements):
            left_in = ("x", u_of[i - 1]) if i > 0 else ("port", ports[1])
            right_in = ("x", v_of[i]) if i < last else ("port", ports[2])
            outputs = [(v_of[i - 1] if i > 0 else ("out", ports[1]), s11[f], s12[f]),
                       (u_of[i] if i < last else ("out", ports[2]), s21[f], s22[f])]
            for target, from_left, from_right in outputs:
                for (kind, cols), s in ((left_in, from_left), (right_in, from_right)):
                    if isinstance(target, tuple):  # an outer output, read after the solve
                        if kind == "x":
                            out_rows[target[1], cols] += s
                        else:
                            out_rhs[target[1], cols] += s
                    elif kind == "x":
                        system[target, cols] -= s
                    else:
                        rhs[target, cols] += s
        x = np.linalg.solve(system, rhs) if unknowns else np.zeros((0, columns), complex)
        outer[f] = out_rows @ x + out_rhs
        for j in range(last):
            us[j][f] = x[u_of[j]]
            vs[j][f] = x[v_of[j]]
    s = (outer[:, :n1, :n1], outer[:, :n1, n1:], outer[:, n1:, :n1], outer[:, n1:, n1:])
    return tuple(np.ascontiguousarray(b) for b in s), us, vs


def interface_equations(O11, O12, O21, O22, side):
    """Mode-matching rows (electric and magnetic continuity tested with the
    side-1 modes, then the side-2 modes) of one frequency for incidence from
    side 1 or 2: the unknowns are the transmissions into the other side, then
    the reflections; one right-hand column per incident mode."""
    if side == 1:
        A = np.block([[O21.T, -O11.T], [O12, O11], [O22.T, -O12.T], [O22, O21]])
        B = np.vstack([O11.T, O11, O12.T, O21])
        return A, B
    nm1, nm2 = O12.shape
    A = np.block([[O11.T, -O21.T], [O11, O12], [O12.T, -O22.T], [O21, O22]])
    B = np.vstack([O21.T, O12, O22.T, O22])
    flip = np.ones(2 * (nm1 + nm2))
    flip[nm1:2 * nm1] = flip[2 * nm1 + nm2:] = -1  # incidence from side 2 reverses the magnetic field
    return flip[:, None] * A, flip[:, None] * B


def interface_smatrix(O11, O12, O21, O22, weights):
    """Weighted least-squares interface S-matrix over all modes."""
    nf, nm1, nm2 = O12.shape
    s = [np.zeros((nf, nm1, nm1), complex), np.zeros((nf, nm1, nm2), complex),
         np.zeros((nf, nm2, nm1), complex), np.zeros((nf, nm2, nm2), complex)]
    for f in range(nf):
        W = np.concatenate([w[f] for w in weights], axis=1)
        for side, (t, r, n_other) in ((1, (2, 0, nm2)), (2, (1, 3, nm1))):
            A, B = interface_equations(O11[f], O12[f], O21[f], O22[f], side)
            X = np.linalg.lstsq(W @ A, W @ B, rcond=None)[0]
            s[t][f], s[r][f] = X[:n_other], X[n_other:]
    return tuple(s)
