"""Writes the golden vectors in this folder. Run it ONCE, by hand:

    build/run_python tests/golden/make_golden.py

and commit what it writes. The files are never regenerated: every later build
must read them and compute exactly what manifest.json says
(tests/python/test_golden.py), so that stored keys, ciphertexts and blocks stay
usable. Tests must not run this script. It refuses to run while manifest.json
exists; delete the folder's data files only when the wire format is meant to
change, since `enc` is randomised and a new run gives new ciphertexts.

What it writes (all files are serialized messages):

- contexts/: the `Context` of TINY and NEAR_2_62 for both schemes, stored
  because the helper kit that builds them may change;
- keys/: per context a fixed secret key s and its evaluation form s_hat;
- plaintexts/ and ciphertexts/: `TensorHolder` plaintexts of several shapes
  and packing axes, and their encryptions by `enc`, with and without state;
- blocks/: `QueryClientBlock`s with their input and expected output tensors;
- manifest.json: every case with its files, scheme and expected values.

The expected plaintexts are the inputs themselves (exact integers for RBGV;
for CKKS the values and the noise bound a fresh ciphertext stays within). The
expected block outputs come from the pure-Python reference below, not from the
module; the script checks that the module agrees before writing anything.
"""

from __future__ import annotations

import itertools
import json
import math
import random
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Sequence

import cpp_sdk
from cpp_sdk_proto.serialization import ciphertexts_pb2, context_pb2
from cpp_sdk_tools import (
    NEAR_2_62,
    TINY,
    BuiltContext,
    ClientBlockBuilder,
    ParameterSet,
    Tensor,
    build_context,
    from_holder_bytes,
    make_test_key,
    to_holder_bytes,
)

HERE = Path(__file__).resolve().parent
MANIFEST = HERE / "manifest.json"

# The Box-Muller radius of the error sampler is below 6.77 sigma; one more unit
# per coefficient covers the rounding of the error and of the encoder.
GAUSSIAN_TAIL = 6.8
# CKKS block outputs are compared with the reference to this relative error.
CKKS_RELATIVE = 1e-12


# -------------------------------------------------------------- contexts


@dataclass(frozen=True)
class Keyed:
    name: str
    ctx: BuiltContext
    key_seed: int
    s_hat: bytes
    s: bytes

    @property
    def scheme(self) -> str:
        return "ckks" if self.ctx.is_ckks else "rbgv"

    def noise_bound(self) -> float:
        """Largest slot error of a fresh CKKS ciphertext: decoding sums n
        coefficient errors at unit-modulus roots and divides by the scale;
        the last term is slack for the double-precision FFT."""
        p = self.ctx.params
        return self.ctx.n * (GAUSSIAN_TAIL * p.err_std + 1) / p.pt_scale + 1e-9


def keyed(params: ParameterSet, is_ckks: bool, seed: int) -> Keyed:
    ctx = build_context(params, is_ckks)
    s_hat, s = make_test_key(ctx, random.Random(seed))
    return Keyed(f"{params.name}-{'ckks' if is_ckks else 'rbgv'}", ctx, seed, s_hat, s)


# -------------------------------------------------------------- plaintexts

# name, shape, packing axis, omit_state, element type on the wire (None: the
# scheme's wide type). Packing sizes lie below, at and above both slot counts
# (16 for RBGV, 8 for CKKS at n = 16); [20] needs several polynomials.
PLAINTEXTS = [
    ("3x5-auto", [3, 5], None, False, None),
    ("3x5-axis0-nostate", [3, 5], 0, True, None),
    ("16x9-auto", [16, 9], None, False, None),
    ("20-auto", [20], None, False, None),
    ("2x3x4-axis1-narrow-nostate", [2, 3, 4], 1, True, "narrow"),
]


