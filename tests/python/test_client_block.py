"""Client blocks in the clear, checked against pure-Python references:
Python integers for RBGV (exact arithmetic modulo t, centred) and Python
floats and `math` for CKKS and the shape and activation operations."""

from __future__ import annotations

import itertools
import math
import random
from typing import Any, Callable, Sequence

import pytest

import cpp_sdk
from cpp_sdk_proto.serialization import context_pb2, hom_op_pb2
from cpp_sdk_tools import ClientBlockBuilder, HomOp, Tensor, from_holder_bytes, to_holder, to_holder_bytes


def make_context(is_ckks: bool, modulus: Tensor | None = None) -> bytes:
    """A context holding only what client blocks read: the scheme flag and,
    for RBGV, the plaintext modulus list."""
    msg = context_pb2.Context()
    msg.is_ckks = is_ckks
    if modulus is not None:
        msg.params.pt_mod_state.active_q_list.CopyFrom(to_holder(modulus))
    data: bytes = msg.SerializeToString()
    return data


CKKS = make_context(True)


def rbgv(t: int) -> bytes:
    return make_context(False, Tensor((1,), "int64", [t]))


def apply(block: ClientBlockBuilder | bytes, context: bytes, x: Any, dtype: str | None = None) -> Tensor:
    data = block.build() if isinstance(block, ClientBlockBuilder) else block
    return from_holder_bytes(cpp_sdk.apply_client_block(data, context, to_holder_bytes(x, dtype)))


def block_message(op_types: Sequence[int], entries: Sequence[Any]) -> bytes:
    msg = hom_op_pb2.QueryClientBlock()
    msg.op_types.extend(op_types)
    for entry in entries:
        msg.apply_clear_params_list.add().CopyFrom(entry)
    data: bytes = msg.SerializeToString()
    return data


# ---------------------------------------------------------------- references


def centre(value: int, t: int) -> int:
    r = value % t
    return r - t if 2 * r > t else r


def offset(shape: Sequence[int], index: Sequence[int]) -> int:
    flat = 0
    for size, i in zip(shape, index):
        flat = flat * size + i
    return flat


def broadcast(f: Callable[[Any, Any], Any], a: Tensor, b: Tensor) -> tuple[tuple[int, ...], list[Any]]:
    rank = max(len(a.shape), len(b.shape))
    sa = (1,) * (rank - len(a.shape)) + a.shape
    sb = (1,) * (rank - len(b.shape)) + b.shape
    shape = tuple(max(p, q) for p, q in zip(sa, sb))

    def pick(t: Tensor, sizes: tuple[int, ...], index: tuple[int, ...]) -> Any:
        return t.values[offset(sizes, [i if s > 1 else 0 for s, i in zip(sizes, index)])]

    return shape, [f(pick(a, sa, i), pick(b, sb, i)) for i in itertools.product(*map(range, shape))]


def mat_mul_reference(x: Tensor, w: Tensor, axis: int) -> tuple[tuple[int, ...], list[Any]]:
    """result[o, p..., q...] = sum_i w[o, i] * x[p..., i, q...], by direct loops."""
    a = axis % len(x.shape)
    out, d = w.shape
    kept = x.shape[:a] + x.shape[a + 1:]
    values = []
    for o in range(out):
        for index in itertools.product(*map(range, kept)):
            values.append(sum(w.values[o * d + i] * x.values[offset(x.shape, index[:a] + (i,) + index[a:])]
                              for i in range(d)))
    return (out,) + kept, values


def im2col_reference(x: Tensor, kernel: tuple[int, int], padding: tuple[int, int],
                     stride: tuple[int, int]) -> tuple[tuple[int, ...], list[float]]:
    batched = len(x.shape) == 4
    n_count, channels, height, width = x.shape if batched else (1,) + x.shape
    (kh, kw), (ph, pw), (sh, sw) = kernel, padding, stride
    lh, lw = (height + 2 * ph - kh) // sh + 1, (width + 2 * pw - kw) // sw + 1

    def pixel(n: int, c: int, r: int, q: int) -> Any:
        r, q = r - ph, q - pw
        inside = 0 <= r < height and 0 <= q < width
        return x.values[offset((n_count, channels, height, width), (n, c, r, q))] if inside else 0.0

    values = [pixel(n, c, oh * sh + i, ow * sw + j)
              for n in range(n_count) for c in range(channels) for i in range(kh) for j in range(kw)
              for oh in range(lh) for ow in range(lw)]
    shape = (channels * kh * kw, lh * lw)
    return ((n_count,) + shape if batched else shape), values


