"""The module boundary: its four functions, argument conversion, and how
malformed tensor messages reach the caller as clear Python exceptions."""

from __future__ import annotations

import inspect
from pathlib import Path
from typing import Any

import pytest

import cpp_sdk
from cpp_sdk_proto.serialization import context_pb2, generic_pb2, hom_op_pb2
from capped_calls import run_capped
from cpp_sdk_tools import TINY, ClientBlockBuilder, HomOp, Tensor, build_context, from_holder_bytes, to_holder_bytes

FUNCTIONS = {"generate_key": 2, "enc": 5, "dec": 3, "apply_client_block": 3}
# Well-typed arguments for every position (enc's flag and axis last).
ARGS: list[Any] = [b"", b"", b"", True, None]
CKKS = context_pb2.Context(is_ckks=True).SerializeToString()


def test_exactly_four_functions() -> None:
    public = {name for name in dir(cpp_sdk) if not name.startswith("_")}
    assert public == set(FUNCTIONS)
    assert all(inspect.isbuiltin(getattr(cpp_sdk, name)) for name in public)


@pytest.mark.parametrize("name, arity", FUNCTIONS.items())
def test_arguments_are_positional_only(name: str, arity: int) -> None:
    function = getattr(cpp_sdk, name)
    args = ARGS[:arity]
    with pytest.raises(TypeError):
        function(*args[:-1], arg0=b"")
    with pytest.raises(TypeError):
        function(*args[:-1], **{f"arg{arity - 1}": args[-1]})


@pytest.mark.parametrize("name, position", [
    (name, position) for name, arity in FUNCTIONS.items() for position in range(min(arity, 3))
])
def test_none_is_not_a_byte_string(name: str, position: int) -> None:
    args = ARGS[:FUNCTIONS[name]]
    args[position] = None
    with pytest.raises(TypeError):
        getattr(cpp_sdk, name)(*args)


@pytest.mark.parametrize("axis", [2.0, 2**31, -2**31 - 1])
def test_enc_axis_must_be_a_32_bit_integer(axis: Any) -> None:
    with pytest.raises(TypeError):
        cpp_sdk.enc(b"", b"", b"", True, axis)


def test_bytearray_is_accepted_like_bytes() -> None:
    block = ClientBlockBuilder().const_mul([2.0]).build()
    x = to_holder_bytes([1.0, -3.5])
    expected = cpp_sdk.apply_client_block(block, CKKS, x)
    assert from_holder_bytes(expected).values == [2.0, -7.0]
    assert cpp_sdk.apply_client_block(bytearray(block), bytearray(CKKS), bytearray(x)) == expected


def test_default_holder_is_the_zero_dimensional_float_zero() -> None:
    result = from_holder_bytes(cpp_sdk.apply_client_block(b"", b"", b""))
    assert result == Tensor((), "float32", [0.0])


def holder(sizes: list[int], strides: list[int] | None, data: bytes, dtype: int = 3) -> Any:
    msg = generic_pb2.TensorHolder(sizes=sizes, data=data)
    msg.strides.extend(strides if strides is not None else [])
    msg.dtype = dtype  # open enum: any value passes through
    return msg


EIGHT_BYTES = bytes(8)
MALFORMED_HOLDERS = [
    ("dtype 7", holder([1], [1], EIGHT_BYTES, 7), ValueError, "^Unsupported data type$"),
    ("negative dtype", holder([1], [1], EIGHT_BYTES, -1), ValueError, "^Unsupported data type$"),
    ("data too short", holder([2], [1], EIGHT_BYTES), ValueError, "shorter"),
    ("strides reach past data", holder([2, 2], [2, 2], bytes(8 * 4)), ValueError, "shorter"),
    ("sizes without data", holder([3], [1], b""), ValueError, "shorter"),
    ("huge strides", holder([2**40, 2**40], [2**40, 1], EIGHT_BYTES), ValueError, "address"),
    ("negative size", holder([-1], [1], EIGHT_BYTES), RuntimeError, "negative size"),
    ("negative stride", holder([2], [-1], bytes(16)), RuntimeError, "negative stride"),
    ("missing strides", holder([4], None, bytes(32)), RuntimeError, "stride"),
    ("too many strides", holder([4], [1, 1], bytes(32)), RuntimeError, "stride"),
]


def block_with(op: int, **member: Any) -> bytes:
    msg = hom_op_pb2.QueryClientBlock(op_types=[op])
    msg.apply_clear_params_list.add(**member)
    data: bytes = msg.SerializeToString()
    return data


@pytest.mark.parametrize("bad, error, pattern", [case[1:] for case in MALFORMED_HOLDERS],
                         ids=[case[0] for case in MALFORMED_HOLDERS])
@pytest.mark.parametrize("place", ["input", "constant", "context"])
def test_malformed_holders_raise(place: str, bad: Any, error: type[Exception], pattern: str) -> None:
    good = to_holder_bytes([1.0])
    args = {
        "input": (b"", CKKS, bad.SerializeToString()),
        "constant": (block_with(HomOp.ConstAdd, const_add={"data": bad}), CKKS, good),
        "context": (b"", context_pb2.Context(params={"n_range": bad}).SerializeToString(), good),
    }[place]
    with pytest.raises(error, match=pattern):
        cpp_sdk.apply_client_block(*args)


