#include "tensor_engine/sampling.h"

#include <ATen/TensorUtils.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tensor_engine/cpu_features.h"

namespace tensor_engine {
namespace {

std::atomic<bool> g_sodium_ready{false};

uint64_t load_le64(const unsigned char* p) {
  uint64_t w = 0;
  for (int k = 7; k >= 0; --k) w = (w << 8) | p[k];
  return w;
}

uint32_t load_le32(const unsigned char* p) {
  uint32_t w = 0;
  for (int k = 3; k >= 0; --k) w = (w << 8) | p[k];
  return w;
}

// Hands `fill` x's storage with its one-dimensional stride when x can be
// viewed as one dimension (one limb column of a [..., n, L] tensor is written
// in place), else a dense buffer in x's element order that is stored back.
template <typename Fill>
void write_in_element_order(at::Tensor& x, const Fill& fill) {
  if (x.scalar_type() != at::kLong) throw std::invalid_argument("uniform samplers need an int64 tensor");
  const int64_t count = x.numel();
  const auto flat = at::detail::computeStride(x.sizes(), x.strides(), at::IntArrayRef(count));
  if (flat) {
    fill(x.data_ptr<int64_t>(), (*flat)[0], count);
    return;
  }
  at::Tensor dense = at::empty(x.sizes(), at::kLong);
  fill(dense.data_ptr<int64_t>(), int64_t{1}, count);
  x.copy_(dense);
}

// Random words drawn for `missing` samples: 10 % spare for rejections.
int64_t words_for(int64_t missing) { return std::llround(1.1 * static_cast<double>(missing)); }

#ifdef FHE_HAS_IFMA_KERNELS
// Eight words at once while none of them is rejected: w mod q with the
// quotient estimated in double precision (below 2^33 for q > 2^31, so at most
// one off) and corrected exactly; words below q are their own residue. The
// corrections tell [-q, 0) from [q, 2q) only for q below 2^62. Returns the
// number of words used (a multiple of eight).
FHE_IFMA int64_t residue_chunks(const unsigned char* bytes, int64_t words, int64_t* out, int64_t stride,
                                int64_t room, uint64_t q, uint64_t limit) {
  const __m512i qv = _mm512_set1_epi64(static_cast<int64_t>(q));
  const __m512i limit_v = _mm512_set1_epi64(static_cast<int64_t>(limit));
  const __m512d inverse = _mm512_set1_pd(1.0 / static_cast<double>(q));
  const __m512i index = _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi64(stride));
  int64_t used = 0;
  for (; used + 8 <= words && used + 8 <= room; used += 8) {
    // Little-endian words, as the host stores them.
    const __m512i w = _mm512_loadu_si512(bytes + 8 * used);
    if (_mm512_cmpge_epu64_mask(w, limit_v) != 0) break;
    const __m512i estimate = _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(w), inverse));
    __m512i r = _mm512_sub_epi64(w, _mm512_mullo_epi64(estimate, qv));
    r = _mm512_mask_add_epi64(r, _mm512_cmpge_epu64_mask(r, _mm512_sub_epi64(_mm512_setzero_si512(), qv)), r, qv);
    r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, qv), r, qv);
    _mm512_mask_i64scatter_epi64(out + stride * used, 0xFF, index, r, 8);
  }
  return used;
}
#endif

// Keystream read per piece by the large-modulus path: a multiple of the
// cipher's 64-byte blocks that stays in the first-level cache.
constexpr int64_t kPieceWords = 512;

