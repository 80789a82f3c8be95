#pragma once

// One line gathered through a slot order: dst[j] = src[perm[j]]. The usual
// slot order is the bit reversal, which a plain loop reads one cache line per
// value (and the lines a power of two apart collide in the cache); it is
// recognised and gathered tile by tile instead, with the same result.

#include <cstdint>

namespace tensor_engine {

class SlotGather {
 public:
  // perm holds n entries in [0, n), n >= 1 a power of two; it must outlive this.
  SlotGather(const int64_t* perm, int64_t n);

  void operator()(const uint64_t* src, uint64_t* dst) const;

  bool is_bit_reversal() const { return bit_reversal_; }

 private:
  const int64_t* perm_;
  int64_t n_;
  bool bit_reversal_;
};

}  // namespace tensor_engine