def plaintext(k: Keyed, shape: list[int], dtype: str | None, rng: random.Random) -> Tensor:
    count = math.prod(shape)
    if k.ctx.is_ckks:
        values: list[Any] = [rng.uniform(-4, 4) for _ in range(count)]
        wire = "float32" if dtype else "float64"
    else:
        half = k.ctx.t // 2
        # The ends of the centred range first, then random residues.
        values = ([-half, half, 0] + [rng.randint(-half, half) for _ in range(count)])[:count]
        wire = "int32" if dtype else "int64"
    # Narrow types round the values; what is stored is what is expected.
    return from_holder_bytes(to_holder_bytes(Tensor(tuple(shape), wire, values)))


def decrypted_type(k: Keyed) -> str:
    return "float64" if k.ctx.is_ckks else "int64"


# ---------------------------------------------------- reference operations


def offset(shape: Sequence[int], index: Sequence[int]) -> int:
    flat = 0
    for size, i in zip(shape, index):
        flat = flat * size + i
    return flat


def indices(shape: Sequence[int]) -> Any:
    return itertools.product(*map(range, shape))


def centre(value: int, t: int) -> int:
    r = value % t
    return r - t if 2 * r > t else r


def broadcast(f: Callable[[Any, Any], Any], a: Tensor, b: Tensor) -> tuple[tuple[int, ...], list[Any]]:
    rank = max(len(a.shape), len(b.shape))
    sa = (1,) * (rank - len(a.shape)) + a.shape
    sb = (1,) * (rank - len(b.shape)) + b.shape
    shape = tuple(max(p, q) for p, q in zip(sa, sb))

    def pick(x: Tensor, sizes: tuple[int, ...], index: tuple[int, ...]) -> Any:
        return x.values[offset(sizes, [i if s > 1 else 0 for s, i in zip(sizes, index)])]

    return shape, [f(pick(a, sa, i), pick(b, sb, i)) for i in indices(shape)]


