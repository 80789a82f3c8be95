#include "tensor_engine/slot_gather.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "tensor_engine/cpu_features.h"

namespace tensor_engine {
namespace {

constexpr int64_t kTile = 8;

constexpr int kMaxTableBits = 17;

// The bit reversal of 2^bits entries, built once per size.
const std::vector<int64_t>& bit_reversal_table(int bits) {
  static std::once_flag built[kMaxTableBits + 1];
  static std::vector<int64_t> tables[kMaxTableBits + 1];
  std::call_once(built[bits], [bits] {
    std::vector<int64_t>& table = tables[bits];
    table.assign(size_t{1} << bits, 0);
    // rev(2j) = rev(j) / 2 and rev(2j + 1) = rev(j) / 2 + n/2.
    for (size_t j = 1; j < table.size(); ++j) {
      table[j] = table[j / 2] >> 1 | (j & 1 ? static_cast<int64_t>(table.size() / 2) : 0);
    }
  });
  return tables[bits];
}

// Compared with a table, which is much faster than working the reversal out
// entry by entry on every call; larger sizes take the plain route.
bool matches_bit_reversal(const int64_t* perm, int64_t n) {
  const int bits = 63 - __builtin_clzll(static_cast<uint64_t>(n));
  if (bits > kMaxTableBits) return false;
  return std::memcmp(perm, bit_reversal_table(bits).data(), static_cast<size_t>(n) * sizeof(int64_t)) == 0;
}

#ifdef FHE_HAS_IFMA_KERNELS
// With j = high * n/8 + middle * 8 + low, the bit reversal of j is
// rev(low) * n/8 + rev(middle) * 8 + rev(high). For one middle, the eight
// source rows (one per low) are eight consecutive values each, and so are the
// destination rows (one per high): each tile is an 8 x 8 transpose whose
// columns land in bit-reversed row order. rev(middle) * 8 is perm[middle * 8].
FHE_IFMA void bit_reversal_tiles(const uint64_t* src, uint64_t* dst, int64_t n, const int64_t* perm) {
  constexpr int64_t kReversed[kTile] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int64_t eighth = n / kTile;
  const __m512i pair_low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i pair_high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const __m512i half_low = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
  const __m512i half_high = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
  for (int64_t start = 0; start < eighth; start += kTile) {
    const uint64_t* in = src + perm[start];
    __m512i row[kTile], a[kTile], b[kTile];
    for (int64_t low = 0; low < kTile; ++low) row[low] = _mm512_loadu_si512(in + kReversed[low] * eighth);
    // Three rounds of interleaving: pairs of values, of pairs, of halves.
    // (The masked forms keep the compiler from reading undefined sources.)
    for (int64_t i = 0; i < kTile; i += 2) {
      a[i] = _mm512_maskz_unpacklo_epi64(0xFF, row[i], row[i + 1]);
      a[i + 1] = _mm512_maskz_unpackhi_epi64(0xFF, row[i], row[i + 1]);
    }
    for (int64_t i = 0; i < kTile; i += 4) {
      for (int64_t k = 0; k < 2; ++k) {
        b[i + k] = _mm512_permutex2var_epi64(a[i + k], pair_low, a[i + k + 2]);
        b[i + k + 2] = _mm512_permutex2var_epi64(a[i + k], pair_high, a[i + k + 2]);
      }
    }
    uint64_t* out = dst + start;
    for (int64_t k = 0; k < kTile / 2; ++k) {
      // Columns k and k + 4 of the tile.
      _mm512_storeu_si512(out + kReversed[k] * eighth, _mm512_permutex2var_epi64(b[k], half_low, b[k + 4]));
      _mm512_storeu_si512(out + kReversed[k + 4] * eighth, _mm512_permutex2var_epi64(b[k], half_high, b[k + 4]));
    }
  }
}
#endif

}  // namespace

SlotGather::SlotGather(const int64_t* perm, int64_t n)
    : perm_(perm), n_(n), bit_reversal_(matches_bit_reversal(perm, n)) {}

void SlotGather::operator()(const uint64_t* src, uint64_t* dst) const {
#ifdef FHE_HAS_IFMA_KERNELS
  if (bit_reversal_ && n_ >= kTile * kTile && cpu_has_ifma()) return bit_reversal_tiles(src, dst, n_, perm_);
#endif
  for (int64_t j = 0; j < n_; ++j) dst[j] = src[perm_[j]];
}

}  // namespace tensor_engine
