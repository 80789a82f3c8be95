"""`enc` and `dec` against a pure-Python model of the ciphertext.

Per active modulus q_i, in evaluation form: b = a * s_hat + NTT(noise + encoding),
with noise e (CKKS) or t * e (RBGV). The model here encodes, lays out,
encrypts and decrypts with Python integers and the reference transforms, so
each direction of the module is checked on its own.
"""

from __future__ import annotations

import cmath
import math
import random
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import pytest

import cpp_sdk
from cpp_sdk_proto.serialization import ciphertexts_pb2, context_pb2
from cpp_sdk_tools import (
    NEAR_2_62,
    TINY,
    BuiltContext,
    ParameterSet,
    Tensor,
    build_context,
    forward_transform,
    from_holder,
    from_holder_bytes,
    inverse_transform,
    make_test_key,
    to_holder,
    to_holder_bytes,
)

TRACE = "AbstractEncryptionScheme::_sample_randomness"
# The Gaussian sampler's Box-Muller radius is sqrt(-2 ln u) with u >= 2^-33,
# so every error coefficient is below sqrt(66 ln 2) * sigma < 6.77 * sigma
# before rounding: a hard bound, not a probabilistic one.
GAUSSIAN_TAIL = 6.8
PARAMETER_SETS = [TINY, NEAR_2_62]


# ------------------------------------------------------------------ fixtures


@dataclass(frozen=True)
class Keyed:
    """A context with a test key, and the key's evaluation form per modulus."""

    ctx: BuiltContext
    s_hat: bytes
    s: bytes
    s_hat_columns: list[list[int]]

    @property
    def slots(self) -> int:
        return self.ctx.n // 2 if self.ctx.is_ckks else self.ctx.n


@pytest.fixture(scope="module")
def keyed() -> Callable[[ParameterSet, bool], Keyed]:
    cache: dict[tuple[str, bool], Keyed] = {}

    def get(params: ParameterSet, is_ckks: bool) -> Keyed:
        key = (params.name, is_ckks)
        if key not in cache:
            ctx = build_context(params, is_ckks)
            s_hat, s = make_test_key(ctx, random.Random(len(cache)))
            secret = from_holder_bytes(s).values
            columns = [forward_transform(secret, q, psi, ctx.n) for q, psi in zip(ctx.moduli, ctx.psi)]
            cache[key] = Keyed(ctx, s_hat, s, columns)
        return cache[key]

    return get


@pytest.fixture(scope="module")
def tiny_rbgv(keyed: Callable[[ParameterSet, bool], Keyed]) -> Keyed:
    return keyed(TINY, False)


# ----------------------------------------------------------- module wrappers


def encrypt(k: Keyed, x: Tensor, omit_state: bool = False, axis: int | None = None) -> Any:
    data = cpp_sdk.enc(k.ctx.serialized, k.s_hat, to_holder_bytes(x), omit_state, axis)
    message = ciphertexts_pb2.CKKS_Ciphertext() if k.ctx.is_ckks else ciphertexts_pb2.RBGV_Ciphertext()
    message.ParseFromString(data)
    return message


def decrypt(k: Keyed, message: Any) -> Tensor:
    return from_holder_bytes(cpp_sdk.dec(k.ctx.serialized, k.s, message.SerializeToString()))


def random_plaintext(k: Keyed, shape: Sequence[int], rng: random.Random, dtype: str | None = None) -> Tensor:
    count = math.prod(shape)
    if k.ctx.is_ckks:
        return Tensor(tuple(shape), dtype or "float64", [rng.uniform(-4, 4) for _ in range(count)])
    half = k.ctx.t // 2  # the centred range of an odd t
    return Tensor(tuple(shape), dtype or "int64", [rng.randint(-half, half) for _ in range(count)])


