"""Tensors in plain Python and their `TensorHolder` wire form.

A holder stores little-endian elements; each element sits at byte offset
(sum of index * stride) * width. Holders written here are always dense
row-major, but decoding honours arbitrary non-negative strides.
"""

from __future__ import annotations

import math
import numbers
import struct
import sys
from dataclasses import dataclass
from typing import Any, Sequence, Union

from cpp_sdk_proto.serialization import generic_pb2

Scalar = Union[bool, int, float, complex]
# The generated message classes carry no type information.
TensorHolderMessage = Any


@dataclass(frozen=True)
class DType:
    """One wire element type: its `DataType` code and byte layout."""

    name: str
    code: int
    component_format: str  # struct format of one real component
    width: int  # bytes per element

    @property
    def is_complex(self) -> bool:
        return self.name.startswith("complex")


DTYPES: dict[str, DType] = {
    d.name: d
    for d in (
        DType("float32", 0, "f", 4),
        DType("float64", 1, "d", 8),
        DType("int32", 2, "i", 4),
        DType("int64", 3, "q", 8),
        DType("bool", 4, "?", 1),
        DType("complex64", 5, "f", 8),
        DType("complex128", 6, "d", 16),
    )
}
DTYPE_BY_CODE: dict[int, DType] = {d.code: d for d in DTYPES.values()}


def _dtype(name: str) -> DType:
    try:
        return DTYPES[name]
    except KeyError:
        raise ValueError(f"unknown dtype {name!r}") from None


def contiguous_strides(shape: Sequence[int]) -> tuple[int, ...]:
    strides = [1] * len(shape)
    for axis in range(len(shape) - 2, -1, -1):
        strides[axis] = strides[axis + 1] * shape[axis + 1]
    return tuple(strides)


@dataclass(frozen=True)
class Tensor:
    """A dense row-major tensor of Python scalars."""

    shape: tuple[int, ...]
    dtype: str
    values: list[Any]  # flat row-major Scalars (list is invariant, hence Any)

    def __post_init__(self) -> None:
        _dtype(self.dtype)
        if any(size < 0 for size in self.shape):
            raise ValueError(f"negative size in shape {self.shape}")
        if len(self.values) != self.numel:
            raise ValueError(
                f"{len(self.values)} values do not fill shape {self.shape}"
            )

    @property
    def numel(self) -> int:
        return math.prod(self.shape)

    def item(self) -> Scalar:
        if self.numel != 1:
            raise ValueError(f"item() needs exactly one element, not {self.numel}")
        value: Scalar = self.values[0]
        return value

    def tolist(self) -> Any:
        """Nested lists in row-major order; a 0-d tensor gives its scalar."""
        if not self.shape:
            return self.values[0]
        strides = contiguous_strides(self.shape)

        def nest(axis: int, offset: int) -> list[Any]:
            size, stride = self.shape[axis], strides[axis]
            if axis == len(self.shape) - 1:
                return self.values[offset : offset + size]
            return [nest(axis + 1, offset + i * stride) for i in range(size)]

        return nest(0, 0)


# ---------------------------------------------------------------- conversion


def _coerce_one(value: Scalar, dtype: DType) -> Scalar:
    if dtype.name == "bool":
        return bool(value)
    if dtype.is_complex:
        return complex(value)
    if isinstance(value, complex):
        raise ValueError(f"cannot store complex value {value} as {dtype.name}")
    if dtype.name.startswith("float"):
        return float(value)
    if isinstance(value, float) and not value.is_integer():
        raise ValueError(f"cannot store non-integral value {value} as {dtype.name}")
    return int(value)


def _coerce(values: Sequence[Scalar], dtype: DType) -> list[Scalar]:
    return [_coerce_one(v, dtype) for v in values]


def _infer_dtype(values: Sequence[Scalar]) -> str:
    if not values:
        return "float64"
    if all(isinstance(v, bool) for v in values):
        return "bool"
    if any(isinstance(v, complex) for v in values):
        return "complex128"
    if any(isinstance(v, float) for v in values):
        return "float64"
    return "int64"


def _as_scalar(obj: object) -> Scalar | None:
    if isinstance(obj, bool):
        return obj
    if isinstance(obj, numbers.Integral):
        return int(obj)
    if isinstance(obj, numbers.Real):
        return float(obj)
    if isinstance(obj, numbers.Complex):
        return complex(obj)
    return None


def _flatten(obj: object) -> tuple[tuple[int, ...], list[Scalar]]:
    if isinstance(obj, (list, tuple)):
        parts = [_flatten(item) for item in obj]
        inner = parts[0][0] if parts else ()
        if any(shape != inner for shape, _ in parts):
            raise ValueError("ragged nested sequence: sub-sequences differ in shape")
        return (len(parts),) + inner, [v for _, flat in parts for v in flat]
    scalar = _as_scalar(obj)
    if scalar is None:
        raise TypeError(f"cannot make a tensor element of {type(obj).__name__}")
    return (), [scalar]


# ------------------------------------------------------------ byte packing

_HOST_ORDER = "<" if sys.byteorder == "little" else ">"


def _pack(values: Sequence[Scalar], dtype: DType) -> bytes:
    if dtype.is_complex:
        flat: list[Scalar] = []
        for v in values:
            c = complex(v)
            flat += (c.real, c.imag)
        count = 2 * len(values)
    else:
        flat, count = list(values), len(values)
    try:
        return struct.pack(f"<{count}{dtype.component_format}", *flat)
    except (struct.error, OverflowError) as exc:
        raise ValueError(f"value out of range for {dtype.name}: {exc}") from None


