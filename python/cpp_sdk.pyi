"""Client half of encrypted inference: keys, encryption, decryption, client blocks.

Every byte-string argument and result holds one serialized protobuf message of
the package ``tesvora_proto``. Arguments are positional only.
"""

from typing import Optional, Union

_Bytes = Union[bytes, bytearray, str]

def generate_key(
    query: _Bytes, context: _Bytes, /
) -> tuple[tuple[bytes, bytes], bytes]:
    """((transformed key, sampled key), auxiliary keys) for a QueryClientSequentialHomOp."""

def enc(
    context: _Bytes,
    transformed_key: _Bytes,
    plaintext: _Bytes,
    omit_state: Optional[bool],
    axis: Optional[int],
    /,
) -> bytes:
    """A CKKS_Ciphertext or RBGV_Ciphertext of the TensorHolder plaintext."""

def dec(context: _Bytes, secret_key: _Bytes, ciphertext: _Bytes, /) -> bytes:
    """The TensorHolder decrypted from a ciphertext with the sampled key."""

def apply_client_block(block: _Bytes, context: _Bytes, tensor: _Bytes, /) -> bytes:
    """The TensorHolder after one QueryClientBlock's clear operations."""
