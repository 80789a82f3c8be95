"""Writes seed corpora for the fuzz targets: valid calls of each operation on
the tiny parameter set (n = 16), in both schemes, framed as the targets read
them (fuzz_inputs.h). Mutating around valid messages reaches far deeper than
random bytes.

Usage: build/run_python fuzz/make_seeds.py OUT_DIR
writes OUT_DIR/<operation>/<seed name> for enc, dec, generate_key and
apply_client_block. Ciphertext seeds for dec come from the built module.
"""

from __future__ import annotations

import random
import struct
import sys
from pathlib import Path
from typing import Iterator

import cpp_sdk
from cpp_sdk_tools import (
    BASE_KEY,
    FULL_KEY,
    IDENTITY_KEY,
    SQUARE_KEY,
    TINY,
    BuiltContext,
    ClientBlockBuilder,
    build_context,
    make_test_key,
    query_bytes,
    to_holder_bytes,
)

SEPARATOR = b"#FUZZ-PART#"
Seeds = Iterator[tuple[str, bytes]]


def frame(*parts: bytes) -> bytes:
    return SEPARATOR.join(parts)


def enc_scalars(omit_state: bool, axis: int | None) -> bytes:
    flags = int(omit_state) | (2 if axis is not None else 0)
    return bytes([flags]) + struct.pack("<i", axis or 0)


def plaintexts(ctx: BuiltContext) -> list[tuple[str, bytes, int | None]]:
    """(name, TensorHolder bytes, axis) of plaintexts of a few layouts."""
    dtype = "float64" if ctx.is_ckks else "int64"

    def value(i: int) -> float | int:
        return (i % 7 - 3) * 0.75 if ctx.is_ckks else (i * 37) % 101 - 50

    def tensor(*shape: int) -> bytes:
        count = 1
        for s in shape:
            count *= s
        flat = [value(i) for i in range(count)]
        for size in reversed(shape[1:]):
            flat = [flat[i:i + size] for i in range(0, len(flat), size)]
        return to_holder_bytes(flat, dtype)

    slots = ctx.n // 2 if ctx.is_ckks else ctx.n
    return [
        ("row", tensor(1, 3), None),
        ("full", tensor(slots), 0),
        ("overflowing", tensor(slots + 3), None),
        ("cube", tensor(2, 3, 5), 2),
        ("narrow_dtype", to_holder_bytes([1, -2, 3], "float32" if ctx.is_ckks else "int32"), None),
    ]


def enc_and_dec_seeds(ctx: BuiltContext, scheme: str, rng: random.Random) -> tuple[list[tuple[str, bytes]], ...]:
    transformed_key, secret_key = make_test_key(ctx, rng)
    enc_seeds, dec_seeds = [], []
    for name, pt, axis in plaintexts(ctx):
        for omit_state in (False, True):
            tag = f"{scheme}_{name}{'_stateless' if omit_state else ''}"
            enc_seeds.append((tag, frame(enc_scalars(omit_state, axis), ctx.serialized, transformed_key, pt)))
            ct = cpp_sdk.enc(ctx.serialized, transformed_key, pt, omit_state, axis)
            dec_seeds.append((tag, frame(ctx.serialized, secret_key, ct)))
    return enc_seeds, dec_seeds


def generate_key_seeds(ctx: BuiltContext, scheme: str) -> Seeds:
    requests = {
        "base": [BASE_KEY],
        "full": [FULL_KEY],
        "identity": [IDENTITY_KEY],
        "square": [SQUARE_KEY],
        "session": [BASE_KEY, IDENTITY_KEY, SQUARE_KEY],
        "none": [],
    }
    for name, key_types in requests.items():
        yield f"{scheme}_{name}", frame(query_bytes(key_types), ctx.serialized)


def apply_client_block_seeds(ctx: BuiltContext, scheme: str) -> Seeds:
    ckks = ctx.is_ckks
    dtype = "float64" if ckks else "int64"
    x = to_holder_bytes([[1, -2, 3], [4, 5, -6]], dtype)
    image = to_holder_bytes([[[float(i + 4 * r) for i in range(4)] for r in range(4)]], dtype)
    blocks = {
        "const_add": ClientBlockBuilder().const_add([1, 2, 3], dtype),
        "const_mul": ClientBlockBuilder().const_mul([[2], [3]], dtype),
        "square": ClientBlockBuilder().square(),
        "mat_mul": ClientBlockBuilder().mat_mul([[1, 0, 1], [0, 2, 0]], axis=1, dtype=dtype),
        "mat_mul_full": ClientBlockBuilder().mat_mul([[1, 2]], axis=0, full_key=True, dtype=dtype),
        "reshape": ClientBlockBuilder().reshape([3, -1]),
        "softmax": ClientBlockBuilder().softmax(-1),
        "relu": ClientBlockBuilder().relu(),
        "clamp": ClientBlockBuilder().clamp(-1.5, 2.5),
        "chain": ClientBlockBuilder().mat_mul([[1, 0, 1], [0, 2, 0]], axis=1, dtype=dtype).relu().square(),
    }
    for name, block in blocks.items():
        if ckks or name not in ("softmax", "relu", "clamp"):
            yield f"{scheme}_{name}", frame(block.build(), ctx.serialized, x)
    if ckks:  # the tensor library unfolds floating tensors only
        yield f"{scheme}_unfold", frame(ClientBlockBuilder().unfold(2, 1, 1).build(), ctx.serialized, image)


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR")
    out = Path(sys.argv[1])
    rng = random.Random(2024)
    corpora: dict[str, list[tuple[str, bytes]]] = {
        "enc": [], "dec": [], "generate_key": [], "apply_client_block": []}
    for is_ckks in (True, False):
        ctx = build_context(TINY, is_ckks)
        scheme = "ckks" if is_ckks else "rbgv"
        enc_seeds, dec_seeds = enc_and_dec_seeds(ctx, scheme, rng)
        corpora["enc"] += enc_seeds
        corpora["dec"] += dec_seeds
        corpora["generate_key"] += generate_key_seeds(ctx, scheme)
        corpora["apply_client_block"] += apply_client_block_seeds(ctx, scheme)
    for operation, seeds in corpora.items():
        folder = out / operation
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds:
            (folder / f"seed_{name}").write_bytes(data)
        print(f"{operation}: {len(seeds)} seeds in {folder}")


if __name__ == "__main__":
    main()