def noise_bound(ctx: BuiltContext) -> float:
    """Worst-case slot error of a fresh CKKS ciphertext.

    Decoding evaluates the coefficients at unit-modulus roots and divides by
    the scale, so a slot moves by at most sum_k |e_k + r_k| / scale, with
    |e_k| <= GAUSSIAN_TAIL * sigma (rounded) and the encoder's rounding
    |r_k| <= 1/2; the extra 1/2 per coefficient covers the rounding of e.
    The last term is slack for double-precision FFT rounding.
    """
    per_coefficient = GAUSSIAN_TAIL * ctx.params.err_std + 1
    return ctx.n * per_coefficient / ctx.params.pt_scale + 1e-9


def assert_decrypts_to(k: Keyed, result: Tensor, x: Tensor, tolerance: float) -> None:
    assert result.shape == x.shape
    if k.ctx.is_ckks:
        assert result.dtype == "float64"
        worst = max((abs(r - v) for r, v in zip(result.values, x.values)), default=0.0)
        assert worst <= tolerance
    else:
        assert result.dtype == "int64"
        assert result.values == x.values


# -------------------------------------------------------- reference model


@dataclass(frozen=True)
class Layout:
    pre: int
    c: int
    post: int
    k: int
    external: tuple[int, ...]
    axis: int

    @property
    def internal(self) -> list[int]:
        return [self.pre, self.c, self.post, self.k]

    def slots(self, x: Tensor) -> list[list[Any]]:
        """Polynomials in (pre, c, post) order; slot j of polynomial (r, m, s)
        holds element m*k + j of the packing axis, zero beyond it."""
        e = self.external[self.axis]
        zero = 0.0 if x.dtype.startswith("float") else 0
        return [
            [x.values[(r * e + m * self.k + j) * self.post + s] if m * self.k + j < e else zero
             for j in range(self.k)]
            for r in range(self.pre) for m in range(self.c) for s in range(self.post)
        ]