# ------------------------------------------------------------- RBGV arithmetic


@pytest.mark.parametrize("t, block, x, expected", [
    (17, ClientBlockBuilder().const_add([3]), [16], [2]),
    (17, ClientBlockBuilder().const_add([0]), [10], [-7]),
    (17, ClientBlockBuilder().const_add([0]), [-1], [-1]),
    (17, ClientBlockBuilder().square(), [5], [8]),
    (17, ClientBlockBuilder().square(), [6], [2]),
    (16, ClientBlockBuilder().const_add([0, 0]), [8, 9], [8, -7]),
])
def test_rbgv_centring_examples(t: int, block: ClientBlockBuilder, x: list[int], expected: list[int]) -> None:
    result = apply(block, rbgv(t), x, "int64")
    assert (result.shape, result.dtype, result.values) == ((len(x),), "int64", expected)


@pytest.mark.parametrize("t", [1, 2, 16, 17, 65537, 2**31 - 1, 2**61 - 1])
@pytest.mark.parametrize("op", ["add", "mul", "square"])
def test_rbgv_arithmetic_is_exact_mod_t(t: int, op: str) -> None:
    rng = random.Random(f"{t}-{op}")
    big = 2**62
    x = Tensor((2, 4), "int64", [0, -1, t - 1, t // 2, t // 2 + 1, t] + [rng.randint(-big, big) for _ in range(2)])
    c = Tensor((4,), "int64", [t - 1, t // 2 + 1, -t, rng.randint(-big, big)])
    block, expected = {
        "add": (ClientBlockBuilder().const_add(c), broadcast(lambda a, b: centre(a + b, t), x, c)),
        "mul": (ClientBlockBuilder().const_mul(c), broadcast(lambda a, b: centre(a * b, t), x, c)),
        "square": (ClientBlockBuilder().square(), (x.shape, [centre(a * a, t) for a in x.values])),
    }[op]
    result = apply(block, rbgv(t), x)
    assert (result.shape, result.dtype, result.values) == (expected[0], "int64", expected[1])


def test_rbgv_widens_integer_inputs_to_int64() -> None:
    x = Tensor((3,), "int32", [-5, 2**31 - 1, -2**31])
    c = Tensor((3,), "int32", [2**31 - 1, 2**31 - 1, -2**31])
    result = apply(ClientBlockBuilder().const_mul(c), rbgv(65537), x)
    assert result.dtype == "int64"
    assert result.values == [centre(a * b, 65537) for a, b in zip(x.values, c.values)]


@pytest.mark.parametrize("block, x", [
    (ClientBlockBuilder().const_add([1]), Tensor((1,), "float64", [1.0])),
    (ClientBlockBuilder().const_add(Tensor((1,), "float32", [1.0])), [1]),
    # An absent constant is the 0-d float 0 of the default holder.
    (ClientBlockBuilder().op(HomOp.ConstAdd), [1]),
    (ClientBlockBuilder().square(), Tensor((1,), "complex128", [1j])),
])
def test_rbgv_refuses_floating_operands(block: ClientBlockBuilder, x: Any) -> None:
    with pytest.raises(ValueError, match="integer"):
        apply(block, rbgv(17), x)


@pytest.mark.parametrize("context", [
    make_context(False),  # no plaintext modulus: the 0-d default holder
    rbgv(0),
    rbgv(-17),
    rbgv(2**62),
    make_context(False, Tensor((2,), "int64", [17, 19])),
    make_context(False, Tensor((1,), "int32", [17])),
])
def test_rbgv_needs_one_positive_plaintext_modulus(context: bytes) -> None:
    with pytest.raises(ValueError, match="Plaintext modulus"):
        apply(ClientBlockBuilder().const_add([1]), context, [1])


# ------------------------------------------------------------- CKKS arithmetic


def test_ckks_arithmetic_is_floating_point_in_double() -> None:
    x = Tensor((2, 3), "int64", [1, -2, 3, 40, 50, -60])
    c = Tensor((3,), "int64", [7, 0, -9])
    for block, f in [(ClientBlockBuilder().const_add(c), lambda a, b: float(a + b)),
                     (ClientBlockBuilder().const_mul(c), lambda a, b: float(a * b))]:
        result = apply(block, CKKS, x)
        assert (result.shape, result.dtype, result.values) == ((2, 3), "float64", broadcast(f, x, c)[1])
    xf = Tensor((2, 2), "float32", [0.5, -1.25, 3.0, 2.5])
    result = apply(ClientBlockBuilder().square(), CKKS, xf)
    assert (result.dtype, result.values) == ("float64", [v * v for v in xf.values])


def test_ckks_absent_constant_is_zero() -> None:
    x = Tensor((2, 2), "int64", [1, -2, 3, 4])
    added = apply(ClientBlockBuilder().op(HomOp.ConstAdd), CKKS, x)
    assert (added.shape, added.dtype, added.values) == ((2, 2), "float64", [1.0, -2.0, 3.0, 4.0])
    multiplied = apply(ClientBlockBuilder().op(HomOp.ConstMul), CKKS, x)
    assert (multiplied.shape, multiplied.dtype, multiplied.values) == ((2, 2), "float64", [0.0] * 4)


# ------------------------------------------------------------------ matmul

MATMUL_SHAPES = [
    ((2, 3, 4), (5, 3), 1, (5, 2, 4)),
    ((2, 3, 4), (5, 3), -2, (5, 2, 4)),
    ((2, 4), (6, 4), 1, (6, 2)),
    ((3, 2), (4, 3), 0, (4, 2)),
    ((3,), (2, 3), 0, (2,)),
    ((2, 1, 3), (4, 1), 1, (4, 2, 3)),  # one term per sum
]


@pytest.mark.parametrize("x_shape, w_shape, axis, result_shape", MATMUL_SHAPES)
@pytest.mark.parametrize("full_key", [False, True])
def test_mat_mul_matches_direct_loops(x_shape: tuple[int, ...], w_shape: tuple[int, int], axis: int,
                                      result_shape: tuple[int, ...], full_key: bool) -> None:
    rng = random.Random(f"{x_shape}{axis}")
    t = 65537
    x = Tensor(x_shape, "int64", [rng.randint(-t, 2 * t) for _ in range(math.prod(x_shape))])
    w = Tensor(w_shape, "int64", [rng.randint(-t, 2 * t) for _ in range(math.prod(w_shape))])
    block = ClientBlockBuilder().mat_mul(w, axis, full_key=full_key)
    shape, sums = mat_mul_reference(x, w, axis)
    assert shape == result_shape
    result = apply(block, rbgv(t), x)
    assert (result.shape, result.dtype, result.values) == (shape, "int64", [centre(s, t) for s in sums])

    # Integer-valued doubles keep the floating-point sums exact.
    xf = Tensor(x_shape, "float64", [float(rng.randint(-50, 50)) for _ in x.values])
    wf = Tensor(w_shape, "float64", [float(rng.randint(-50, 50)) for _ in w.values])
    result = apply(ClientBlockBuilder().mat_mul(wf, axis, full_key=full_key), CKKS, xf)
    assert (result.shape, result.dtype, result.values) == (shape, "float64", mat_mul_reference(xf, wf, axis)[1])


@pytest.mark.parametrize("t, d", [(2**31 - 1, 600), (2**61 - 1, 40)])
def test_rbgv_mat_mul_sums_never_overflow(t: int, d: int) -> None:
    # Every product is close to t^2 and the sums run far past 2^63.
    x = Tensor((d, 2), "int64", [t - 1 - i for i in range(2 * d)])
    w = Tensor((3, d), "int64", [t - 1 - (7 * i) % 1000 for i in range(3 * d)])
    shape, sums = mat_mul_reference(x, w, 0)
    assert max(abs(s) for s in sums) > 2**63
    result = apply(ClientBlockBuilder().mat_mul(w, 0), rbgv(t), x)
    assert (result.shape, result.values) == (shape, [centre(s, t) for s in sums])


# ------------------------------------------------------ shape and activations


@pytest.mark.parametrize("x_shape, kernel, padding, stride, result_shape", [
    ((1, 1, 4, 4), (2, 2), (0, 0), (2, 2), (1, 4, 4)),
    ((1, 1, 4, 4), (2, 2), (1, 1), (1, 1), (1, 4, 25)),
    ((2, 2, 3, 5), (2, 3), (1, 0), (1, 2), (2, 12, 8)),
    ((2, 3, 3), (2, 2), (0, 0), (1, 1), (8, 4)),
])
def test_unfold_matches_im2col(x_shape: tuple[int, ...], kernel: tuple[int, int], padding: tuple[int, int],
                               stride: tuple[int, int], result_shape: tuple[int, ...]) -> None:
    x = Tensor(x_shape, "float64", [float(i + 1) for i in range(math.prod(x_shape))])
    shape, values = im2col_reference(x, kernel, padding, stride)
    assert shape == result_shape
    for context in (CKKS, rbgv(17)):
        result = apply(ClientBlockBuilder().unfold(kernel, padding, stride), context, x)
        assert (result.shape, result.dtype, result.values) == (shape, "float64", values)


def test_unfold_ignores_entries_beyond_two() -> None:
    x = Tensor((1, 1, 3, 3), "float64", [float(i) for i in range(9)])
    result = apply(ClientBlockBuilder().unfold([2, 2, 9], [0, 0, 9], [1, 1, 9]), CKKS, x)
    assert result.values == im2col_reference(x, (2, 2), (0, 0), (1, 1))[1]


def test_reshape() -> None:
    x = Tensor((2, 3), "int32", [1, 2, 3, 4, 5, 6])
    flat = apply(ClientBlockBuilder().reshape([-1]), CKKS, x)
    assert (flat.shape, flat.dtype, flat.values) == ((6,), "int32", x.values)
    moved = apply(ClientBlockBuilder().reshape([3, -1]), rbgv(17), x)
    assert (moved.shape, moved.values) == ((3, 2), x.values)
    scalar = apply(ClientBlockBuilder().reshape([]), CKKS, Tensor((1, 1), "float64", [2.5]))
    assert (scalar.shape, scalar.values) == ((), [2.5])
    with pytest.raises(RuntimeError):
        apply(ClientBlockBuilder().reshape([]), CKKS, x)


@pytest.mark.parametrize("dim", [1, -1, 0, -2])
def test_softmax_matches_math_exp(dim: int) -> None:
    rows = [[0.5, -1.0, 3.0], [700.0, 701.0, 699.5]]
    x = Tensor((2, 3), "float64", [v for row in rows for v in row])
    lines = rows if dim in (1, -1) else [list(col) for col in zip(*rows)]
    soft = []
    for line in lines:
        top = max(line)
        exps = [math.exp(v - top) for v in line]
        soft.append([e / sum(exps) for e in exps])
    expected = [v for row in (soft if dim in (1, -1) else zip(*soft)) for v in row]
    result = apply(ClientBlockBuilder().softmax(dim), CKKS, x)
    assert (result.shape, result.dtype) == ((2, 3), "float64")
    assert result.values == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("dtype, values", [
    ("int64", [-3, 0, 5, -2**62]),
    ("float64", [-0.5, 0.0, 2.25, -1e300]),
])
def test_relu_keeps_element_type(dtype: str, values: list[Any]) -> None:
    result = apply(ClientBlockBuilder().relu(), CKKS, Tensor((4,), dtype, values))
    assert (result.dtype, result.values) == (dtype, [max(v, 0) for v in values])


@pytest.mark.parametrize("block, low, high", [
    (ClientBlockBuilder().clamp(-1.5, 2.0), -1.5, 2.0),
    (ClientBlockBuilder().clamp(2.0, 1.0), 2.0, 1.0),  # the upper bound wins
    (ClientBlockBuilder().op(HomOp.Clamp), 0.0, 0.0),  # absent bounds are 0
])
def test_clamp(block: ClientBlockBuilder, low: float, high: float) -> None:
    x = Tensor((5,), "float64", [-3.0, -1.5, 0.25, 2.0, 7.0])
    result = apply(block, CKKS, x)
    assert (result.dtype, result.values) == ("float64", [min(max(v, low), high) for v in x.values])


def test_each_operation_reads_only_its_own_member() -> None:
    entry = hom_op_pb2.ApplyClearParams()
    entry.softmax.dim = 0
    entry.clamp.min_val = 5.0
    entry.clamp.max_val = 5.0
    x = Tensor((2,), "float64", [0.0, 0.0])
    result = apply(block_message([HomOp.Softmax], [entry]), CKKS, x)
    assert result.values == [0.5, 0.5]


# ---------------------------------------------------------------- the block


def test_relu_then_flatten() -> None:
    x = Tensor((2, 2), "int64", [-1, 2, 3, -4])
    result = apply(ClientBlockBuilder().relu().reshape([-1]), CKKS, x)
    assert (result.shape, result.dtype, result.values) == ((4,), "int64", [0, 2, 3, 0])


def test_operations_run_in_order_and_extra_entries_are_ignored() -> None:
    add, mul, spare = (hom_op_pb2.ApplyClearParams() for _ in range(3))
    add.const_add.data.CopyFrom(to_holder([-5]))
    mul.const_mul.data.CopyFrom(to_holder([3]))
    spare.const_add.data.CopyFrom(to_holder([1000]))
    block = block_message([HomOp.ConstAdd, HomOp.ReLU, HomOp.ConstMul], [add, spare, mul, spare, spare])
    result = apply(block, rbgv(101), Tensor((3,), "int64", [2, 9, 40]))
    assert result.values == [centre(max(v - 5, 0) * 3, 101) for v in (2, 9, 40)]


@pytest.mark.parametrize("op", [0, 3, 5, 6, 7, -1, 15, 2**31 - 1])
def test_operations_without_clear_form_are_rejected(op: int) -> None:
    block = ClientBlockBuilder().const_add([1]).op(op)
    with pytest.raises(ValueError, match="^ApplyClear not implemented for HomOpType$"):
        apply(block, CKKS, [1.0])


def test_every_operation_needs_a_parameter_entry() -> None:
    with pytest.raises(IndexError, match="^Index out of range$"):
        apply(block_message([HomOp.ReLU], []), CKKS, [1.0])
    with pytest.raises(IndexError, match="^Index out of range$"):
        apply(block_message([HomOp.ReLU, HomOp.ReLU], [hom_op_pb2.ApplyClearParams()]), CKKS, [1.0])


def test_block_index_is_last_and_axis_are_ignored() -> None:
    builder = ClientBlockBuilder().const_mul([2]).relu()
    x = to_holder_bytes(Tensor((3,), "int64", [-1, 0, 4]))
    message = builder.message(block_index=7, is_last=True)
    message.pt_axis_external = 3
    plain = cpp_sdk.apply_client_block(builder.build(), rbgv(17), x)
    assert cpp_sdk.apply_client_block(message.SerializeToString(), rbgv(17), x) == plain
    assert from_holder_bytes(plain).values == [0, 0, 8]


@pytest.mark.parametrize("x", [
    Tensor((2, 3), "int32", [1, -2, 3, 4, 5, 6]),
    Tensor((), "complex128", [1 - 2j]),
    Tensor((0, 2), "bool", []),
])
def test_empty_block_returns_the_input(x: Tensor) -> None:
    for block in (b"", ClientBlockBuilder().build()):
        assert apply(block, b"", x) == x