// Uniform residues modulo q above 2^31 - 1 by rejection from 64-bit words:
// words below the largest multiple of q that fits in 64 bits are kept.
void draw_residues(int64_t* out, int64_t stride, int64_t count, uint64_t q, RandomStream& stream) {
  if (count <= 0) return;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = kMax - kMax % q;
#ifdef FHE_HAS_IFMA_KERNELS
  const bool vectorised = q < (uint64_t{1} << 62) && cpu_has_ifma();
#endif
  std::vector<unsigned char> piece(8 * static_cast<size_t>(std::min(kPieceWords, words_for(count))));
  int64_t written = 0;
  for (int64_t words = words_for(count); written < count; words = words_for(count - written)) {
    // The draw's words in order, a piece at a time, until enough are kept.
    RandomStream::Draw draw = stream.next_draw();
    for (int64_t start = 0; start < words && written < count; start += kPieceWords) {
      const int64_t length = std::min(kPieceWords, words - start);
      draw.read(piece.data(), 8 * static_cast<size_t>(length));
      int64_t i = 0;
      while (i < length && written < count) {
#ifdef FHE_HAS_IFMA_KERNELS
        if (vectorised) {
          const int64_t used = residue_chunks(piece.data() + 8 * i, length - i, out + stride * written, stride,
                                              count - written, q, limit);
          i += used;
          written += used;
        }
#endif
        // A word at a time up to the next chunk boundary (or to the end).
        for (const int64_t stop = std::min(length, i + 8); i < stop && written < count; ++i) {
          const uint64_t w = load_le64(piece.data() + 8 * i);
          if (w < q) {
            out[stride * written++] = static_cast<int64_t>(w);
          } else if (w < limit) {
            out[stride * written++] = static_cast<int64_t>(w % q);
          }
        }
      }
    }
  }
}

}  // namespace

void ensure_sodium() {
  if (g_sodium_ready.load(std::memory_order_acquire)) return;
  // 1 means another part of the process initialised it already.
  if (sodium_init() < 0) throw std::runtime_error("Failed to initialize Libsodium!");
  g_sodium_ready.store(true, std::memory_order_release);
}

void fill_uniform(at::Tensor& x, int32_t lo, int32_t hi) {
  ensure_sodium();
  // Width and offset in 32-bit arithmetic, as the range is given.
  const uint32_t width = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
  write_in_element_order(x, [lo, width](int64_t* p, int64_t stride, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      p[stride * i] = static_cast<int32_t>(static_cast<uint32_t>(lo) + randombytes_uniform(width));
    }
  });
}

void sample_uniform_mod(at::Tensor x, int64_t q) {
  ensure_sodium();
  RandomStream stream;
  sample_uniform_mod(std::move(x), q, stream);
}

void sample_uniform_mod(at::Tensor x, int64_t q, RandomStream& stream) {
  if (q <= 0)
    throw std::invalid_argument("sample_uniform_mod needs a positive modulus, got " + std::to_string(q));
  if (q <= std::numeric_limits<int32_t>::max()) {
    fill_uniform(x, 0, static_cast<int32_t>(q));
    return;
  }
  ensure_sodium();
  write_in_element_order(x, [q, &stream](int64_t* p, int64_t stride, int64_t count) {
    draw_residues(p, stride, count, static_cast<uint64_t>(q), stream);
  });
}

at::Tensor sample_gaussian(std::vector<int64_t> shape, int32_t sigma) {
  ensure_sodium();
  RandomStream stream;
  return sample_gaussian(std::move(shape), sigma, stream);
}

at::Tensor sample_gaussian(std::vector<int64_t> shape, int32_t sigma, RandomStream& stream) {
  ensure_sodium();
  at::Tensor out = at::empty(shape, at::kFloat);
  float* v = out.data_ptr<float>();
  const int64_t count = out.numel();
  const int64_t pairs = (count + 1) / 2;
  std::vector<unsigned char> bytes(8 * static_cast<size_t>(pairs));
  if (pairs > 0) stream.draw(bytes.data(), bytes.size());

  constexpr float k2PowMinus32 = 0x1p-32f;
  constexpr float kTwoPi = 6.2831855f;
  const auto s = static_cast<float>(sigma);
  for (int64_t i = 0; i < pairs; ++i) {
    // (w + 0.5) / 2^32 lies in (0, 1], so the logarithm is finite.
    const float u1 = (static_cast<float>(load_le32(bytes.data() + 8 * i)) + 0.5f) * k2PowMinus32;
    const float u2 = (static_cast<float>(load_le32(bytes.data() + 8 * i + 4)) + 0.5f) * k2PowMinus32;
    const float r = std::sqrt(-2.0f * std::log(u1));
    float sin_u2 = 0.0f;
    float cos_u2 = 0.0f;
    sincosf(kTwoPi * u2, &sin_u2, &cos_u2);
    v[2 * i] = (r * cos_u2) * s;
    if (2 * i + 1 < count) v[2 * i + 1] = (sin_u2 * r) * s;
  }
  return out;
}

}  // namespace tensor_engine
