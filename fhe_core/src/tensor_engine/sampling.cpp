#include "tensor_engine/sampling.h"

#include <sodium.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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

// Hands `fill` a dense buffer in x's element order (x itself when it is
// contiguous) and stores the buffer into x, so strided views such as one limb
// column of a [..., n, L] tensor are filled in place.
template <typename Fill>
void write_in_element_order(at::Tensor& x, const Fill& fill) {
  if (x.scalar_type() != at::kLong) throw std::invalid_argument("uniform samplers need an int64 tensor");
  at::Tensor dense = x.is_contiguous() ? x : at::empty(x.sizes(), at::kLong);
  fill(dense.data_ptr<int64_t>(), dense.numel());
  if (!dense.is_same(x)) x.copy_(dense);
}

// Random words drawn for `missing` samples: 10 % spare for rejections.
int64_t words_for(int64_t missing) { return std::llround(1.1 * static_cast<double>(missing)); }

// Uniform residues modulo q above 2^31 - 1 by rejection from 64-bit words:
// words below the largest multiple of q that fits in 64 bits are kept.
void draw_residues(int64_t* out, int64_t count, uint64_t q) {
  if (count <= 0) return;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = kMax - kMax % q;
  std::vector<unsigned char> bytes(8 * static_cast<size_t>(words_for(count)));
  int64_t written = 0;
  for (int64_t words = words_for(count); written < count; words = words_for(count - written)) {
    randombytes_buf(bytes.data(), 8 * static_cast<size_t>(words));
    for (int64_t i = 0; i < words && written < count; ++i) {
      const uint64_t w = load_le64(bytes.data() + 8 * i);
      if (w < q) {
        out[written++] = static_cast<int64_t>(w);
      } else if (w < limit) {
        out[written++] = static_cast<int64_t>(w % q);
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
  write_in_element_order(x, [lo, width](int64_t* p, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      p[i] = static_cast<int32_t>(static_cast<uint32_t>(lo) + randombytes_uniform(width));
    }
  });
}

void sample_uniform_mod(at::Tensor x, int64_t q) {
  if (q <= 0)
    throw std::invalid_argument("sample_uniform_mod needs a positive modulus, got " + std::to_string(q));
  if (q <= std::numeric_limits<int32_t>::max()) {
    fill_uniform(x, 0, static_cast<int32_t>(q));
    return;
  }
  ensure_sodium();
  write_in_element_order(
      x, [q](int64_t* p, int64_t count) { draw_residues(p, count, static_cast<uint64_t>(q)); });
}

at::Tensor sample_gaussian(std::vector<int64_t> shape, int32_t sigma) {
  ensure_sodium();
  at::Tensor out = at::empty(shape, at::kFloat);
  float* v = out.data_ptr<float>();
  const int64_t count = out.numel();
  const int64_t pairs = (count + 1) / 2;
  std::vector<unsigned char> bytes(8 * static_cast<size_t>(pairs));
  if (pairs > 0) randombytes_buf(bytes.data(), bytes.size());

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
