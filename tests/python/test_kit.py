"""Tests of the pure-Python helper kit (no native module needed)."""

from __future__ import annotations

import cmath
import math
import random
import struct
from array import array
from dataclasses import replace

import pytest
from cpp_sdk_proto.serialization import context_pb2, generic_pb2, hom_op_pb2

from cpp_sdk_tools import (
    DEFAULT,
    NEAR_2_62,
    TINY,
    ClientBlockBuilder,
    HomOp,
    Tensor,
    bit_reverse,
    build_context,
    forward_transform,
    from_holder,
    from_holder_bytes,
    inverse_transform,
    is_prime,
    make_test_key,
    ntt_primes,
    parameter_set,
    primitive_root_2n,
    query_bytes,
    to_holder,
    to_holder_bytes,
)

# ------------------------------------------------------------------ tensors

# (object, dtype argument, expected dtype code, sizes, little-endian data)
HOLDER_CASES = [
    (array("f", [1.5, -2.0]), None, 0, [2], struct.pack("<2f", 1.5, -2.0)),
    (array("d", [0.1]), None, 1, [1], struct.pack("<d", 0.1)),
    (array("i", [-7, 2**31 - 1]), None, 2, [2], struct.pack("<2i", -7, 2**31 - 1)),
    (array("q", [-(2**63), 5]), None, 3, [2], struct.pack("<2q", -(2**63), 5)),
    (
        memoryview(array("q", range(6))).cast("B").cast("q", [2, 3]),
        None, 3, [2, 3], struct.pack("<6q", *range(6)),
    ),
    (memoryview(bytes([0, 1, 1])).cast("?"), None, 4, [3], b"\x00\x01\x01"),
    ([[True, False]], None, 4, [1, 2], b"\x01\x00"),
    ([1, 2, 3], None, 3, [3], struct.pack("<3q", 1, 2, 3)),
    ([[1, 2.5]], None, 1, [1, 2], struct.pack("<2d", 1.0, 2.5)),
    ([1, 2], "int32", 2, [2], struct.pack("<2i", 1, 2)),
    ([0.25, 4], "float32", 0, [2], struct.pack("<2f", 0.25, 4.0)),
    ([1 + 2j, 3], "complex64", 5, [2], struct.pack("<4f", 1, 2, 3, 0)),
    ([[1j], [-2.5]], None, 6, [2, 1], struct.pack("<4d", 0, 1, -2.5, 0)),
    (7.0, None, 1, [], struct.pack("<d", 7.0)),
    (True, None, 4, [], b"\x01"),
    (3, "complex128", 6, [], struct.pack("<2d", 3, 0)),
    ([[], []], "int64", 3, [2, 0], b""),
    ([], None, 1, [0], b""),
]


@pytest.mark.parametrize("obj,dtype,code,sizes,data", HOLDER_CASES)
def test_holder_encoding_and_round_trip(obj, dtype, code, sizes, data):
    holder = to_holder(obj, dtype)
    assert holder.dtype == code
    assert list(holder.sizes) == sizes
    expected_strides = [math.prod(sizes[i + 1 :]) for i in range(len(sizes))]
    assert list(holder.strides) == expected_strides
    assert holder.data == data

    tensor = from_holder_bytes(to_holder_bytes(obj, dtype))
    assert tensor.shape == tuple(sizes)
    again = to_holder(tensor)
    assert (again.dtype, list(again.sizes), again.data) == (code, sizes, data)


def test_tensor_views():
    t = Tensor((2, 3), "int64", list(range(6)))
    assert t.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert t.numel == 6
    assert Tensor((), "float64", [2.5]).tolist() == 2.5
    assert Tensor((1, 1), "bool", [True]).item() is True
    assert Tensor((2, 0, 3), "float32", []).tolist() == [[], []]
    with pytest.raises(ValueError):
        t.item()
    with pytest.raises(ValueError):
        Tensor((2, 2), "int64", [1, 2, 3])


