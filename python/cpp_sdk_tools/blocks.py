"""Builders for the client's query messages (`QueryClientBlock` and
`QueryClientSequentialHomOp`)."""

from __future__ import annotations

from enum import IntEnum
from typing import Any, Final, Sequence

from cpp_sdk_proto.serialization import hom_op_pb2

from .tensors import to_holder

BASE_KEY: Final = 0
FULL_KEY: Final = 1
IDENTITY_KEY: Final = 2
SQUARE_KEY: Final = 3


class HomOp(IntEnum):
    """The `HomOpType` values, named as in the schema."""

    AuxPropagateKey = 0
    ConstAdd = 1
    ConstMul = 2
    Mul = 3
    Square = 4
    ModSwitch = 5
    SumSlotsBaseKey = 6
    SumSlotsFullKey = 7
    MatMulBaseKey = 8
    MatMulFullKey = 9
    Unfold = 10
    Reshape = 11
    Softmax = 12
    ReLU = 13
    Clamp = 14


def _pair(value: int | Sequence[int]) -> list[int]:
    return [value, value] if isinstance(value, int) else list(value)


class ClientBlockBuilder:
    """Collects the operations of one client block, each with its own
    `ApplyClearParams` entry (an empty one for parameterless operations)."""

    def __init__(self) -> None:
        self._ops: list[tuple[int, Any]] = []

    def _add(self, op: int, params: Any = None) -> ClientBlockBuilder:
        if params is None:
            params = hom_op_pb2.ApplyClearParams()
        self._ops.append((int(op), params))
        return self

    def op(self, op: int, params: Any = None) -> ClientBlockBuilder:
        """Append any operation value (including ones the client rejects)."""
        return self._add(op, params)

    def const_add(self, data: object, dtype: str | None = None) -> ClientBlockBuilder:
        params = hom_op_pb2.ApplyClearParams()
        params.const_add.data.CopyFrom(to_holder(data, dtype))
        return self._add(HomOp.ConstAdd, params)

    def const_mul(self, data: object, dtype: str | None = None) -> ClientBlockBuilder:
        params = hom_op_pb2.ApplyClearParams()
        params.const_mul.data.CopyFrom(to_holder(data, dtype))
        return self._add(HomOp.ConstMul, params)

    def square(self) -> ClientBlockBuilder:
        return self._add(HomOp.Square)

    def mat_mul(
        self,
        matrix: object,
        axis: int,
        full_key: bool = False,
        dtype: str | None = None,
    ) -> ClientBlockBuilder:
        """Multiply by `matrix` ([out, in]) along `axis` of the input."""
        params = hom_op_pb2.ApplyClearParams()
        params.const_mat_mul.data.CopyFrom(to_holder(matrix, dtype))
        params.const_mat_mul.pt_mul_axis = axis
        op = HomOp.MatMulFullKey if full_key else HomOp.MatMulBaseKey
        return self._add(op, params)

    def unfold(
        self,
        kernel_size: int | Sequence[int],
        padding: int | Sequence[int],
        stride: int | Sequence[int],
    ) -> ClientBlockBuilder:
        params = hom_op_pb2.ApplyClearParams()
        params.unfold.kernel_size.extend(_pair(kernel_size))
        params.unfold.padding.extend(_pair(padding))
        params.unfold.stride.extend(_pair(stride))
        return self._add(HomOp.Unfold, params)

    def reshape(self, dims: Sequence[int]) -> ClientBlockBuilder:
        params = hom_op_pb2.ApplyClearParams()
        params.reshape.dims.extend(dims)
        return self._add(HomOp.Reshape, params)

    def softmax(self, dim: int) -> ClientBlockBuilder:
        params = hom_op_pb2.ApplyClearParams()
        params.softmax.dim = dim
        return self._add(HomOp.Softmax, params)

    def relu(self) -> ClientBlockBuilder:
        return self._add(HomOp.ReLU)

    def clamp(self, min_val: float, max_val: float) -> ClientBlockBuilder:
        params = hom_op_pb2.ApplyClearParams()
        params.clamp.min_val = min_val
        params.clamp.max_val = max_val
        return self._add(HomOp.Clamp, params)

    def message(self, block_index: int = 0, is_last: bool = False) -> Any:
        """The `QueryClientBlock` message (a fresh copy on every call)."""
        msg = hom_op_pb2.QueryClientBlock()
        msg.block_index = block_index
        msg.is_last = is_last
        for op, params in self._ops:
            msg.op_types.append(op)
            msg.apply_clear_params_list.add().CopyFrom(params)
        return msg

    def build(self, block_index: int = 0, is_last: bool = False) -> bytes:
        data: bytes = self.message(block_index, is_last).SerializeToString()
        return data


def query_bytes(key_types: Sequence[int], blocks: Sequence[bytes] = ()) -> bytes:
    """A serialized `QueryClientSequentialHomOp` asking for `key_types`."""
    msg = hom_op_pb2.QueryClientSequentialHomOp()
    msg.key_types.extend(int(k) for k in key_types)
    for block in blocks:
        msg.client_blocks.add().ParseFromString(block)
    data: bytes = msg.SerializeToString()
    return data
