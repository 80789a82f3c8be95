"""Key generation: the secret key in both forms and the auxiliary keys,
checked against pure-Python big-integer references of the transforms, the
key material and the gadget encryption."""

from __future__ import annotations

import dataclasses
import random
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest

import cpp_sdk
from capped_calls import run_capped
from cpp_sdk_proto.serialization import context_pb2, key_aux_pb2
from cpp_sdk_tools import (
    BASE_KEY,
    DEFAULT,
    FULL_KEY,
    IDENTITY_KEY,
    SQUARE_KEY,
    TINY,
    BuiltContext,
    Tensor,
    build_context,
    forward_transform,
    from_holder,
    from_holder_bytes,
    inverse_transform,
    query_bytes,
    to_holder,
    to_holder_bytes,
)

KEY_TYPES = (BASE_KEY, FULL_KEY, IDENTITY_KEY, SQUARE_KEY)
MEMBERS = ("base_key", "full_key", "identity_key", "square_key")  # indexed by key type
TRACE = "AbstractEncryptionScheme::_sample_randomness"
# Rounded Gaussian errors stay far inside seven standard deviations.
ERROR_BOUND = 7 * TINY.err_std


@dataclass(frozen=True)
class Generated:
    s_hat: Tensor
    s: Tensor
    aux: Any  # CKKS_AuxKey or RBGV_AuxKey
    aux_bytes: bytes


def generate(ctx: BuiltContext, key_types: list[int]) -> Generated:
    (s_hat, s), aux_bytes = cpp_sdk.generate_key(query_bytes(key_types), ctx.serialized)
    aux = key_aux_pb2.CKKS_AuxKey() if ctx.is_ckks else key_aux_pb2.RBGV_AuxKey()
    aux.ParseFromString(aux_bytes)
    return Generated(from_holder_bytes(s_hat), from_holder_bytes(s), aux, aux_bytes)


def edited(ctx: BuiltContext, edit: Callable[[Any], None]) -> bytes:
    msg = context_pb2.Context()
    msg.ParseFromString(ctx.serialized)
    edit(msg)
    data: bytes = msg.SerializeToString()
    return data


def set_permutation_rows(rows: list[list[int]]) -> Callable[[Any], None]:
    def edit(msg: Any) -> None:
        table = Tensor((len(rows), msg.params.n), "int64", [i for row in rows for i in row])
        msg.params.perms_base_crt.new_idxs.CopyFrom(to_holder(table))

    return edit


@pytest.fixture(scope="module", params=[True, False], ids=["ckks", "rbgv"])
def ctx(request: pytest.FixtureRequest) -> BuiltContext:
    built = build_context(TINY, request.param)
    # Random slot permutations, unlike the automorphism rows, do not commute:
    # the order in which the full key composes them becomes observable.
    rng = random.Random(20240601)
    rows = [rng.sample(range(built.n), built.n) for _ in built.perms]
    return dataclasses.replace(built, serialized=edited(built, set_permutation_rows(rows)), perms=rows)


@pytest.fixture(scope="module")
def all_keys(ctx: BuiltContext) -> Generated:
    return generate(ctx, list(KEY_TYPES))


# ------------------------------------------------------------- references


def key_columns(s_hat: Tensor) -> list[list[int]]:
    """The per-modulus columns of an [n, k] key."""
    n, k = s_hat.shape
    return [[s_hat.values[i * k + j] for i in range(n)] for j in range(k)]


def permutation_rows(ctx: BuiltContext) -> list[list[int]]:
    # CKKS keeps conjugation (row 0) out of its keys.
    return ctx.perms[1:] if ctx.is_ckks else ctx.perms


def permuted(key: list[list[int]], row: list[int]) -> list[list[int]]:
    return [[column[p] for p in row] for column in key]


def expected_material(ctx: BuiltContext, key_type: int, key: list[list[int]]) -> list[list[list[int]]]:
    """Key material as [row][modulus][slot]."""
    rows = permutation_rows(ctx)
    if key_type == BASE_KEY:
        return [permuted(key, row) for row in rows]
    if key_type == FULL_KEY:
        material = []
        for r in range(1 << len(rows)):
            member = key
            for bit, row in enumerate(rows):
                if r >> bit & 1:
                    member = permuted(member, row)
            material.append(member)
        return material
    if key_type == IDENTITY_KEY:
        return [key]
    square = [[x * x % q for x in column] for column, q in zip(key, ctx.moduli)]
    return [key, square]


def key_shape(ctx: BuiltContext, key_type: int) -> tuple[int, ...]:
    rows = len(permutation_rows(ctx))
    k, g = len(ctx.moduli), ctx.params.g_exp
    members = {BASE_KEY: rows, FULL_KEY: 1 << rows, IDENTITY_KEY: 1, SQUARE_KEY: 2}[key_type]
    if key_type == BASE_KEY:
        return (members, ctx.n, k, g, k)
    return (ctx.n, members, k, g, k)


def centred(x: int, q: int) -> int:
    x %= q
    return x - q if x > q // 2 else x


