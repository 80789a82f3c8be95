"""Serialized `Context` messages built from first principles.

Every table is derived from the parameters: for each modulus q with a
primitive 2n-th root of unity psi, the forward twiddles are psi^bitrev(i),
the inverse ones psi^-bitrev(i), and the slot order is the bit-reversal
permutation, so that slot j of the forward transform holds a(psi^(2j+1)).
"""

from __future__ import annotations

import cmath
import math
import random
from dataclasses import dataclass, field
from typing import Any, Sequence

from cpp_sdk_proto.serialization import context_pb2

from .numbers import (
    bit_reverse,
    bit_reversed_powers,
    is_prime,
    mod_inverse,
    ntt_primes,
    primitive_root_2n,
)
from .reference import forward_transform
from .tensors import Tensor, to_holder, to_holder_bytes


@dataclass(frozen=True)
class ParameterSet:
    """Scheme parameters; `moduli` are the ciphertext primes, each = 1 mod 2n."""

    name: str
    n: int
    moduli: tuple[int, ...]
    t: int
    pt_scale: int
    err_std: int
    g_base_bits: int
    sk_std: int = 1
    # Number of 5^(2^i) rotation rows in the slot-permutation table
    # (None: all log2(n) - 1 of them).
    rotations: int | None = None

    @property
    def logn(self) -> int:
        return self.n.bit_length() - 1

    @property
    def moduli_bits(self) -> tuple[int, ...]:
        return tuple(q.bit_length() for q in self.moduli)

    @property
    def g_exp(self) -> int:
        """Gadget length: base-2^g_base_bits digits of the widest modulus."""
        return -(-max(self.moduli_bits) // self.g_base_bits)


def parameter_set(
    n: int,
    moduli_bits: Sequence[int],
    t: int = 65537,
    pt_scale: int = 1 << 40,
    err_std: int = 3,
    g_base_bits: int = 25,
    rotations: int | None = None,
    name: str | None = None,
) -> ParameterSet:
    """A parameter set with the largest distinct primes = 1 mod 2n of the
    given bit lengths."""
    moduli: list[int] = []
    for bits in moduli_bits:
        same = [q for q in moduli if q.bit_length() == bits]
        below = min(same) if same else None
        moduli += ntt_primes(1, bits, 2 * n, below=below)
    return ParameterSet(
        name=name or f"n{n}_L{len(moduli)}",
        n=n,
        moduli=tuple(moduli),
        t=t,
        pt_scale=pt_scale,
        err_std=err_std,
        g_base_bits=g_base_bits,
        rotations=rotations,
    )


TINY = parameter_set(16, (40, 40), t=97, pt_scale=1 << 20, g_base_bits=16, name="tiny")
NEAR_2_62 = ParameterSet(
    name="near_2_62",
    n=16,
    moduli=tuple(ntt_primes(3, 62, 32)),
    t=65537,
    pt_scale=1 << 40,
    err_std=3,
    g_base_bits=31,
)
DEFAULT = parameter_set(8192, (50, 50, 50), name="default")


@dataclass(frozen=True)
class BuiltContext:
    """A serialized `Context` together with the values it was built from."""

    serialized: bytes
    params: ParameterSet
    is_ckks: bool
    n: int
    moduli: tuple[int, ...]
    t: int
    psi: tuple[int, ...]  # primitive 2n-th root of unity per modulus
    psi_t: int  # primitive 2n-th root of unity modulo t
    q_product: int
    perms: list[list[int]] = field(repr=False)  # slot-permutation rows
    gadget: list[list[int]] = field(repr=False)  # gadget[d][j] = 2^(B*d) mod q_j
    reconstruction_terms: tuple[int, ...] = field(repr=False)


def reconstruction_terms(moduli: Sequence[int]) -> list[int]:
    """T_l = (Q/q_l) * ((Q/q_l)^-1 mod q_l), so that sum r_l * T_l = x mod Q."""
    product = math.prod(moduli)
    return [(product // q) * mod_inverse(product // q % q, q) for q in moduli]


def automorphism_row(g: int, n: int) -> list[int]:
    """Slot gather for X -> X^g: slot j takes the slot of psi^(g*(2j+1))."""
    return [(g * (2 * j + 1) % (2 * n) - 1) // 2 for j in range(n)]


def slot_permutation_generators(n: int, rotations: int | None = None) -> list[int]:
    """Conjugation 2n - 1, then the rotations 5^(2^i) mod 2n."""
    logn = n.bit_length() - 1
    count = max(logn - 1, 0) if rotations is None else rotations
    return [2 * n - 1] + [pow(5, 1 << i, 2 * n) for i in range(count)]


def _validate(p: ParameterSet) -> None:
    n, two_n = p.n, 2 * p.n
    if n < 1 or n & (n - 1):
        raise ValueError(f"n = {n} is not a power of two")
    if not p.moduli:
        raise ValueError("at least one ciphertext modulus is needed")
    if len(set(p.moduli)) != len(p.moduli):
        raise ValueError("ciphertext moduli must be distinct")
    for q in p.moduli:
        if not is_prime(q) or q % two_n != 1 or q >= 1 << 62:
            raise ValueError(f"modulus {q} is not a prime = 1 mod {two_n} below 2^62")
    if not is_prime(p.t) or p.t % two_n != 1 or p.t >= 1 << 31:
        raise ValueError(f"t = {p.t} is not a prime = 1 mod {two_n} below 2^31")
    if p.t >= min(p.moduli):
        raise ValueError(f"t = {p.t} is not below every ciphertext modulus")
    if p.g_base_bits < 1:
        raise ValueError("g_base_bits must be positive")
    if p.rotations is not None and not 0 <= p.rotations <= max(p.logn - 1, 0):
        raise ValueError(f"rotations must lie in [0, {max(p.logn - 1, 0)}]")


def _int64(msg: Any, values: list[int], shape: tuple[int, ...]) -> None:
    msg.CopyFrom(to_holder(Tensor(shape, "int64", values)))


def _fill_mod_state(msg: Any, moduli: Sequence[int]) -> None:
    count = len(moduli)
    msg.active_q.data = str(math.prod(moduli))
    msg.active_len_q_list = count
    _int64(msg.active_q_list, list(moduli), (count,))
    _int64(msg.active_rows, list(range(count)), (count,))
    _int64(msg.active_cols, list(range(count)), (count,))
    for term in reconstruction_terms(moduli):
        msg.active_reconstruction_terms.add().data = str(term)


def _fill_crt_state(msg: Any, moduli: Sequence[int], roots: Sequence[int], n: int) -> None:
    _fill_mod_state(msg.mod_state, moduli)
    forward: list[int] = []
    inverse: list[int] = []
    for q, psi in zip(moduli, roots):
        forward += bit_reversed_powers(psi, q, n)
        inverse += bit_reversed_powers(mod_inverse(psi, q), q, n)
    _int64(msg.active_psi_arr, forward, (len(moduli), n))
    _int64(msg.active_psi_inv_arr, inverse, (len(moduli), n))
    _int64(msg.active_n_inv_list, [mod_inverse(n, q) for q in moduli], (len(moduli),))


def _fill_crt_params(msg: Any, n: int, logn: int, perm: list[int]) -> None:
    msg.m = 2 * n
    msg.n = n
    msg.logn = logn
    _int64(msg.perm, perm, (n,))
    pairs = [(i, r) for i, r in enumerate(perm) if i < r]
    _int64(msg.perm_pairs, [x for pair in pairs for x in pair], (len(pairs), 2))


def _fill_gadget(msg: Any, p: ParameterSet, gadget: list[list[int]]) -> None:
    count = len(p.moduli)
    msg.g_exp = p.g_exp
    msg.g_base_bits = p.g_base_bits
    # g_vec[d][r][c] = 2^(B*d) mod q_c for every row r.
    flat = [g for digit in gadget for _ in range(count) for g in digit]
    _int64(msg.g_vec, flat, (p.g_exp, count, count))


def build_context(params: ParameterSet, is_ckks: bool) -> BuiltContext:
    """Build and serialize the `Context` of `params` for CKKS or RBGV."""
    _validate(params)
    n, logn, moduli, t = params.n, params.logn, params.moduli, params.t
    perm = [bit_reverse(i, logn) for i in range(n)]
    psi = tuple(primitive_root_2n(q, 2 * n) for q in moduli)
    psi_t = primitive_root_2n(t, 2 * n)
    perms = [automorphism_row(g, n) for g in slot_permutation_generators(n, params.rotations)]
    gadget = [
        [pow(2, params.g_base_bits * d, q) for q in moduli] for d in range(params.g_exp)
    ]

    msg = context_pb2.Context()
    msg.is_ckks = is_ckks
    p = msg.params
    p.n = n
    p.logn = logn
    p.err_std = params.err_std
    p.sk_std = params.sk_std
    p.pt_scale = params.pt_scale
    _fill_gadget(p.g_params, params, gadget)
    _fill_gadget(p.pt_g_params, params, gadget)
    _fill_crt_params(p.crt_params, n, logn, perm)
    _fill_crt_params(p.pt_pack_params, n, logn, perm)
    _fill_mod_state(p.pt_mod_state, [t])
    _fill_crt_state(p.pt_pack_state, [t], [psi_t], n)
    _int64(p.n_range, list(range(n)), (n,))
    _int64(p.perms_base_crt.new_idxs, [i for row in perms for i in row], (len(perms), n))
    xi = cmath.exp(1j * math.pi / n)
    p.xi.real = xi.real
    p.xi.imag = xi.imag
    _fill_mod_state(msg.init_state.mod_state, moduli)
    _fill_crt_state(msg.init_state.crt_state, moduli, psi, n)

    return BuiltContext(
        serialized=msg.SerializeToString(),
        params=params,
        is_ckks=is_ckks,
        n=n,
        moduli=moduli,
        t=t,
        psi=psi,
        psi_t=psi_t,
        q_product=math.prod(moduli),
        perms=perms,
        gadget=gadget,
        reconstruction_terms=tuple(reconstruction_terms(moduli)),
    )


def make_test_key(ctx: BuiltContext, rng: random.Random | None = None) -> tuple[bytes, bytes]:
    """A binary secret s and its evaluation form s_hat ([n, L], column l =
    s(psi_l^(2j+1)) mod q_l), as serialized holders (s_hat, s) in the same
    forms the key generator returns."""
    rng = rng or random.Random()
    s = [rng.randrange(2) for _ in range(ctx.n)]
    columns = [forward_transform(s, q, psi, ctx.n) for q, psi in zip(ctx.moduli, ctx.psi)]
    s_hat = [column[j] for j in range(ctx.n) for column in columns]
    return (
        to_holder_bytes(Tensor((ctx.n, len(ctx.moduli)), "int64", s_hat)),
        to_holder_bytes(Tensor((ctx.n,), "int64", s)),
    )