def layout(shape: Sequence[int], axis: int, k: int) -> Layout:
    e = shape[axis]
    return Layout(math.prod(shape[:axis]), -(-e // k), math.prod(shape[axis + 1:]), k, tuple(shape), axis)


def ckks_encode(values: Sequence[float], scales: Sequence[float], n: int) -> list[int]:
    """Scaled, mirrored, inverse DFT, twisted by e^(i pi k / n), rounded."""
    v = [x * math.prod(scales) for x in values]
    v = v + v[::-1]
    coefficients = []
    for k in range(n):
        spectrum = sum(v[j] * cmath.exp(2j * math.pi * j * k / n) for j in range(n)) / n
        coefficients.append(round((spectrum * cmath.exp(1j * math.pi * k / n)).real))
    return coefficients


def rbgv_encode(values: Sequence[int], ctx: BuiltContext) -> list[int]:
    """The polynomial modulo t whose plaintext-transform slots are `values`."""
    return inverse_transform([v % ctx.t for v in values], ctx.t, ctx.psi_t, ctx.n)


def centred(value: int, modulus: int) -> int:
    value %= modulus
    return value - modulus if value > modulus // 2 else value


def reference_encrypt(k: Keyed, polys: list[list[int]], rng: random.Random,
                      lift: bool = False) -> tuple[list[int], list[int]]:
    """(a, b) flat in [polys, n, L] order for the given coefficient lists;
    `lift` moves b from [0, q) to [q, 2q), the range a fresh b may occupy."""
    n, count = k.ctx.n, len(k.ctx.moduli)
    a = [0] * (len(polys) * n * count)
    b = list(a)
    for p, coefficients in enumerate(polys):
        for i, (q, psi) in enumerate(zip(k.ctx.moduli, k.ctx.psi)):
            evaluated = forward_transform(coefficients, q, psi, n)
            for j in range(n):
                at = (p * n + j) * count + i
                a[at] = rng.randrange(q)
                b[at] = (a[at] * k.s_hat_columns[i][j] + evaluated[j]) % q + (q if lift else 0)
    return a, b


def reference_decrypt(k: Keyed, a: Tensor, b: Tensor) -> list[list[int]]:
    """Centred coefficients of b - a*s, rebuilt modulo Q, per polynomial."""
    n, count, big_q = k.ctx.n, len(k.ctx.moduli), k.ctx.q_product
    polys = []
    for p in range(len(a.values) // (n * count)):
        total = [0] * n
        for i, (q, psi, term) in enumerate(zip(k.ctx.moduli, k.ctx.psi, k.ctx.reconstruction_terms)):
            at = [(p * n + j) * count + i for j in range(n)]
            diff = [(b.values[x] - a.values[x] * k.s_hat_columns[i][j]) % q for j, x in enumerate(at)]
            for j, r in enumerate(inverse_transform(diff, q, psi, n)):
                total[j] += r * term
        polys.append([centred(v, big_q) for v in total])
    return polys


def ciphertext_message(k: Keyed, shape: Layout, a: list[int], b: list[int], with_state: bool) -> Any:
    ct = ciphertexts_pb2.Ciphertext()
    dims = (shape.pre, shape.c, shape.post, k.ctx.n, len(k.ctx.moduli))
    ct.a.CopyFrom(to_holder(Tensor(dims, "int64", a)))
    ct.b.CopyFrom(to_holder(Tensor(dims, "int64", b)))
    ct.pt_shape.internal_n = shape.k
    ct.pt_shape.n_axis_external = shape.axis
    ct.pt_shape.external_shape.extend(shape.external)
    ct.pt_shape.internal_shape.extend(shape.internal)
    ct.pt_shape.intermediate_shape.extend([shape.pre, shape.c, shape.k, shape.post])
    if with_state:
        ct.state.CopyFrom(context_message(k.ctx).init_state)
    return ct


def context_message(ctx: BuiltContext) -> Any:
    message = context_pb2.Context()
    message.ParseFromString(ctx.serialized)
    return message


# ---------------------------------------------------------------- round trip

# (shape, axis): packing sizes below, equal to and above both slot counts
# (16 for RBGV, 8 for CKKS at n = 16).
SHAPES = [([3, 5], None), ([3, 5], 0), ([16, 9], None), ([16, 9], 0), ([40], None), ([8], None), ([2, 3, 4], 1)]


def shape_id(shape: list[int], axis: int | None) -> str:
    return "x".join(map(str, shape)) + f"-axis{'auto' if axis is None else axis}"


@pytest.mark.parametrize("params", PARAMETER_SETS, ids=[p.name for p in PARAMETER_SETS])
@pytest.mark.parametrize("is_ckks", [False, True], ids=["rbgv", "ckks"])
@pytest.mark.parametrize("shape, axis", SHAPES, ids=[shape_id(*row) for row in SHAPES])
def test_round_trip(keyed: Any, params: ParameterSet, is_ckks: bool, shape: list[int], axis: int | None) -> None:
    k = keyed(params, is_ckks)
    x = random_plaintext(k, shape, random.Random(str(shape)))
    assert_decrypts_to(k, decrypt(k, encrypt(k, x, axis=axis)), x, noise_bound(k.ctx))


@pytest.mark.parametrize("is_ckks, dtype", [(False, "int32"), (True, "float32")])
def test_narrow_input_types(keyed: Any, is_ckks: bool, dtype: str) -> None:
    k = keyed(TINY, is_ckks)
    x = random_plaintext(k, [3, 5], random.Random(1), dtype)
    # Single precision rounds the CKKS inputs before encoding; compare with
    # the values as stored.
    stored = from_holder_bytes(to_holder_bytes(x))
    expected = Tensor(stored.shape, "float64" if is_ckks else "int64", stored.values)
    assert_decrypts_to(k, decrypt(k, encrypt(k, x)), expected, noise_bound(k.ctx))


@pytest.mark.parametrize("is_ckks", [False, True], ids=["rbgv", "ckks"])
def test_omitted_state_decrypts_under_the_initial_state(keyed: Any, is_ckks: bool) -> None:
    k = keyed(TINY, is_ckks)
    x = random_plaintext(k, [16, 9], random.Random(2))
    message = encrypt(k, x, omit_state=True)
    assert [field.number for field, _ in message.ciphertext.ListFields()] == [1, 2, 3]
    assert_decrypts_to(k, decrypt(k, message), x, noise_bound(k.ctx))


# ------------------------------------------------------- ciphertext fields

FIELD_CASES = [
    # scheme, plaintext shape, axis -> internal_n, n_axis_external, internal_shape
    (False, [3, 5], None, 16, 1, [3, 1, 1, 16]),
    (False, [3, 5], 0, 16, 0, [1, 1, 5, 16]),
    (False, [16, 9], None, 16, 0, [1, 1, 9, 16]),
    (True, [4], None, 8, 0, [1, 1, 1, 8]),
    (True, [16, 9], None, 8, 1, [16, 2, 1, 8]),
]


@pytest.mark.parametrize("params", PARAMETER_SETS, ids=[p.name for p in PARAMETER_SETS])
@pytest.mark.parametrize("is_ckks, shape, axis, internal_n, n_axis, internal", FIELD_CASES,
                         ids=[("ckks-" if row[0] else "rbgv-") + shape_id(row[1], row[2]) for row in FIELD_CASES])
def test_ciphertext_fields(keyed: Any, params: ParameterSet, is_ckks: bool, shape: list[int],
                           axis: int | None, internal_n: int, n_axis: int, internal: list[int]) -> None:
    k = keyed(params, is_ckks)
    message = encrypt(k, random_plaintext(k, shape, random.Random(3)), axis=axis)
    ct = message.ciphertext
    assert ct.pt_shape.internal_n == internal_n
    assert ct.pt_shape.n_axis_external == n_axis
    assert list(ct.pt_shape.external_shape) == shape
    assert list(ct.pt_shape.internal_shape) == internal
    assert list(ct.pt_shape.intermediate_shape) == [internal[0], internal[1], internal[3], internal[2]]
    assert ct.state == context_message(k.ctx).init_state
    if is_ckks:
        assert list(message.pt_scale) == [float(k.ctx.params.pt_scale)]
    else:
        assert message.correction_factor == 1

    a, b = from_holder(ct.a), from_holder(ct.b)
    count = len(k.ctx.moduli)
    assert a.dtype == b.dtype == "int64"
    assert list(a.shape) == list(b.shape) == internal[:3] + [k.ctx.n, count]
    for i, q in enumerate(k.ctx.moduli):
        assert all(0 <= v < q for v in a.values[i::count])
        assert all(0 <= v < 2 * q for v in b.values[i::count])


@pytest.mark.parametrize("params", PARAMETER_SETS, ids=[p.name for p in PARAMETER_SETS])
@pytest.mark.parametrize("is_ckks", [False, True], ids=["rbgv", "ckks"])
def test_encryption_is_the_model_ciphertext(keyed: Any, params: ParameterSet, is_ckks: bool) -> None:
    """Decrypting enc's output in Python leaves the encoding of the laid-out
    plaintext plus an error within the sampler's bound."""
    k = keyed(params, is_ckks)
    x = random_plaintext(k, [3, 20], random.Random(4))
    message = encrypt(k, x)
    shape = layout(x.shape, 1, k.slots)  # 20 wastes fewer slots than 3 at 8 or 16
    coefficients = reference_decrypt(k, from_holder(message.ciphertext.a), from_holder(message.ciphertext.b))
    errors: list[int] = []
    for slots, y in zip(shape.slots(x), coefficients, strict=True):
        if is_ckks:
            # One more unit for the module's FFT rounding the other way at a tie.
            encoding = ckks_encode(slots, [k.ctx.params.pt_scale], k.ctx.n)
            errors += [c - m for c, m in zip(y, encoding)]
            limit = GAUSSIAN_TAIL * k.ctx.params.err_std + 1
        else:
            encoding = [c % k.ctx.t for c in y]
            decoded = forward_transform(encoding, k.ctx.t, k.ctx.psi_t, k.ctx.n)
            assert [centred(v, k.ctx.t) for v in decoded] == slots
            errors += [(c - m) // k.ctx.t for c, m in zip(y, encoding)]
            limit = GAUSSIAN_TAIL * k.ctx.params.err_std
        assert max(abs(v) for v in errors) <= limit
    # The error is really there: about a hundred coefficients of it are not all zero.
    assert any(errors)


# ------------------------------------- decryption of Python-made ciphertexts

RBGV_MADE = [  # params, correction factor, state in the message, b in [q, 2q)
    (TINY, 1, False, False),
    (TINY, -1, True, False),
    (TINY, 3, False, True),
    (NEAR_2_62, -1, False, False),
    (NEAR_2_62, 1, True, True),
]


@pytest.mark.parametrize("params, factor, with_state, lift", RBGV_MADE, ids=[
    f"{p.name}-factor{f}" + ("-state" if w else "") + ("-lifted" if lifted else "") for p, f, w, lifted in RBGV_MADE])
def test_rbgv_decrypts_a_python_ciphertext(keyed: Any, params: ParameterSet, factor: int,
                                           with_state: bool, lift: bool) -> None:
    k = keyed(params, False)
    rng = random.Random(5)
    x = random_plaintext(k, [2, 20], rng)
    shape = layout(x.shape, 1, k.slots)
    polys = []
    for slots in shape.slots(x):
        noise = [rng.randint(-8, 8) for _ in range(k.ctx.n)]
        polys.append([k.ctx.t * e + m for e, m in zip(noise, rbgv_encode(slots, k.ctx))])
    a, b = reference_encrypt(k, polys, rng, lift)
    message = ciphertexts_pb2.RBGV_Ciphertext(correction_factor=factor)
    message.ciphertext.CopyFrom(ciphertext_message(k, shape, a, b, with_state))
    expected = Tensor(x.shape, "int64", [centred(factor * v, k.ctx.t) for v in x.values])
    assert decrypt(k, message) == expected


CKKS_MADE = [  # params, scales applied by the encoder and recorded in the message, b in [q, 2q)
    (TINY, [2.0**20], False),
    (TINY, [2.0**10, 2.0**10], True),
    (NEAR_2_62, [2.0**40], False),
    (NEAR_2_62, [2.0**20, 2.0**25], False),
    (NEAR_2_62, [2.0**40], True),
]


@pytest.mark.parametrize("params, scales, lift", CKKS_MADE, ids=[
    f"{p.name}-scales" + "x".join(f"2^{int(math.log2(v))}" for v in sc) + ("-lifted" if lifted else "")
    for p, sc, lifted in CKKS_MADE])
def test_ckks_decrypts_a_python_ciphertext(keyed: Any, params: ParameterSet, scales: list[float],
                                           lift: bool) -> None:
    k = keyed(params, True)
    rng = random.Random(6)
    x = random_plaintext(k, [3, 10], rng)
    shape = layout(x.shape, 1, k.slots)
    polys = []
    largest_error = 0
    for slots in shape.slots(x):
        noise = [rng.randint(-8, 8) for _ in range(k.ctx.n)]
        largest_error = max(largest_error, sum(abs(e) for e in noise))
        polys.append([e + m for e, m in zip(noise, ckks_encode(slots, scales, k.ctx.n))])
    a, b = reference_encrypt(k, polys, rng, lift)
    message = ciphertexts_pb2.CKKS_Ciphertext(pt_scale=scales)
    message.ciphertext.CopyFrom(ciphertext_message(k, shape, a, b, with_state=False))
    # Error plus the encoder's rounding (1/2 per coefficient), over the scale.
    tolerance = (largest_error + k.ctx.n / 2) / math.prod(scales) + 1e-9
    assert_decrypts_to(k, decrypt(k, message), x, tolerance)


# ------------------------------------------------------- trace and freshness


@pytest.mark.parametrize("is_ckks, shape", [(False, [3, 5]), (True, [16, 9]), (False, [40])])
def test_one_trace_line_per_encryption(keyed: Any, capfd: Any, is_ckks: bool, shape: list[int]) -> None:
    k = keyed(TINY, is_ckks)
    x = random_plaintext(k, shape, random.Random(7))
    capfd.readouterr()
    message = encrypt(k, x)
    assert capfd.readouterr().out == TRACE + "\n"
    decrypt(k, message)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("is_ckks", [False, True], ids=["rbgv", "ckks"])
def test_encryptions_are_fresh(keyed: Any, is_ckks: bool) -> None:
    k = keyed(TINY, is_ckks)
    x = random_plaintext(k, [3, 5], random.Random(8))
    first, second = encrypt(k, x), encrypt(k, x)
    assert first.ciphertext.a.data != second.ciphertext.a.data
    assert first.ciphertext.b.data != second.ciphertext.b.data
    for message in (first, second):
        assert_decrypts_to(k, decrypt(k, message), x, noise_bound(k.ctx))


# ----------------------------------------------------------------- bad input


def mutated(ctx: BuiltContext, change: Callable[[Any], None]) -> bytes:
    message = context_message(ctx)
    change(message)
    data: bytes = message.SerializeToString()
    return data


def int64_holder(values: list[int], shape: tuple[int, ...]) -> Any:
    return to_holder(Tensor(shape, "int64", values))


def zero_q(m: Any) -> None:
    m.init_state.mod_state.active_q.data = "0"


def zero_t(m: Any) -> None:
    m.params.pt_mod_state.active_q_list.CopyFrom(int64_holder([0], (1,)))


def short_twiddles(m: Any) -> None:
    crt = m.init_state.crt_state
    for table in (crt.active_psi_arr, crt.active_psi_inv_arr):
        table.CopyFrom(int64_holder([1] * 16, (2, 8)))


def perm_out_of_range(m: Any) -> None:
    m.params.crt_params.perm.CopyFrom(int64_holder([16] + list(range(1, 16)), (16,)))


def one_modulus(m: Any, count_too: bool = False, crt_too: bool = False) -> None:
    """Leave the first of the two moduli in the state's list."""
    states = [m.init_state.mod_state] + ([m.init_state.crt_state.mod_state] if crt_too else [])
    for state in states:
        first = from_holder(state.active_q_list).values[0]
        state.active_q_list.CopyFrom(int64_holder([first], (1,)))
        if count_too:
            state.active_len_q_list = 1


def terms_kept(count: int) -> Callable[[Any], None]:
    def edit(m: Any) -> None:
        del m.init_state.mod_state.active_reconstruction_terms[count:]
    return edit


Case = Callable[[Keyed], Any]


def enc_with(context: Callable[[Keyed], bytes] = lambda k: k.ctx.serialized,
             key: Callable[[Keyed], bytes] = lambda k: k.s_hat,
             x: Tensor = Tensor((3, 5), "int64", list(range(15))), axis: int | None = None) -> Case:
    return lambda k: cpp_sdk.enc(context(k), key(k), to_holder_bytes(x), False, axis)


def dec_with(context: Callable[[Keyed], bytes] = lambda k: k.ctx.serialized,
             key: Callable[[Keyed], bytes] = lambda k: k.s,
             packing_axis: int | None = None) -> Case:
    def run(k: Keyed) -> Any:
        # Without its own state the ciphertext is read under the context's.
        message = encrypt(k, Tensor((3, 5), "int64", list(range(15))), omit_state=True)
        if packing_axis is not None:
            message.ciphertext.pt_shape.n_axis_external = packing_axis
        return cpp_sdk.dec(context(k), key(k), message.SerializeToString())
    return run


def key_of(shape: tuple[int, ...]) -> Callable[[Keyed], bytes]:
    return lambda k: to_holder_bytes(Tensor(shape, "int64", [1] * math.prod(shape)))


def changed(change: Callable[[Any], None]) -> Callable[[Keyed], bytes]:
    return lambda k: mutated(k.ctx, change)


# All on the RBGV context of n = 16 with two moduli (an empty context reads as
# RBGV too); a plaintext [3, 5] unless given.
BAD_INPUT = [
    ("enc axis = rank", enc_with(axis=2), IndexError, "outside"),
    ("enc negative axis", enc_with(axis=-1), IndexError, "outside"),
    ("enc scalar plaintext", enc_with(x=Tensor((), "int64", [3])), IndexError, "outside"),
    ("dec packing axis = rank", dec_with(packing_axis=2), IndexError, "outside"),
    ("dec negative packing axis", dec_with(packing_axis=-1), IndexError, "outside"),
    ("enc empty context", enc_with(context=lambda k: b""), ValueError, "slot count"),
    ("dec empty context", dec_with(context=lambda k: b""), ValueError, "moduli"),
    ("dec Q = 0", dec_with(context=changed(zero_q)), ValueError, "active_q"),
    ("enc t = 0", enc_with(context=changed(zero_t)), ValueError, "Plaintext modulus"),
    ("dec t = 0", dec_with(context=changed(zero_t)), ValueError, "Plaintext modulus"),
    ("enc twiddles shorter than n", enc_with(context=changed(short_twiddles)), ValueError, "twiddle"),
    ("dec twiddles shorter than n", dec_with(context=changed(short_twiddles)), ValueError, "twiddle"),
    ("enc perm entry = n", enc_with(context=changed(perm_out_of_range)), ValueError, "permutation"),
    ("dec perm entry = n", dec_with(context=changed(perm_out_of_range)), ValueError, "permutation"),
    # The sampler reads one modulus per active count through the tensor library.
    ("enc one modulus of two", enc_with(context=changed(one_modulus)), ValueError, "modulus list"),
    ("enc one modulus, count 1", enc_with(context=changed(lambda m: one_modulus(m, count_too=True))),
     ValueError, "modulus"),
    ("dec one modulus of two", dec_with(context=changed(one_modulus)), ValueError, "modulus"),
    ("dec one modulus, count 1", dec_with(context=changed(lambda m: one_modulus(m, count_too=True))),
     ValueError, "modulus"),
    ("dec one modulus everywhere", dec_with(context=changed(lambda m: one_modulus(m, crt_too=True))),
     ValueError, "modulus list"),
    # A lift over fewer terms than moduli would ignore residues silently.
    ("dec one reconstruction term of two", dec_with(context=changed(terms_kept(1))), ValueError, "reconstruction terms"),
    ("dec no reconstruction terms", dec_with(context=changed(terms_kept(0))), ValueError, "reconstruction terms"),
    ("enc float plaintext", enc_with(x=Tensor((3, 5), "float64", [0.5] * 15)), ValueError, "integers"),
    # Broadcasting errors of the tensor library.
    ("enc key [n/2, L]", enc_with(key=key_of((8, 2))), RuntimeError, "must match"),
    ("enc key [n, L+1]", enc_with(key=key_of((16, 3))), ValueError, "moduli"),
    ("enc key [n]", enc_with(key=key_of((16,))), ValueError, "moduli"),
    ("dec key [n/2]", dec_with(key=key_of((8,))), ValueError, "does not match"),
    ("dec key [n+1]", dec_with(key=key_of((17,))), ValueError, "does not match"),
    ("dec key [n, L]", dec_with(key=lambda k: k.s_hat), ValueError, "one-axis"),
]


@pytest.mark.parametrize("case, error, text", [row[1:] for row in BAD_INPUT], ids=[row[0] for row in BAD_INPUT])
def test_bad_input_raises(tiny_rbgv: Keyed, case: Case, error: type, text: str) -> None:
    with pytest.raises(error, match=text):
        case(tiny_rbgv)
