"""Calls from several Python threads at once behave like serial calls: the
deterministic functions (`dec`, `apply_client_block`) return the same bytes,
the randomised ones (`enc`, `generate_key`) return results that are each
correct and all different."""

from __future__ import annotations

import math
import random
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import cpp_sdk
from cpp_sdk_proto.serialization import key_aux_pb2
from cpp_sdk_tools import (
    IDENTITY_KEY,
    TINY,
    BuiltContext,
    ClientBlockBuilder,
    Tensor,
    build_context,
    forward_transform,
    from_holder_bytes,
    make_test_key,
    query_bytes,
    to_holder_bytes,
)

THREADS = 8
CALLS = THREADS * 20
TRACE = "AbstractEncryptionScheme::_sample_randomness"
SHAPES = [(3, 5), (20,), (2, 3, 4), (16, 2)]


@dataclass(frozen=True)
class Keyed:
    ctx: BuiltContext
    s_hat: bytes
    s: bytes


def keyed(is_ckks: bool) -> Keyed:
    ctx = build_context(TINY, is_ckks)
    return Keyed(ctx, *make_test_key(ctx, random.Random(int(is_ckks))))


SCHEMES = {name: keyed(name == "ckks") for name in ("rbgv", "ckks")}


def in_threads(calls: list[Callable[[], Any]]) -> list[Any]:
    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        return list(pool.map(lambda call: call(), calls))


def plaintext(k: Keyed, index: int) -> Tensor:
    """A different plaintext for every call, so swapped results show."""
    rng = random.Random(index)
    shape = SHAPES[index % len(SHAPES)]
    count = math.prod(shape)
    if k.ctx.is_ckks:
        return Tensor(shape, "float64", [rng.uniform(-4, 4) for _ in range(count)])
    half = k.ctx.t // 2
    return Tensor(shape, "int64", [rng.randint(-half, half) for _ in range(count)])


def block(k: Keyed, index: int) -> bytes:
    rng = random.Random(-index)
    builder = ClientBlockBuilder().mat_mul(
        [[rng.randint(-9, 9) for _ in range(5)] for _ in range(2)], axis=1).relu()
    if k.ctx.is_ckks:
        builder.softmax(0)
    else:
        builder.const_add([rng.randint(-500, 500)]).square()
    return builder.reshape([-1]).build()


def check_decryption(k: Keyed, ciphertext: bytes, x: Tensor) -> None:
    got = from_holder_bytes(cpp_sdk.dec(k.ctx.serialized, k.s, ciphertext))
    assert got.shape == x.shape
    if k.ctx.is_ckks:
        # Fresh-ciphertext noise: n coefficient errors below 7 sigma + 1 over the scale.
        bound = k.ctx.n * (7 * k.ctx.params.err_std + 1) / k.ctx.params.pt_scale
        assert max(abs(g - v) for g, v in zip(got.values, x.values)) <= bound
    else:
        assert got.values == x.values


def test_deterministic_calls_match_serial_calls() -> None:
    calls: list[Callable[[], bytes]] = []
    for index in range(CALLS):
        k = SCHEMES["ckks" if index % 2 else "rbgv"]
        x = plaintext(k, index)
        if index % 4 < 2:
            ciphertext = cpp_sdk.enc(k.ctx.serialized, k.s_hat, to_holder_bytes(x), False, None)
            calls.append(lambda k=k, c=ciphertext: cpp_sdk.dec(k.ctx.serialized, k.s, c))
        else:
            shaped = Tensor((2, 5, 2), x.dtype, (x.values * 2)[:20])
            calls.append(lambda k=k, b=block(k, index), t=to_holder_bytes(shaped):
                         cpp_sdk.apply_client_block(b, k.ctx.serialized, t))
    serial = [call() for call in calls]
    assert len(set(serial)) == CALLS
    assert in_threads(calls) == serial


@pytest.mark.parametrize("scheme", SCHEMES)
def test_encryptions_from_threads_decrypt(scheme: str, capfd: pytest.CaptureFixture[str]) -> None:
    k = SCHEMES[scheme]
    plaintexts = [plaintext(k, index) for index in range(CALLS)]
    capfd.readouterr()
    ciphertexts = in_threads([
        lambda x=x, omit=index % 3 == 0, axis=0 if index % 2 else None: cpp_sdk.enc(
            k.ctx.serialized, k.s_hat, to_holder_bytes(x), omit, axis)
        for index, x in enumerate(plaintexts)])
    # One whole trace line per encryption, none torn by another thread.
    assert capfd.readouterr().out.splitlines() == [TRACE] * CALLS
    assert len(set(ciphertexts)) == CALLS
    for ciphertext, x in zip(ciphertexts, plaintexts):
        check_decryption(k, ciphertext, x)


@pytest.mark.parametrize("scheme", SCHEMES)
def test_keys_from_threads_are_well_formed_and_distinct(scheme: str) -> None:
    ctx = SCHEMES[scheme].ctx
    x = plaintext(SCHEMES[scheme], 0)
    query = query_bytes([IDENTITY_KEY])
    results = in_threads([lambda: cpp_sdk.generate_key(query, ctx.serialized)] * CALLS)
    secrets = []
    for (s_hat_bytes, s_bytes), aux_bytes in results:
        s, s_hat = from_holder_bytes(s_bytes), from_holder_bytes(s_hat_bytes)
        assert (s.shape, s.dtype) == ((ctx.n,), "int64")
        assert set(s.values) <= {0, 1}
        columns = [forward_transform(s.values, q, psi, ctx.n) for q, psi in zip(ctx.moduli, ctx.psi)]
        assert (s_hat.shape, s_hat.dtype) == ((ctx.n, len(ctx.moduli)), "int64")
        assert s_hat.values == [v for row in zip(*columns) for v in row]
        aux = key_aux_pb2.CKKS_AuxKey() if ctx.is_ckks else key_aux_pb2.RBGV_AuxKey()
        aux.ParseFromString(aux_bytes)
        assert [f.name for f, _ in aux.ListFields()] == ["identity_key"]
        secrets.append(tuple(s.values))
        # The pair works together: what the one encrypts, the other decrypts.
        ciphertext = cpp_sdk.enc(ctx.serialized, s_hat_bytes, to_holder_bytes(x), False, None)
        check_decryption(Keyed(ctx, s_hat_bytes, s_bytes), ciphertext, x)
    assert len({aux for _, aux in results}) == CALLS
    # 160 draws of 16 fair bits: a few collisions at most.
    assert len(set(secrets)) > CALLS - 20
