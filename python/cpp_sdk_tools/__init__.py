"""Pure-Python helpers for the client module: tensors and their wire form,
query builders, number theory, reference transforms and test contexts."""

from .blocks import (
    BASE_KEY,
    FULL_KEY,
    IDENTITY_KEY,
    SQUARE_KEY,
    ClientBlockBuilder,
    HomOp,
    query_bytes,
)
from .context import (
    DEFAULT,
    NEAR_2_62,
    TINY,
    BuiltContext,
    ParameterSet,
    build_context,
    make_test_key,
    parameter_set,
)
from .numbers import bit_reverse, is_prime, mod_inverse, ntt_primes, primitive_root_2n
from .reference import forward_transform, inverse_transform
from .tensors import (
    DTYPES,
    Tensor,
    as_tensor,
    from_holder,
    from_holder_bytes,
    to_holder,
    to_holder_bytes,
)

__all__ = [
    "BASE_KEY",
    "DEFAULT",
    "DTYPES",
    "FULL_KEY",
    "IDENTITY_KEY",
    "NEAR_2_62",
    "SQUARE_KEY",
    "TINY",
    "BuiltContext",
    "ClientBlockBuilder",
    "HomOp",
    "ParameterSet",
    "Tensor",
    "as_tensor",
    "bit_reverse",
    "build_context",
    "forward_transform",
    "from_holder",
    "from_holder_bytes",
    "inverse_transform",
    "is_prime",
    "make_test_key",
    "mod_inverse",
    "ntt_primes",
    "parameter_set",
    "primitive_root_2n",
    "query_bytes",
    "to_holder",
    "to_holder_bytes",
]
