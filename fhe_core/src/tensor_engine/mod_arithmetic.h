#pragma once

// The element rules of the modular kernels, shared by the fused loops of the
// schemes so that both give the same values for every int64 input.

#include <cstdint>
#include <stdexcept>

#include "tensor_engine/invariant_modulus.h"
#include "tensor_engine/wide_division.h"

namespace tensor_engine {

// A zero modulus would be a hardware division fault, not an exception.
[[noreturn]] inline void throw_bad_modulus() {
  throw std::domain_error("a modulus of zero or below reached modular arithmetic");
}

// (x + y) mod q with one conditional subtraction; sum and difference wrap in
// 64 bits, so values outside [0, q) give wrong residues but never overflow.
inline int64_t add_mod(int64_t x, int64_t y, int64_t q) {
  const int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
  return sum < q ? sum : static_cast<int64_t>(static_cast<uint64_t>(sum) - static_cast<uint64_t>(q));
}

// (a * b) mod q with an exact signed 128-bit product and a remainder that
// takes the sign of the product.
inline int64_t mul_mod(int64_t a, int64_t b, int64_t q) {
  const __int128 product = static_cast<__int128>(a) * b;
  const unsigned __int128 bits = static_cast<unsigned __int128>(product);
  const uint64_t high = static_cast<uint64_t>(bits >> 64);
  // Residues in [0, q) keep the high word below q: one word division then
  // gives the same remainder as the generic 128-bit routine.
  if ((a | b) >= 0 && q > 0 && high < static_cast<uint64_t>(q)) {
    uint64_t remainder = 0;
    divide_wide(high, static_cast<uint64_t>(bits), static_cast<uint64_t>(q), remainder);
    return static_cast<int64_t>(remainder);
  }
  if (q == 0) throw_bad_modulus();
  return static_cast<int64_t>(product % static_cast<__int128>(q));
}

// The same value with the modulus' precomputed reciprocal.
inline int64_t mul_mod(int64_t a, int64_t b, const InvariantModulus& q) {
  const __int128 product = static_cast<__int128>(a) * b;
  const unsigned __int128 bits = static_cast<unsigned __int128>(product);
  const uint64_t high = static_cast<uint64_t>(bits >> 64);
  if ((a | b) >= 0 && high < q.modulus()) {
    return static_cast<int64_t>(q.reduce(high, static_cast<uint64_t>(bits)));
  }
  return static_cast<int64_t>(product % static_cast<__int128>(q.modulus()));
}

// The tensor library's integer remainder for q > 0: floored, in [0, q).
inline int64_t floor_mod(int64_t v, int64_t q) {
  if (v >= 0 && v < q) return v;
  // Before -q below, which overflows for the most negative q.
  if (q <= 0) throw_bad_modulus();
  if (v < 0 && v >= -q) return v + q;
  const int64_t r = v % q;
  return r < 0 ? r + q : r;
}

}  // namespace tensor_engine
