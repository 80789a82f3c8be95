"""A whole client session on the built-in default parameters, in both schemes.

Key generation, encryption of an input, decryption, a client block in the
clear (a small classifier head), encryption of its output, decryption, and a
comparison with the same computation done in plain Python.
"""

from __future__ import annotations

import math
import random
import time

import cpp_sdk
from cpp_sdk_tools import (
    BASE_KEY,
    DEFAULT,
    IDENTITY_KEY,
    SQUARE_KEY,
    ClientBlockBuilder,
    build_context,
    from_holder_bytes,
    query_bytes,
    to_holder_bytes,
)
from cpp_sdk_proto.serialization import key_aux_pb2

FEATURES, CLASSES = 16, 4
KEY_NAMES = {BASE_KEY: "base_key", IDENTITY_KEY: "identity_key", SQUARE_KEY: "square_key"}


def plain_head(x: list[float], w: list[list[float]], softmax: bool) -> list[float]:
    logits = [max(0.0, sum(wi * xi for wi, xi in zip(row, x))) for row in w]
    if not softmax:
        return logits
    top = max(logits)
    exps = [math.exp(v - top) for v in logits]
    return [v / sum(exps) for v in exps]


def timed(label: str, call, *args):  # type: ignore[no-untyped-def]
    start = time.perf_counter()
    result = call(*args)
    print(f"  {label:<34} {1000 * (time.perf_counter() - start):8.2f} ms")
    return result


def session(is_ckks: bool, rng: random.Random) -> float:
    scheme = "CKKS" if is_ckks else "RBGV"
    context = build_context(DEFAULT, is_ckks)
    print(f"\n{scheme}: n = {context.n}, moduli of {[q.bit_length() for q in context.moduli]} bits, "
          f"t = {context.t}, {len(context.perms)} slot permutations")
    ctx = context.serialized

    key_types = [BASE_KEY, IDENTITY_KEY, SQUARE_KEY]
    (transformed_key, secret_key), aux = timed(
        "generate_key [base, identity, square]", cpp_sdk.generate_key, query_bytes(key_types), ctx)
    message = key_aux_pb2.CKKS_AuxKey() if is_ckks else key_aux_pb2.RBGV_AuxKey()
    message.ParseFromString(aux)
    for key_type in key_types:
        name = KEY_NAMES[key_type]
        print(f"    {name:<14} {getattr(message, name).ByteSize() / 2**20:8.2f} MiB")

    if is_ckks:
        x = [rng.uniform(-1, 1) for _ in range(FEATURES)]
        w = [[rng.uniform(-1, 1) for _ in range(FEATURES)] for _ in range(CLASSES)]
    else:
        x = [float(rng.randint(-50, 50)) for _ in range(FEATURES)]
        w = [[float(rng.randint(-20, 20)) for _ in range(FEATURES)] for _ in range(CLASSES)]
    dtype = "float64" if is_ckks else "int64"
    as_wire = (lambda v: v) if is_ckks else (lambda v: [[int(a) for a in r] for r in v])

    ciphertext = timed("enc (input)", cpp_sdk.enc, ctx, transformed_key,
                       to_holder_bytes([x], dtype), False, None)
    print(f"    ciphertext {len(ciphertext) / 1024:.1f} KiB")
    decrypted = from_holder_bytes(timed("dec (input)", cpp_sdk.dec, ctx, secret_key, ciphertext))
    input_error = max(abs(a - b) for a, b in zip(decrypted.tolist()[0], x))
    print(f"    input round trip: max error {input_error:.3g}")

    block = ClientBlockBuilder().mat_mul(as_wire(w), axis=0).relu()
    if is_ckks:
        block = block.softmax(0)
    output = from_holder_bytes(timed("apply_client_block (head)", cpp_sdk.apply_client_block,
                                     block.build(), ctx, to_holder_bytes(decrypted.tolist()[0])))
    reencrypted = timed("enc (block output)", cpp_sdk.enc, ctx, transformed_key,
                        to_holder_bytes(output.tolist()), False, None)
    result = from_holder_bytes(timed("dec (block output)", cpp_sdk.dec, ctx, secret_key, reencrypted))

    expected = plain_head(x, w, softmax=is_ckks)
    error = max(abs(a - b) for a, b in zip(result.tolist(), expected))
    shown = ", ".join(f"{v:.4f}" if is_ckks else f"{v:.0f}" for v in result.tolist())
    print(f"    result  [{shown}]")
    print(f"    plain   [{', '.join(f'{v:.4f}' if is_ckks else f'{v:.0f}' for v in expected)}]")
    print(f"    max difference from the plain computation: {error:.3g}")
    return error


def main() -> None:
    rng = random.Random(2026)
    print("cpp_sdk client session (the trace lines come from the module's randomness sampling)")
    ckks_error = session(True, rng)
    rbgv_error = session(False, rng)
    ok = ckks_error < 1e-4 and rbgv_error == 0
    print(f"\n{'OK' if ok else 'MISMATCH'}: CKKS within {ckks_error:.2g}, RBGV exact: {rbgv_error == 0}")
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