def decryption_errors(ctx: BuiltContext, key_type: int, ciphertext: Any, key: list[list[int]]) -> dict:
    """b - a*s_hat - G*material in coefficient form, centred, keyed by
    (material row, gadget limb, digit) and listed per modulus."""
    a = from_holder(ciphertext.a).tolist()
    b = from_holder(ciphertext.b).tolist()
    material = expected_material(ctx, key_type, key)
    n, k, digits = ctx.n, len(ctx.moduli), len(ctx.gadget)

    def at(x: list, r: int, i: int, c: int, d: int, j: int) -> int:
        value: int = x[r][i][c][d][j] if key_type == BASE_KEY else x[i][r][c][d][j]
        return value

    errors = {}
    for r, member in enumerate(material):
        for c in range(k):
            for d in range(digits):
                per_modulus = []
                for j, (q, psi) in enumerate(zip(ctx.moduli, ctx.psi)):
                    g = ctx.gadget[d][j] if c == j else 0
                    slots = [
                        at(b, r, i, c, d, j) - at(a, r, i, c, d, j) * key[j][i] - g * member[j][i]
                        for i in range(n)
                    ]
                    coeffs = inverse_transform([v % q for v in slots], q, psi, n)
                    per_modulus.append([centred(x, q) for x in coeffs])
                errors[r, c, d] = per_modulus
    return errors


# ------------------------------------------------------------- secret key


def test_secret_key_is_binary_and_transformed_per_modulus(ctx: BuiltContext, all_keys: Generated) -> None:
    s, s_hat = all_keys.s, all_keys.s_hat
    assert (s.shape, s.dtype) == ((ctx.n,), "int64")
    assert set(s.values) <= {0, 1}
    assert (s_hat.shape, s_hat.dtype) == ((ctx.n, len(ctx.moduli)), "int64")
    assert key_columns(s_hat) == [
        forward_transform(s.values, q, psi, ctx.n) for q, psi in zip(ctx.moduli, ctx.psi)
    ]


def test_secret_key_bits_are_balanced_and_fresh() -> None:
    ctx = build_context(TINY, False)
    keys = [tuple(generate(ctx, []).s.values) for _ in range(100)]
    ones = sum(map(sum, keys)) / (len(keys) * ctx.n)
    assert 0.4 < ones < 0.6  # 1600 fair bits: the bound is about eight standard deviations
    assert len(set(keys)) > 90


# ---------------------------------------------------------- auxiliary keys


@pytest.mark.parametrize("key_type", KEY_TYPES, ids=MEMBERS)
def test_key_layout(ctx: BuiltContext, all_keys: Generated, key_type: int) -> None:
    key = getattr(all_keys.aux, MEMBERS[key_type])
    ciphertext = key.ciphertext
    a, b = from_holder(ciphertext.a), from_holder(ciphertext.b)
    assert a.shape == b.shape == key_shape(ctx, key_type)
    assert a.dtype == b.dtype == "int64"
    state = ciphertext.state.mod_state
    assert tuple(from_holder(state.active_q_list).values) == ctx.moduli
    if ctx.is_ckks:
        assert list(key.pt_scale) == [1.0]
    else:
        assert key.correction_factor == 1


@pytest.mark.parametrize("key_type", KEY_TYPES, ids=MEMBERS)
def test_key_decrypts_to_gadget_times_material(ctx: BuiltContext, all_keys: Generated, key_type: int) -> None:
    ciphertext = getattr(all_keys.aux, MEMBERS[key_type]).ciphertext
    errors = decryption_errors(ctx, key_type, ciphertext, key_columns(all_keys.s_hat))
    scale = 1 if ctx.is_ckks else ctx.t
    for per_modulus in errors.values():
        # One small integer error polynomial, lifted into every modulus.
        assert all(column == per_modulus[0] for column in per_modulus)
        assert all(e % scale == 0 and abs(e) <= ERROR_BOUND * scale for e in per_modulus[0])
    assert any(e for per_modulus in errors.values() for e in per_modulus[0])


REQUESTS = {
    "none": [],
    "square": [SQUARE_KEY],
    "full-twice": [FULL_KEY, FULL_KEY],
    "identity-base": [IDENTITY_KEY, BASE_KEY],
    "all": [SQUARE_KEY, IDENTITY_KEY, FULL_KEY, BASE_KEY],
}


@pytest.mark.parametrize("key_types", REQUESTS.values(), ids=REQUESTS.keys())
def test_exactly_the_requested_keys_are_made(
    ctx: BuiltContext, key_types: list[int], capfd: pytest.CaptureFixture[str]
) -> None:
    generated = generate(ctx, key_types)
    present = {t for t in KEY_TYPES if generated.aux.HasField(MEMBERS[t])}
    assert present == set(key_types)
    if not key_types:
        assert generated.aux_bytes == b""
    assert generated.s_hat.shape == (ctx.n, len(ctx.moduli)) and generated.s.shape == (ctx.n,)
    assert capfd.readouterr().out.splitlines() == [TRACE] * len(key_types)