def _unpack(data: bytes, count: int, dtype: DType, order: str = "<") -> list[Scalar]:
    components = 2 if dtype.is_complex else 1
    raw = struct.unpack_from(
        f"{order}{count * components}{dtype.component_format}", data
    )
    if dtype.is_complex:
        return [complex(raw[i], raw[i + 1]) for i in range(0, len(raw), 2)]
    return list(raw)


def _buffer_dtype(fmt: str, itemsize: int) -> tuple[DType, str]:
    """Map a buffer-protocol format to (dtype, struct byte-order char)."""
    order = _HOST_ORDER
    if fmt and fmt[0] in "@=<>!":
        order = {"<": "<", ">": ">", "!": ">"}.get(fmt[0], _HOST_ORDER)
        fmt = fmt[1:]
    name = {"f": "float32", "d": "float64", "?": "bool", "Zf": "complex64",
            "Zd": "complex128"}.get(fmt)
    if name is None and fmt in ("i", "l", "q") and itemsize in (4, 8):
        name = "int32" if itemsize == 4 else "int64"
    if name is None:
        raise ValueError(f"unsupported buffer format {fmt!r} (itemsize {itemsize})")
    return DTYPES[name], order


# ------------------------------------------------------------------ public


def as_tensor(obj: object, dtype: str | None = None) -> Tensor:
    """A `Tensor` from a Tensor, a buffer-protocol object or nested sequences."""
    if isinstance(obj, Tensor):
        if dtype is None or dtype == obj.dtype:
            return obj
        return Tensor(obj.shape, dtype, _coerce(obj.values, _dtype(dtype)))
    if _as_scalar(obj) is None and not isinstance(obj, (list, tuple)):
        view = _memoryview(obj)
        if view is not None:
            source, order = _buffer_dtype(view.format, view.itemsize)
            values = _unpack(view.tobytes(), view.nbytes // view.itemsize, source, order)
            tensor = Tensor(tuple(view.shape or ()), source.name, values)
            return as_tensor(tensor, dtype)
    shape, flat = _flatten(obj)
    name = dtype if dtype is not None else _infer_dtype(flat)
    return Tensor(shape, name, _coerce(flat, _dtype(name)))


def _memoryview(obj: object) -> memoryview | None:
    try:
        return memoryview(obj)  # type: ignore[arg-type]
    except TypeError:
        return None


def _holder(shape: Sequence[int], dtype: DType, data: bytes) -> TensorHolderMessage:
    msg = generic_pb2.TensorHolder()
    msg.sizes.extend(shape)
    msg.strides.extend(contiguous_strides(shape))
    msg.data = data
    msg.dtype = dtype.code
    return msg


def to_holder(obj: object, dtype: str | None = None) -> TensorHolderMessage:
    """A dense row-major `TensorHolder` of `obj` (see `as_tensor`)."""
    if not isinstance(obj, (Tensor, list, tuple)) and _as_scalar(obj) is None:
        view = _memoryview(obj)
        if view is not None:
            source, order = _buffer_dtype(view.format, view.itemsize)
            if (dtype is None or dtype == source.name) and order == "<":
                # Wire layout equals the buffer's C-order bytes: copy once.
                return _holder(tuple(view.shape or ()), source, view.tobytes())
    tensor = as_tensor(obj, dtype)
    target = _dtype(tensor.dtype)
    return _holder(tensor.shape, target, _pack(tensor.values, target))


def to_holder_bytes(obj: object, dtype: str | None = None) -> bytes:
    data: bytes = to_holder(obj, dtype).SerializeToString()
    return data


def from_holder(msg: TensorHolderMessage) -> Tensor:
    """Decode a `TensorHolder`, honouring its sizes and strides."""
    dtype = DTYPE_BY_CODE.get(int(msg.dtype))
    if dtype is None:
        raise ValueError("Unsupported data type")
    shape = tuple(int(s) for s in msg.sizes)
    strides = tuple(int(s) for s in msg.strides)
    data = bytes(msg.data)
    if len(strides) != len(shape):
        raise ValueError(f"{len(strides)} strides given for {len(shape)} sizes")
    if any(s < 0 for s in shape) or any(s < 0 for s in strides):
        raise ValueError(f"negative sizes {shape} or strides {strides}")
    numel = math.prod(shape)
    if numel == 0:
        return Tensor(shape, dtype.name, [])
    if not shape and not data:
        # The default (absent) holder stands for a zero scalar.
        return Tensor((), dtype.name, [_coerce_one(0, dtype)])
    span = 1 + sum((size - 1) * stride for size, stride in zip(shape, strides))
    if len(data) < span * dtype.width:
        raise ValueError(
            f"holder data has {len(data)} bytes, its layout needs {span * dtype.width}"
        )
    stored = _unpack(data, span, dtype)
    if strides == contiguous_strides(shape):
        return Tensor(shape, dtype.name, stored)
    offsets = [0]
    for size, stride in zip(shape, strides):
        offsets = [o + i * stride for o in offsets for i in range(size)]
    return Tensor(shape, dtype.name, [stored[o] for o in offsets])


def from_holder_bytes(data: bytes) -> Tensor:
    msg = generic_pb2.TensorHolder()
    msg.ParseFromString(data)
    return from_holder(msg)