def _holder(code, sizes, strides, data):
    msg = generic_pb2.TensorHolder()
    msg.dtype = code
    msg.sizes.extend(sizes)
    msg.strides.extend(strides)
    msg.data = data
    return msg


@pytest.mark.parametrize(
    "sizes,strides,stored,expected",
    [
        # Transposed [3, 2] storage read as [2, 3].
        ([2, 3], [1, 2], range(6), [[0, 2, 4], [1, 3, 5]]),
        # Row stride larger than the row: gaps in storage are skipped.
        ([2, 2], [5, 1], range(7), [[0, 1], [5, 6]]),
        # Broadcast rows (stride 0).
        ([3, 2], [0, 1], [8, 9], [[8, 9], [8, 9], [8, 9]]),
        ([2, 1, 2], [1, 7, 2], range(4), [[[0, 2]], [[1, 3]]]),
    ],
)
def test_decode_strided_int32(sizes, strides, stored, expected):
    stored = list(stored)
    holder = _holder(2, sizes, strides, struct.pack(f"<{len(stored)}i", *stored))
    tensor = from_holder(holder)
    assert tensor.tolist() == expected
    assert tensor.dtype == "int32"


def test_decode_strided_complex():
    stored = [complex(k, -k) for k in range(4)]
    flat = [x for c in stored for x in (c.real, c.imag)]
    holder = _holder(6, [2, 2], [1, 2], struct.pack("<8d", *flat))
    assert from_holder(holder).tolist() == [[0j, 2 - 2j], [1 - 1j, 3 - 3j]]


def test_decode_default_and_bad_holders():
    default = from_holder(generic_pb2.TensorHolder())
    assert (default.shape, default.dtype, default.values) == ((), "float32", [0.0])
    with pytest.raises(ValueError, match="Unsupported data type"):
        from_holder(_holder(7, [], [], b""))
    with pytest.raises(ValueError):
        from_holder(_holder(3, [4], [], struct.pack("<4q", 1, 2, 3, 4)))
    with pytest.raises(ValueError):
        from_holder(_holder(3, [4], [1], struct.pack("<3q", 1, 2, 3)))


@pytest.mark.parametrize(
    "obj,dtype",
    [([[1, 2], [3]], None), ([1, [2]], None), ([1.5], "int64"), ([2**40], "int32"),
     ([1j], "float64"), (bytearray(b"ab"), None)],
)
def test_rejected_inputs(obj, dtype):
    with pytest.raises(ValueError):
        to_holder(obj, dtype)


# ------------------------------------------------------------------ blocks


def test_client_block_messages():
    data = (
        ClientBlockBuilder()
        .const_add([1.0, 2.0])
        .const_mul([[3]], dtype="float64")
        .square()
        .mat_mul([[1.0, 0.0], [0.5, 2.0]], axis=-1)
        .mat_mul([[1.0]], axis=0, full_key=True)
        .unfold(3, [1, 0], 2)
        .reshape([2, -1])
        .softmax(-2)
        .relu()
        .clamp(-1.5, 2.0)
        .build(block_index=4, is_last=True)
    )
    msg = hom_op_pb2.QueryClientBlock()
    msg.ParseFromString(data)
    assert (msg.block_index, msg.is_last) == (4, True)
    assert list(msg.op_types) == [1, 2, 4, 8, 9, 10, 11, 12, 13, 14]
    p = list(msg.apply_clear_params_list)
    assert len(p) == 10
    assert from_holder(p[0].const_add.data).tolist() == [1.0, 2.0]
    assert from_holder(p[1].const_mul.data).tolist() == [[3.0]]
    assert p[2].ListFields() == [] and p[8].ListFields() == []
    assert from_holder(p[3].const_mat_mul.data).tolist() == [[1.0, 0.0], [0.5, 2.0]]
    assert p[3].const_mat_mul.pt_mul_axis == -1
    assert p[4].const_mat_mul.pt_mul_axis == 0
    u = p[5].unfold
    assert (list(u.kernel_size), list(u.padding), list(u.stride)) == ([3, 3], [1, 0], [2, 2])
    assert list(p[6].reshape.dims) == [2, -1]
    assert p[7].softmax.dim == -2
    assert (p[9].clamp.min_val, p[9].clamp.max_val) == (-1.5, 2.0)
    assert [HomOp(v).name for v in msg.op_types][:3] == ["ConstAdd", "ConstMul", "Square"]


