#pragma once

#include <cstdint>
#include <vector>

#include "context_utils/src/context/context_data.h"

namespace bench_tables {

// Transform records of size n for the given primes (each = 1 mod 2n):
// bit-reversed powers of a primitive 2n-th root of unity and of its inverse,
// n^-1 and the bit-reversal slot order.
struct Transform {
  context_utils::CrtParamsData params;
  context_utils::CrtStateData state;
};

Transform make_transform(int64_t n, const std::vector<uint64_t>& primes);

}  // namespace bench_tables