class Reference:
    """The client-block operations on plain Python numbers: floats in double
    precision for CKKS, integers modulo t delivered centred for RBGV."""

    def __init__(self, ctx: BuiltContext) -> None:
        self.is_ckks = ctx.is_ckks
        self.t = ctx.t

    def _arith(self, f: Callable[[Any, Any], Any], x: Tensor, c: Tensor) -> Tensor:
        if self.is_ckks:
            shape, values = broadcast(lambda a, b: float(f(a, b)), x, c)
            return Tensor(shape, "float64", values)
        shape, values = broadcast(lambda a, b: centre(f(a, b), self.t), x, c)
        return Tensor(shape, "int64", values)

    def const_add(self, x: Tensor, data: Tensor) -> Tensor:
        return self._arith(lambda a, b: a + b, x, data)

    def const_mul(self, x: Tensor, data: Tensor) -> Tensor:
        return self._arith(lambda a, b: a * b, x, data)

    def square(self, x: Tensor) -> Tensor:
        return self._arith(lambda a, b: a * b, x, x)

    def mat_mul(self, x: Tensor, matrix: Tensor, axis: int, full_key: bool = False) -> Tensor:
        """result[o, p..., q...] = sum_i W[o, i] * x[p..., i, q...]."""
        a = axis % len(x.shape)
        out, d = matrix.shape
        kept = x.shape[:a] + x.shape[a + 1:]
        values: list[Any] = []
        for o in range(out):
            for index in indices(kept):
                terms = [matrix.values[o * d + i] * x.values[offset(x.shape, index[:a] + (i,) + index[a:])]
                         for i in range(d)]
                values.append(float(math.fsum(terms)) if self.is_ckks else centre(sum(terms), self.t))
        return Tensor((out,) + kept, "float64" if self.is_ckks else "int64", values)

    def unfold(self, x: Tensor, kernel_size: tuple[int, int], padding: tuple[int, int],
               stride: tuple[int, int]) -> Tensor:
        """im2col: result[n, (c*kh + i)*kw + j, oh*lw + ow] = padded x[n, c, oh*sh + i, ow*sw + j]."""
        batched = len(x.shape) == 4
        count, channels, height, width = x.shape if batched else (1,) + x.shape
        (kh, kw), (ph, pw), (sh, sw) = kernel_size, padding, stride
        lh, lw = (height + 2 * ph - kh) // sh + 1, (width + 2 * pw - kw) // sw + 1

        def pixel(n: int, c: int, r: int, q: int) -> Any:
            r, q = r - ph, q - pw
            if 0 <= r < height and 0 <= q < width:
                return x.values[offset((count, channels, height, width), (n, c, r, q))]
            return 0.0

        values = [pixel(n, c, oh * sh + i, ow * sw + j)
                  for n in range(count) for c in range(channels) for i in range(kh) for j in range(kw)
                  for oh in range(lh) for ow in range(lw)]
        shape = (channels * kh * kw, lh * lw)
        return Tensor((count,) + shape if batched else shape, x.dtype, values)

    def reshape(self, x: Tensor, dims: Sequence[int]) -> Tensor:
        known = math.prod(d for d in dims if d != -1)
        shape = tuple(x.numel // known if d == -1 else d for d in dims)
        assert math.prod(shape) == x.numel
        return Tensor(shape, x.dtype, list(x.values))

    def softmax(self, x: Tensor, dim: int) -> Tensor:
        axis = dim % len(x.shape)
        values = list(x.values)
        others = x.shape[:axis] + x.shape[axis + 1:]
        for index in indices(others):
            at = [offset(x.shape, index[:axis] + (i,) + index[axis:]) for i in range(x.shape[axis])]
            top = max(x.values[p] for p in at)
            exps = [math.exp(x.values[p] - top) for p in at]
            total = math.fsum(exps)
            for p, e in zip(at, exps):
                values[p] = e / total
        return Tensor(x.shape, "float64", values)

    def relu(self, x: Tensor) -> Tensor:
        zero = 0.0 if x.dtype.startswith("float") else 0
        return Tensor(x.shape, x.dtype, [max(v, zero) for v in x.values])

    def clamp(self, x: Tensor, min_val: float, max_val: float) -> Tensor:
        return Tensor(x.shape, x.dtype, [min(max(v, min_val), max_val) for v in x.values])


# ------------------------------------------------------------------ blocks


def grid(shape: Sequence[int], f: Callable[[int], Any], dtype: str) -> Tensor:
    return Tensor(tuple(shape), dtype, [f(i) for i in range(math.prod(shape))])


def dyadic(shape: Sequence[int], seed: int, dtype: str = "float64") -> Tensor:
    """Multiples of 1/8 in [-4, 4]: products and sums of a few stay exact in
    double precision, so only softmax depends on the rounding of a library."""
    rng = random.Random(seed)
    return grid(shape, lambda _: rng.randint(-32, 32) / 8, dtype)


def integers(shape: Sequence[int], low: int, high: int, seed: int, dtype: str = "int64") -> Tensor:
    rng = random.Random(seed)
    return grid(shape, lambda _: rng.randint(low, high), dtype)


Step = tuple[str, dict[str, Any]]

# name, context, input, operations (builder method and keyword arguments,
# which the reference takes under the same names).
BLOCKS: list[tuple[str, str, Tensor, list[Step]]] = [
    ("ckks-matmul-relu", "tiny-ckks", dyadic([2, 3, 4], 1),
     [("mat_mul", {"matrix": dyadic([5, 3], 2), "axis": 1}), ("relu", {})]),
    ("rbgv-matmul-relu", "tiny-rbgv", integers([2, 3, 4], -200, 200, 3),
     [("mat_mul", {"matrix": integers([5, 3], -150, 150, 4), "axis": -2, "full_key": True}),
      ("relu", {})]),
    ("ckks-const-ops", "tiny-ckks", integers([2, 3], -9, 9, 5),
     [("const_add", {"data": Tensor((3,), "int64", [4, -7, 0])}),
      ("const_mul", {"data": Tensor((2, 1), "float64", [0.375, -2.5])}),
      ("square", {})]),
    ("rbgv-const-ops", "tiny-rbgv", Tensor((2, 3), "int64", [2**62, -2**62, 96, -48, 48, 49]),
     [("const_add", {"data": Tensor((3,), "int64", [-97, 2**40, 1])}),
      ("const_mul", {"data": Tensor((2, 1), "int64", [-1, 50])}),
      ("square", {})]),
    ("rbgv-mod-t", "near_2_62-rbgv", integers([4, 2], -2**31, 2**31 - 1, 6, "int32"),
     [("mat_mul", {"matrix": integers([3, 4], -2**62, 2**62, 7), "axis": 0}),
      ("const_mul", {"data": Tensor((1,), "int64", [65536])}),
      ("const_add", {"data": Tensor((2,), "int64", [-2**63, 2**63 - 1])}),
      ("square", {})]),
    ("ckks-softmax", "near_2_62-ckks", Tensor((2, 3), "float64", [0.5, -1.0, 3.0, 700.0, 701.0, 699.5]),
     [("softmax", {"dim": -1}), ("const_mul", {"data": Tensor((1,), "float64", [3.0])}),
      ("softmax", {"dim": 0})]),
    ("ckks-unfold-reshape-clamp", "tiny-ckks", grid([1, 2, 4, 4], lambda i: (i - 16) / 8, "float64"),
     [("unfold", {"kernel_size": (2, 3), "padding": (1, 0), "stride": (1, 2)}),
      ("reshape", {"dims": [12, -1]}), ("clamp", {"min_val": -1.5, "max_val": 1.25})]),
    ("rbgv-unfold-reshape-clamp-relu", "tiny-rbgv", grid([2, 4, 4], lambda i: (i - 10) / 4, "float64"),
     [("unfold", {"kernel_size": (2, 2), "padding": (0, 0), "stride": (2, 2)}),
      ("reshape", {"dims": [-1, 8]}), ("clamp", {"min_val": -1.0, "max_val": 4.5}), ("relu", {})]),
]


def build_block(steps: list[Step]) -> bytes:
    builder = ClientBlockBuilder()
    for method, kwargs in steps:
        getattr(builder, method)(**kwargs)
    return builder.build()


def reference_output(ctx: BuiltContext, x: Tensor, steps: list[Step]) -> Tensor:
    reference = Reference(ctx)
    for method, kwargs in steps:
        x = getattr(reference, method)(x, **kwargs)
    return x


# ----------------------------------------------------------------- checks


def close(got: Tensor, want: Tensor, exact: bool, tolerance: float) -> bool:
    if (got.shape, got.dtype) != (want.shape, want.dtype):
        return False
    if exact:
        return got.values == want.values
    return all(math.isclose(g, w, rel_tol=tolerance, abs_tol=0.0) for g, w in zip(got.values, want.values))


def within(got: Tensor, want: Tensor, bound: float) -> bool:
    return (got.shape, got.dtype) == (want.shape, want.dtype) and all(
        abs(g - w) <= bound for g, w in zip(got.values, want.values))


def context_message(data: bytes) -> Any:
    message = context_pb2.Context()
    message.ParseFromString(data)
    return message


def ciphertext_message(k: Keyed, data: bytes) -> Any:
    message = ciphertexts_pb2.CKKS_Ciphertext() if k.ctx.is_ckks else ciphertexts_pb2.RBGV_Ciphertext()
    message.ParseFromString(data)
    return message


def expected_json(x: Tensor) -> dict[str, Any]:
    return {"shape": list(x.shape), "dtype": x.dtype, "values": x.values}


# ------------------------------------------------------------------ output


class Writer:
    def __init__(self) -> None:
        self.files: dict[str, bytes] = {}

    def add(self, name: str, data: bytes) -> str:
        assert name not in self.files
        self.files[name] = data
        return name

    def write(self, manifest: dict[str, Any]) -> None:
        for name, data in self.files.items():
            path = HERE / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        MANIFEST.write_text(json.dumps(manifest, indent=1) + "\n")


def main() -> None:
    if MANIFEST.exists():
        sys.exit(f"{MANIFEST} exists: the golden vectors are made once and never regenerated")
    out = Writer()
    contexts = [keyed(params, is_ckks, seed)
                for seed, (params, is_ckks) in enumerate(itertools.product((TINY, NEAR_2_62), (False, True)))]
    by_name = {k.name: k for k in contexts}
    manifest: dict[str, Any] = {"contexts": {}, "ciphertexts": [], "blocks": []}

    for k in contexts:
        manifest["contexts"][k.name] = {
            "scheme": k.scheme,
            "parameter_set": k.ctx.params.name,
            "n": k.ctx.n,
            "moduli": list(k.ctx.moduli),
            "t": k.ctx.t,
            "pt_scale": k.ctx.params.pt_scale,
            "key_seed": k.key_seed,
            "file": out.add(f"contexts/{k.name}.pb", k.ctx.serialized),
            "transformed_key": out.add(f"keys/{k.name}.s_hat.pb", k.s_hat),
            "secret_key": out.add(f"keys/{k.name}.s.pb", k.s),
        }
        init_state = context_message(k.ctx.serialized).init_state
        rng = random.Random(k.name)
        for label, shape, axis, omit_state, dtype in PLAINTEXTS:
            name = f"{k.name}-{label}"
            x = plaintext(k, shape, dtype, rng)
            pt = to_holder_bytes(x)
            ct = cpp_sdk.enc(k.ctx.serialized, k.s_hat, pt, omit_state, axis)
            message = ciphertext_message(k, ct)
            assert message.ciphertext.HasField("state") != omit_state
            assert omit_state or message.ciphertext.state == init_state
            expected = Tensor(x.shape, decrypted_type(k), x.values)
            got = from_holder_bytes(cpp_sdk.dec(k.ctx.serialized, k.s, ct))
            case: dict[str, Any] = {"name": name, "context": k.name, "scheme": k.scheme,
                                    "plaintext": out.add(f"plaintexts/{name}.pb", pt),
                                    "ciphertext": out.add(f"ciphertexts/{name}.pb", ct),
                                    "axis": axis, "omit_state": omit_state,
                                    "expected": expected_json(expected)}
            if k.ctx.is_ckks:
                case["noise_bound"] = k.noise_bound()
                assert within(got, expected, case["noise_bound"]), name
            else:
                assert got == expected, name
            manifest["ciphertexts"].append(case)

    for name, context, x, steps in BLOCKS:
        k = by_name[context]
        block = build_block(steps)
        tensor = to_holder_bytes(x)
        expected = reference_output(k.ctx, x, steps)
        got = from_holder_bytes(cpp_sdk.apply_client_block(block, k.ctx.serialized, tensor))
        assert close(got, expected, not k.ctx.is_ckks, CKKS_RELATIVE), (name, got, expected)
        manifest["blocks"].append({
            "name": name, "context": context, "scheme": k.scheme,
            "operations": [method for method, _ in steps],
            "block": out.add(f"blocks/{name}.block.pb", block),
            "input": out.add(f"blocks/{name}.input.pb", tensor),
            "output": out.add(f"blocks/{name}.output.pb", to_holder_bytes(expected)),
            "expected": expected_json(expected),
        })

    out.write(manifest)
    total = sum(len(data) for data in out.files.values()) + MANIFEST.stat().st_size
    print(f"wrote {len(out.files)} files and the manifest, {total} bytes")


if __name__ == "__main__":
    main()