def test_query_bytes():
    block = ClientBlockBuilder().relu().build(block_index=1)
    msg = hom_op_pb2.QueryClientSequentialHomOp()
    msg.ParseFromString(query_bytes([2, 0, 3], [block, block]))
    assert list(msg.key_types) == [2, 0, 3]
    assert [b.block_index for b in msg.client_blocks] == [1, 1]
    assert query_bytes([]) == b""


# ------------------------------------------------------------------ numbers


def _trial_division_prime(n):
    return n >= 2 and all(n % d for d in range(2, math.isqrt(n) + 1))


def test_is_prime():
    assert [n for n in range(3000) if is_prime(n)] == [
        n for n in range(3000) if _trial_division_prime(n)
    ]
    for p in (65537, 2**31 - 1, 2**61 - 1, 2**64 - 59, 1099511627297):
        assert is_prime(p)
    # Carmichael numbers and strong pseudoprimes to several small bases.
    for c in (561, 41041, 3215031751, 3825123056546413051, (2**31 - 1) * (2**61 - 1)):
        assert not is_prime(c)


def test_ntt_primes_match_brute_force():
    brute = [q for q in range(4095, 1, -1) if q % 64 == 1 and _trial_division_prime(q)]
    assert ntt_primes(4, 12, 64) == brute[:4]
    assert ntt_primes(2, 12, 64, below=brute[1]) == brute[2:4]
    with pytest.raises(ValueError):
        ntt_primes(100, 8, 64)