@pytest.mark.parametrize("kernel, padding, stride", [
    ([2], [0, 0], [1, 1]),
    ([2, 2], [], [1, 1]),
    ([2, 2], [0, 0], [1]),
])
def test_unfold_needs_two_entries_per_list(kernel: list[int], padding: list[int], stride: list[int]) -> None:
    block = block_with(HomOp.Unfold, unfold={"kernel_size": kernel, "padding": padding, "stride": stride})
    x = to_holder_bytes(Tensor((1, 1, 2, 2), "float64", [1.0] * 4))
    with pytest.raises(ValueError, match="Unfold needs two entries"):
        cpp_sdk.apply_client_block(block, CKKS, x)


def test_missing_parameter_entry() -> None:
    block = hom_op_pb2.QueryClientBlock(op_types=[HomOp.ReLU]).SerializeToString()
    with pytest.raises(IndexError, match="^Index out of range$"):
        cpp_sdk.apply_client_block(block, CKKS, to_holder_bytes([1.0]))


@pytest.mark.parametrize("block, x", [
    (ClientBlockBuilder().mat_mul([[1.0, 2.0]], 3), [1.0, 2.0]),  # axis out of range
    (ClientBlockBuilder().mat_mul([[1.0, 2.0]], 0), [1.0, 2.0, 3.0]),  # inner sizes differ
    (ClientBlockBuilder().const_add([1.0, 2.0]), [1.0, 2.0, 3.0]),  # no broadcast
    (ClientBlockBuilder().reshape([4]), [1.0, 2.0, 3.0]),
    (ClientBlockBuilder().softmax(0), Tensor((2,), "int64", [1, 2])),
    (ClientBlockBuilder().unfold(2, 0, 1), [1.0, 2.0, 3.0]),  # not 3-D or 4-D
])
def test_tensor_library_errors_surface_as_runtime_error(block: ClientBlockBuilder, x: Any) -> None:
    with pytest.raises(RuntimeError):
        cpp_sdk.apply_client_block(block.build(), CKKS, to_holder_bytes(x))


def broadcast(sizes: list[int], dtype: int = 1) -> Any:
    """A holder of one element repeated over `sizes` through zero strides."""
    return holder(sizes, [0] * len(sizes), EIGHT_BYTES, dtype)


def wire(msg: Any) -> bytes:
    data: bytes = msg.SerializeToString()
    return data


def block_of(op: int, member: str, constant: Any) -> bytes:
    params: dict[str, Any] = {member: {"data": constant}}
    if member == "const_mat_mul":
        params[member]["pt_mul_axis"] = -1
    return block_with(op, **params)


# Small messages whose decoded tensors or results could not be carried by one
# message (2 GiB): each is refused before the memory is allocated.
OVERSIZED_REQUESTS = [
    ("stride-0 input of 2 GiB", "apply_client_block", (b"", CKKS, wire(broadcast([2**28])))),
    ("broadcast ConstAdd", "apply_client_block",
     (block_of(HomOp.ConstAdd, "const_add", broadcast([1, 2**16])), CKKS, wire(broadcast([2**16, 1])))),
    ("broadcast ConstMul", "apply_client_block",
     (block_of(HomOp.ConstMul, "const_mul", broadcast([1, 2**16])), CKKS, wire(broadcast([2**16, 1])))),
    ("MatMul of broadcast operands", "apply_client_block",
     (block_of(HomOp.MatMulBaseKey, "const_mat_mul", broadcast([2**17, 1])), CKKS, wire(broadcast([2**15, 1])))),
    ("Unfold with wide padding", "apply_client_block",
     (ClientBlockBuilder().unfold(2, 2**20, 1).build(), CKKS, to_holder_bytes(Tensor((1, 1, 2, 2), "float64", [1.0] * 4)))),
    ("stride-0 plaintext of 2 GiB", "enc",
     (build_context(TINY, True).serialized, to_holder_bytes([0]), wire(broadcast([2**28])), False, None)),
    ("ciphertext beyond 2 GiB", "enc",
     (build_context(TINY, True).serialized, to_holder_bytes([0]), wire(broadcast([2**26], 0)), False, None)),
]


def test_oversized_requests_are_refused_before_allocation(tmp_path: Path) -> None:
    calls = [(name, args) for _, name, args in OVERSIZED_REQUESTS]
    outcomes, stdout = run_capped(calls, tmp_path)
    for (case, *_), (kind, message) in zip(OVERSIZED_REQUESTS, outcomes):
        assert kind == "ValueError", (case, kind, message)
        assert "more than the 2 GiB one message can hold" in message, (case, message)
    assert "_sample_randomness" not in stdout  # no encryption randomness drawn


def test_large_results_within_the_limit_still_work() -> None:
    # 2^22 doubles broadcast from two small constants: 32 MiB, well under the limit.
    block = block_of(HomOp.ConstAdd, "const_add", broadcast([1, 2**11]))
    result = from_holder_bytes(cpp_sdk.apply_client_block(block, CKKS, wire(broadcast([2**11, 1]))))
    assert result.shape == (2**11, 2**11)
    assert set(result.values) == {0.0}
