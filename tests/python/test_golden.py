"""Stored contexts, keys, ciphertexts and client blocks (tests/golden, made
once by make_golden.py) must stay readable and compute exactly what the
manifest says: decryption gives the stored plaintext (RBGV exactly, CKKS
within the recorded noise bound) and client blocks give the output of the
generator's pure-Python reference (RBGV exactly, CKKS to 1e-12 relative)."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import pytest

import cpp_sdk
from cpp_sdk_proto.serialization import ciphertexts_pb2, context_pb2
from cpp_sdk_tools import Tensor, from_holder_bytes

GOLDEN = Path(__file__).resolve().parents[1] / "golden"
MANIFEST = json.loads((GOLDEN / "manifest.json").read_text())
CONTEXTS: dict[str, dict[str, Any]] = MANIFEST["contexts"]
CKKS_RELATIVE = 1e-12


def read(name: str) -> bytes:
    return (GOLDEN / name).read_bytes()


def context_of(case: dict[str, Any]) -> dict[str, Any]:
    return CONTEXTS[case["context"]]


def expected(case: dict[str, Any]) -> Tensor:
    e = case["expected"]
    return Tensor(tuple(e["shape"]), e["dtype"], e["values"])


def ids(cases: list[dict[str, Any]]) -> list[str]:
    return [case["name"] for case in cases]


def assert_decrypted(got: Tensor, case: dict[str, Any]) -> None:
    want = expected(case)
    assert (got.shape, got.dtype) == (want.shape, want.dtype)
    if case["scheme"] == "rbgv":
        assert got.values == want.values
    else:
        worst = max(abs(g - w) for g, w in zip(got.values, want.values))
        assert worst <= case["noise_bound"]


def test_manifest_covers_both_schemes_and_both_state_forms() -> None:
    assert {c["scheme"] for c in CONTEXTS.values()} == {"rbgv", "ckks"}
    cases = MANIFEST["ciphertexts"]
    assert {(c["scheme"], c["omit_state"]) for c in cases} == {
        (s, o) for s in ("rbgv", "ckks") for o in (False, True)}
    assert {b["scheme"] for b in MANIFEST["blocks"]} == {"rbgv", "ckks"}


@pytest.mark.parametrize("case", MANIFEST["ciphertexts"], ids=ids(MANIFEST["ciphertexts"]))
def test_stored_plaintext_is_the_expected_one(case: dict[str, Any]) -> None:
    stored = from_holder_bytes(read(case["plaintext"]))
    assert (stored.shape, stored.values) == (expected(case).shape, expected(case).values)


@pytest.mark.parametrize("case", MANIFEST["ciphertexts"], ids=ids(MANIFEST["ciphertexts"]))
def test_stored_ciphertext_decrypts(case: dict[str, Any]) -> None:
    ctx = context_of(case)
    got = cpp_sdk.dec(read(ctx["file"]), read(ctx["secret_key"]), read(case["ciphertext"]))
    assert_decrypted(from_holder_bytes(got), case)


@pytest.mark.parametrize("case", MANIFEST["ciphertexts"], ids=ids(MANIFEST["ciphertexts"]))
def test_fresh_encryption_round_trips(case: dict[str, Any]) -> None:
    ctx = context_of(case)
    context = read(ctx["file"])
    fresh = cpp_sdk.enc(context, read(ctx["transformed_key"]), read(case["plaintext"]),
                        case["omit_state"], case["axis"])
    assert fresh != read(case["ciphertext"])
    assert_decrypted(from_holder_bytes(cpp_sdk.dec(context, read(ctx["secret_key"]), fresh)), case)


@pytest.mark.parametrize("case", MANIFEST["ciphertexts"], ids=ids(MANIFEST["ciphertexts"]))
def test_stored_ciphertext_message(case: dict[str, Any]) -> None:
    ctx = context_of(case)
    context = context_pb2.Context()
    context.ParseFromString(read(ctx["file"]))
    is_ckks = case["scheme"] == "ckks"
    message = ciphertexts_pb2.CKKS_Ciphertext() if is_ckks else ciphertexts_pb2.RBGV_Ciphertext()
    message.ParseFromString(read(case["ciphertext"]))
    ct = message.ciphertext
    assert ct.HasField("state") != case["omit_state"]
    if ct.HasField("state"):
        assert ct.state == context.init_state
    assert list(ct.pt_shape.external_shape) == case["expected"]["shape"]
    if case["axis"] is not None:
        assert ct.pt_shape.n_axis_external == case["axis"]
    if is_ckks:
        assert list(message.pt_scale) == [float(ctx["pt_scale"])]
    else:
        assert message.correction_factor == 1


@pytest.mark.parametrize("case", MANIFEST["blocks"], ids=ids(MANIFEST["blocks"]))
def test_stored_block_output(case: dict[str, Any]) -> None:
    want = expected(case)
    assert from_holder_bytes(read(case["output"])) == want
    got = from_holder_bytes(cpp_sdk.apply_client_block(
        read(case["block"]), read(context_of(case)["file"]), read(case["input"])))
    assert (got.shape, got.dtype) == (want.shape, want.dtype)
    if case["scheme"] == "rbgv":
        assert got.values == want.values
    else:
        assert all(math.isclose(g, w, rel_tol=CKKS_RELATIVE, abs_tol=0.0)
                   for g, w in zip(got.values, want.values))