@pytest.mark.parametrize("q,two_n", [(97, 32), (257, 16), (65537, 64), (7681, 512)])
def test_primitive_root_is_smallest_of_order_2n(q, two_n):
    psi = primitive_root_2n(q, two_n)
    assert pow(psi, two_n // 2, q) == q - 1
    assert pow(psi, two_n, q) == 1
    assert all(pow(x, two_n // 2, q) != q - 1 for x in range(2, psi))


def test_bit_reverse():
    assert [bit_reverse(i, 3) for i in range(8)] == [0, 4, 2, 6, 1, 5, 3, 7]
    assert bit_reverse(1, 13) == 4096
    assert bit_reverse(0, 0) == 0


# ------------------------------------------------------------- transforms


def _evaluate(coeffs, x, q):
    return sum(c * pow(x, i, q) for i, c in enumerate(coeffs)) % q


@pytest.mark.parametrize("params", [TINY, NEAR_2_62])
def test_reference_transform_is_evaluation_at_odd_powers(params):
    rng = random.Random(1)
    n = params.n
    for q in params.moduli:
        psi = primitive_root_2n(q, 2 * n)
        coeffs = [rng.randrange(-q + 1, q) for _ in range(n)]
        slots = forward_transform(coeffs, q, psi, n)
        assert slots == [_evaluate(coeffs, pow(psi, 2 * j + 1, q), q) for j in range(n)]
        assert inverse_transform(slots, q, psi, n) == [c % q for c in coeffs]


# ---------------------------------------------------------------- context


def _parse(ctx):
    msg = context_pb2.Context()
    msg.ParseFromString(ctx.serialized)
    return msg


def _values(holder, shape):
    tensor = from_holder(holder)
    assert tensor.shape == shape and tensor.dtype == "int64"
    return tensor.tolist()


def _check_crt_state(state, moduli, n):
    L = len(moduli)
    assert _values(state.mod_state.active_q_list, (L,)) == list(moduli)
    psi_arr = _values(state.active_psi_arr, (L, n))
    psi_inv_arr = _values(state.active_psi_inv_arr, (L, n))
    n_inv = _values(state.active_n_inv_list, (L,))
    logn = n.bit_length() - 1
    for l, q in enumerate(moduli):
        # Entry n/2 holds psi^bitrev(n/2) = psi^1.
        psi = psi_arr[l][n // 2]
        assert pow(psi, n, q) == q - 1
        for i in range(n):
            assert psi_arr[l][i] == pow(psi, bit_reverse(i, logn), q)
            assert psi_arr[l][i] * psi_inv_arr[l][i] % q == 1
        assert n * n_inv[l] % q == 1


def _check_mod_state(ms, moduli):
    L = len(moduli)
    Q = math.prod(moduli)
    assert ms.active_q.data == str(Q)
    assert ms.active_len_q_list == L
    assert _values(ms.active_q_list, (L,)) == list(moduli)
    assert _values(ms.active_rows, (L,)) == list(range(L))
    assert _values(ms.active_cols, (L,)) == list(range(L))
    terms = [int(t.data) for t in ms.active_reconstruction_terms]
    assert len(terms) == L
    for l, term in enumerate(terms):
        assert 0 <= term < Q
        assert [term % q for q in moduli] == [int(k == l) for k in range(L)]


@pytest.mark.parametrize("params", [TINY, NEAR_2_62])
@pytest.mark.parametrize("is_ckks", [True, False])
def test_context_tables(params, is_ckks):
    ctx = build_context(params, is_ckks)
    msg = _parse(ctx)
    p = msg.params
    n, L = params.n, len(params.moduli)
    logn = n.bit_length() - 1
    assert msg.is_ckks == is_ckks
    assert (p.n, p.logn, p.err_std, p.sk_std, p.pt_scale) == (
        n, logn, params.err_std, 1, params.pt_scale,
    )
    for state_moduli, ms, crt in (
        (params.moduli, msg.init_state.mod_state, msg.init_state.crt_state),
        ((params.t,), p.pt_mod_state, p.pt_pack_state),
    ):
        _check_mod_state(ms, state_moduli)
        _check_mod_state(crt.mod_state, state_moduli)
        _check_crt_state(crt, state_moduli, n)
    for crt_params in (p.crt_params, p.pt_pack_params):
        assert (crt_params.n, crt_params.logn, crt_params.m) == (n, logn, 2 * n)
        perm = _values(crt_params.perm, (n,))
        assert perm == [bit_reverse(i, logn) for i in range(n)]
        pairs = from_holder(crt_params.perm_pairs)
        assert pairs.shape[1] == 2
        assert sorted(map(tuple, pairs.tolist())) == sorted(
            (i, perm[i]) for i in range(n) if i < perm[i]
        )
    assert _values(p.n_range, (n,)) == list(range(n))
    assert cmath.isclose(complex(p.xi.real, p.xi.imag), cmath.exp(1j * math.pi / n))
    assert list(ctx.psi) == [
        _values(msg.init_state.crt_state.active_psi_arr, (L, n))[l][n // 2] for l in range(L)
    ]

    B = params.g_base_bits
    D = math.ceil(max(q.bit_length() for q in params.moduli) / B)
    for g in (p.g_params, p.pt_g_params):
        assert (g.g_exp, g.g_base_bits) == (D, B)
        g_vec = _values(g.g_vec, (D, L, L))
        assert all(
            g_vec[d][r][c] == 2 ** (B * d) % params.moduli[c]
            for d in range(D) for r in range(L) for c in range(L)
        )


def _automorphism(coeffs, g, q):
    """Coefficients of a(X^g) in Z_q[X]/(X^n + 1)."""
    n = len(coeffs)
    out = [0] * n
    for i, c in enumerate(coeffs):
        k = i * g % (2 * n)
        if k < n:
            out[k] = (out[k] + c) % q
        else:
            out[k - n] = (out[k - n] - c) % q
    return out


@pytest.mark.parametrize("params", [TINY, parameter_set(64, (30,), t=257, g_base_bits=10)])
def test_slot_permutations_are_automorphisms(params):
    ctx = build_context(params, True)
    n, q, psi = params.n, params.moduli[0], ctx.psi[0]
    rows = _values(_parse(ctx).params.perms_base_crt.new_idxs, (n.bit_length() - 1, n))
    assert rows == ctx.perms
    generators = [2 * n - 1] + [pow(5, 2**i, 2 * n) for i in range(n.bit_length() - 2)]
    coeffs = [random.Random(2).randrange(q) for _ in range(n)]
    slots = forward_transform(coeffs, q, psi, n)
    for g, row in zip(generators, rows):
        assert sorted(row) == list(range(n))
        permuted = [slots[row[j]] for j in range(n)]
        assert permuted == forward_transform(_automorphism(coeffs, g, q), q, psi, n)
    # Gathering by row g and then by row h is the row of g*h.
    by_generator = dict(zip(generators, rows))
    for g, row_g in by_generator.items():
        for h, row_h in by_generator.items():
            gh = g * h % (2 * n)
            if gh in by_generator:
                assert [row_g[row_h[j]] for j in range(n)] == by_generator[gh]


def test_rotation_cap():
    ctx = build_context(parameter_set(32, (40,), t=193, g_base_bits=20, rotations=2), False)
    assert len(ctx.perms) == 3


@pytest.mark.parametrize(
    "params",
    [
        replace(TINY, t=89),  # prime, but not 1 mod 2n
        replace(TINY, t=33),  # 1 mod 2n, composite
        replace(TINY, t=ntt_primes(1, 33, 32)[0]),  # above 2^31
        parameter_set(16, (12,), t=65537, g_base_bits=4),  # t above the modulus
        replace(TINY, n=24),
        replace(TINY, moduli=(TINY.moduli[0], TINY.moduli[0])),
        replace(TINY, moduli=(2**40 + 1,)),  # 257 * 4278255361
        replace(TINY, rotations=4),
    ],
)
def test_invalid_parameters(params):
    with pytest.raises(ValueError):
        build_context(params, True)


def test_default_parameters():
    assert DEFAULT.n == 8192 and len(DEFAULT.moduli) == 3 and DEFAULT.t == 65537
    assert all(q.bit_length() == 50 and q % 16384 == 1 and is_prime(q) for q in DEFAULT.moduli)
    assert len(set(DEFAULT.moduli)) == 3
    assert NEAR_2_62.moduli == tuple(
        q for q in range(2**62 - 31, 2**62 - 2000, -32) if is_prime(q)
    )[:3]
    ctx = build_context(DEFAULT, True)
    msg = _parse(ctx)
    psi_arr = from_holder(msg.init_state.crt_state.active_psi_arr)
    assert psi_arr.shape == (3, 8192)
    for l, q in enumerate(DEFAULT.moduli):
        for i in (1, 2, 4097, 8191):
            assert psi_arr.values[l * 8192 + i] == pow(ctx.psi[l], bit_reverse(i, 13), q)
    assert len(ctx.perms) == 13


@pytest.mark.parametrize("params", [TINY, NEAR_2_62])
def test_make_test_key(params):
    ctx = build_context(params, False)
    s_hat_bytes, s_bytes = make_test_key(ctx, random.Random(3))
    s = from_holder_bytes(s_bytes)
    s_hat = from_holder_bytes(s_hat_bytes)
    n, L = params.n, len(params.moduli)
    assert (s.shape, s_hat.shape) == ((n,), (n, L))
    assert set(s.values) <= {0, 1}
    for j, row in enumerate(s_hat.tolist()):
        for l, q in enumerate(params.moduli):
            assert row[l] == _evaluate(s.values, pow(ctx.psi[l], 2 * j + 1, q), q)
