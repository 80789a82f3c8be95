#pragma once

#include <cstdint>

namespace tensor_engine {

// (high * 2^64 + low) / divisor and its remainder; requires high < divisor so
// that the quotient fits in one word.
inline uint64_t divide_wide(uint64_t high, uint64_t low, uint64_t divisor, uint64_t& remainder) {
#if defined(__x86_64__)
  uint64_t quotient;
  asm("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(divisor) : "cc");
  return quotient;
#else
  const unsigned __int128 dividend = (static_cast<unsigned __int128>(high) << 64) | low;
  remainder = static_cast<uint64_t>(dividend % divisor);
  return static_cast<uint64_t>(dividend / divisor);
#endif
}

}  // namespace tensor_engine