@pytest.mark.parametrize("key_types, made", [([BASE_KEY, 7], 1), ([-1], 0), ([SQUARE_KEY, 4], 1)])
def test_invalid_key_type(
    ctx: BuiltContext, key_types: list[int], made: int, capfd: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(ValueError, match="^Invalid key type$"):
        cpp_sdk.generate_key(query_bytes(key_types), ctx.serialized)
    # The keys before the bad entry were made, then discarded.
    assert capfd.readouterr().out.splitlines() == [TRACE] * made


def test_generated_keys_encrypt_and_decrypt(ctx: BuiltContext, all_keys: Generated) -> None:
    s_hat, s = to_holder_bytes(all_keys.s_hat), to_holder_bytes(all_keys.s)
    if ctx.is_ckks:
        x = [[0.5, -1.25, 3.0], [-7.5, 0.0, 2.0]]
        dtype, tolerance = "float64", 1e-3
    else:
        half = ctx.t // 2
        x = [[-half, -1, 0], [1, 17, half]]
        dtype, tolerance = "int64", 0
    ct = cpp_sdk.enc(ctx.serialized, s_hat, to_holder_bytes(x, dtype), False, None)
    back = from_holder_bytes(cpp_sdk.dec(ctx.serialized, s, ct))
    assert (back.shape, back.dtype) == ((2, 3), dtype)
    expected = [v for row in x for v in row]
    assert all(abs(got - want) <= tolerance for got, want in zip(back.values, expected))


# --------------------------------------------------------------- bad input


OVERSIZED = [
    ("tiny-ckks-32-rows", TINY, True, 32),
    ("tiny-rbgv-31-rows", TINY, False, 31),
    ("tiny-rbgv-41-rows", TINY, False, 41),
    ("tiny-rbgv-64-rows", TINY, False, 64),
    ("default-rbgv-20-rows", DEFAULT, False, 20),
    ("default-ckks-13-rows", DEFAULT, True, 13),
]


def test_oversized_full_keys_are_refused_before_allocation(tmp_path: Path) -> None:
    calls = []
    for name, params, is_ckks, rows in OVERSIZED:
        identity_rows = [list(range(params.n))] * rows
        context = edited(build_context(params, is_ckks), set_permutation_rows(identity_rows))
        calls.append(("generate_key", (query_bytes([1]), context)))
    outcomes, stdout = run_capped(calls, tmp_path)
    for (name, *_), (kind, message) in zip(OVERSIZED, outcomes):
        assert kind == "ValueError", (name, kind, message)
        assert "2 GiB" in message or "keys" in message, (name, message)
    # Refused before any encryption randomness was drawn.
    assert TRACE not in stdout


def set_index(field: str, values: list[int]) -> Callable[[Any], None]:
    def edit(msg: Any) -> None:
        index = Tensor((len(values),), "int64", values)
        getattr(msg.init_state.mod_state, field).CopyFrom(to_holder(index))

    return edit


def set_gadget_length(length: int) -> Callable[[Any], None]:
    def edit(msg: Any) -> None:
        msg.params.pt_g_params.g_exp = length

    return edit


def clear_gadgets(*fields: str) -> Callable[[Any], None]:
    def edit(msg: Any) -> None:
        for field in fields:
            msg.params.ClearField(field)

    return edit


MALFORMED = [
    ("no gadget vector", clear_gadgets("g_params"), ValueError, "gadget vector"),
    ("no gadget data", clear_gadgets("g_params", "pt_g_params"), ValueError, "gadget"),
    ("active_rows past the end", set_index("active_rows", [0, 2]), IndexError, "active_rows"),
    ("active_rows negative", set_index("active_rows", [-1, 0]), IndexError, "active_rows"),
    ("active_cols past the end", set_index("active_cols", [0, 5]), IndexError, "active_cols"),
    ("active_cols too short", set_index("active_cols", [0]), ValueError, "active_cols"),
    ("gadget length 0", set_gadget_length(0), ValueError, "gadget length"),
    ("gadget length -2", set_gadget_length(-2), ValueError, "gadget length"),
    # One mask for every digit: the digits' differences would expose the material.
    ("gadget length 1 of 3", set_gadget_length(1), ValueError, "gadget"),
    ("gadget length 2 of 3", set_gadget_length(2), ValueError, "gadget"),
    ("gadget length 4 of 3", set_gadget_length(4), ValueError, "gadget"),
]


@pytest.mark.parametrize("edit, error, match", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_context_is_refused(
    ctx: BuiltContext, edit: Callable[[Any], None], error: type, match: str
) -> None:
    with pytest.raises(error, match=match):
        cpp_sdk.generate_key(query_bytes([IDENTITY_KEY]), edited(ctx, edit))


@pytest.mark.parametrize("key_types", [[], [BASE_KEY]])
def test_empty_context_is_refused(key_types: list[int]) -> None:
    with pytest.raises(ValueError):
        cpp_sdk.generate_key(query_bytes(key_types), b"")
