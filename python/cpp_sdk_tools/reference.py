"""Reference negacyclic number-theoretic transforms in pure Python.

The forward transform maps coefficients a_0..a_{n-1} to the evaluations
a(psi^(2j+1)) mod q in natural slot order j; the inverse undoes it. The
butterflies are the same in-place Cooley-Tukey / Gentleman-Sande loops that
the native transforms run over the context's bit-reversed twiddle tables.
"""

from __future__ import annotations

from typing import Sequence

from .numbers import bit_reverse, bit_reversed_powers, mod_inverse


def _check_size(n: int, given: int) -> int:
    if n < 1 or n & (n - 1):
        raise ValueError(f"transform size {n} is not a power of two")
    if given != n:
        raise ValueError(f"expected {n} entries, got {given}")
    return n.bit_length() - 1


def forward_transform(coeffs: Sequence[int], q: int, psi: int, n: int) -> list[int]:
    """Evaluations a(psi^(2j+1)) mod q for j = 0..n-1."""
    logn = _check_size(n, len(coeffs))
    twiddles = bit_reversed_powers(psi, q, n)
    a = [c % q for c in coeffs]
    t, m = n, 1
    while m < n:
        t //= 2
        for i in range(m):
            s = twiddles[m + i]
            j1 = 2 * i * t
            for j in range(j1, j1 + t):
                u, v = a[j], s * a[j + t] % q
                a[j], a[j + t] = (u + v) % q, (u - v) % q
        m *= 2
    return [a[bit_reverse(j, logn)] for j in range(n)]


def inverse_transform(values: Sequence[int], q: int, psi: int, n: int) -> list[int]:
    """Coefficients in [0, q) of the polynomial whose evaluations at
    psi^(2j+1) are `values`."""
    logn = _check_size(n, len(values))
    twiddles = bit_reversed_powers(mod_inverse(psi, q), q, n)
    a = [values[bit_reverse(j, logn)] % q for j in range(n)]
    w, h = 1, n // 2
    while h > 0:
        for i in range(n // 2):
            g = i // w
            s = twiddles[h + g]
            j = i + w * g
            u, v = a[j], a[j + w]
            a[j], a[j + w] = (u + v) % q, (u - v) * s % q
        w *= 2
        h //= 2
    n_inv = mod_inverse(n, q)
    return [x * n_inv % q for x in a]
