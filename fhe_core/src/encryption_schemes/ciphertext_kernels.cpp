#include "encryption_schemes/ciphertext_kernels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tensor_engine/cpu_features.h"
#include "tensor_engine/mod_arithmetic.h"
#include "tensor_engine/mod_kernels.h"

namespace encryption_schemes {
namespace {

using tensor_engine::add_mod;
using tensor_engine::floor_mod;
using tensor_engine::InvariantModulus;
using tensor_engine::mul_mod;

bool is_dense_long(const at::Tensor& t) {
  return t.defined() && t.is_cpu() && t.scalar_type() == at::kLong && t.is_contiguous();
}

// The moduli of a one-axis list when all are positive, else nothing.
std::optional<std::vector<InvariantModulus>> positive_moduli(const at::Tensor& q) {
  if (!is_dense_long(q) || q.dim() != 1 || q.numel() == 0) return std::nullopt;
  std::vector<InvariantModulus> moduli;
  const int64_t* values = q.data_ptr<int64_t>();
  for (int64_t l = 0; l < q.numel(); ++l) {
    if (values[l] <= 0) return std::nullopt;
    moduli.emplace_back(static_cast<uint64_t>(values[l]));
  }
  return moduli;
}

// Operands [..., n, L] of one shape, and a key that broadcasts as one [n, L]
// row per coefficient, so that the result has the operands' shape.
bool is_ciphertext_layout(const at::Tensor& key, const std::vector<at::Tensor>& operands, int64_t limbs) {
  const at::Tensor& first = operands.front();
  for (const at::Tensor& t : operands) {
    if (!is_dense_long(t) || t.sizes() != first.sizes()) return false;
  }
  if (first.dim() < 2 || first.size(-1) != limbs || !is_dense_long(key) || key.dim() < 2 ||
      key.dim() > first.dim() || key.size(-1) != limbs || key.size(-2) != first.size(-2)) {
    return false;
  }
  return key.numel() == key.size(-1) * key.size(-2);
}

// The element loops: scalar(i, k, modulus) for element i of the operands,
// element k of the key row and the modulus of its limb. With vector kernels
// and moduli below 2^50, chunks of eight elements go to chunk(i, k, lanes)
// instead, which returns false to have its chunk done element by element.
class LimbLoop {
 public:
  LimbLoop(const at::Tensor& shape, std::vector<InvariantModulus> moduli)
      : moduli_(std::move(moduli)),
        limbs_(static_cast<int64_t>(moduli_.size())),
        row_(shape.size(-2) * limbs_),
        rows_(row_ == 0 ? 0 : shape.numel() / row_) {
#ifdef FHE_HAS_IFMA_KERNELS
    bool narrow = true;
    for (const InvariantModulus& m : moduli_) narrow = narrow && m.modulus() < kVectorModulusLimit;
    if (narrow && row_ % 8 == 0 && tensor_engine::cpu_has_ifma()) {
      for (int64_t t = 0; t < limbs_ + 8; ++t) {
        const uint64_t q = moduli_[static_cast<size_t>(t % limbs_)].modulus();
        lane_moduli_.push_back(static_cast<int64_t>(q));
        lane_inverses_.push_back(1.0 / static_cast<double>(q));
      }
    }
#endif
  }

  // Moduli of eight consecutive elements starting at limb `first`.
  struct Lanes {
    const int64_t* q;
    const double* inverse;
  };

  bool vectorised() const { return !lane_moduli_.empty(); }
  uint64_t smallest_modulus() const {
    uint64_t smallest = UINT64_MAX;
    for (const InvariantModulus& m : moduli_) smallest = std::min(smallest, m.modulus());
    return smallest;
  }

  template <typename Scalar, typename Chunk>
  void run(const Scalar& scalar, const Chunk& chunk) const {
    const InvariantModulus* mod = moduli_.data();
    for (int64_t r = 0; r < rows_; ++r) {
      const int64_t base = r * row_;
      if (vectorised()) {
        for (int64_t k = 0, first = 0; k < row_; k += 8, first = (first + 8) % limbs_) {
          const Lanes lanes{lane_moduli_.data() + first, lane_inverses_.data() + first};
          if (chunk(base + k, k, lanes)) continue;
          for (int64_t j = 0; j < 8; ++j) scalar(base + k + j, k + j, mod[(first + j) % limbs_]);
        }
        continue;
      }
      for (int64_t k = 0; k < row_; k += limbs_) {
        for (int64_t l = 0; l < limbs_; ++l) scalar(base + k + l, k + l, mod[l]);
      }
    }
  }

 private:
  // Keeps products below 2^100 and the quotient estimate within one.
  static constexpr uint64_t kVectorModulusLimit = uint64_t{1} << 50;
  std::vector<InvariantModulus> moduli_;
  int64_t limbs_, row_, rows_;
  std::vector<int64_t> lane_moduli_;  // q of limb t % L, t < L + 8
  std::vector<double> lane_inverses_;
};

#ifdef FHE_HAS_IFMA_KERNELS
struct LaneConstants {
  __m512i q;
  __m512d inverse;
};

FHE_IFMA inline LaneConstants lane_constants(const LimbLoop::Lanes& lanes) {
  return {_mm512_loadu_si512(lanes.q), _mm512_loadu_pd(lanes.inverse)};
}

// Lanes holding values in [0, bound).
FHE_IFMA inline __mmask8 below(__m512i x, __m512i bound) { return _mm512_cmplt_epu64_mask(x, bound); }

// a * b mod q for a, b in [0, q), q < 2^50: the quotient estimated in double
// precision is at most one off, so x - estimate * q, read modulo 2^52 from
// the low product digits, lies in [-q, 2q) and two corrections finish it.
FHE_IFMA inline __m512i mul_mod_lanes(__m512i a, __m512i b, const LaneConstants& c) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low = _mm512_madd52lo_epu64(zero, a, b);
  const __m512d x = _mm512_mul_pd(_mm512_cvtepu64_pd(a), _mm512_cvtepu64_pd(b));
  const __m512i estimate = _mm512_cvttpd_epu64(_mm512_mul_pd(x, c.inverse));
  const __m512i digit_mask = _mm512_set1_epi64((int64_t{1} << 52) - 1);
  __m512i r = _mm512_and_si512(_mm512_sub_epi64(low, _mm512_madd52lo_epu64(zero, estimate, c.q)), digit_mask);
  const __mmask8 negative = _mm512_cmpge_epu64_mask(r, _mm512_set1_epi64(int64_t{1} << 51));
  r = _mm512_mask_add_epi64(r, negative, r, _mm512_sub_epi64(c.q, _mm512_set1_epi64(int64_t{1} << 52)));
  return _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, c.q), r, c.q);
}

// add_mod on lanes: the wrapping sum, less q unless it is below q (signed).
FHE_IFMA inline __m512i add_mod_lanes(__m512i x, __m512i y, __m512i q) {
  const __m512i sum = _mm512_add_epi64(x, y);
  return _mm512_mask_sub_epi64(sum, _mm512_cmpge_epi64_mask(sum, q), sum, q);
}
#endif

// No early exit, so that the loop vectorises.
FHE_VECTOR_CLONES bool holds_int64_min(const int64_t* values, int64_t count) {
  bool found = false;
  for (int64_t i = 0; i < count; ++i) found |= values[i] == std::numeric_limits<int64_t>::min();
  return found;
}

}  // namespace

at::Tensor negated_key_column(const at::Tensor& s, const at::Tensor& q) {
  const bool negatable = positive_moduli(q).has_value() && is_dense_long(s) &&
                         !holds_int64_min(s.data_ptr<int64_t>(), s.numel());
  if (!negatable) return at::remainder(at::remainder(s.unsqueeze(-1), q).neg(), q);
  return s.neg().unsqueeze(-1);
}

at::Tensor encryption_sum(const at::Tensor& a, const at::Tensor& key, const at::Tensor& m,
                          const at::Tensor& e, const at::Tensor& q,
                          const c10::optional<at::Tensor>& error_factor) {
  const auto moduli = positive_moduli(q);
  const bool plain_factor = !error_factor || (error_factor->defined() && error_factor->scalar_type() == at::kLong &&
                                              error_factor->numel() == 1 && error_factor->dim() <= a.dim());
  if (!moduli || !plain_factor || !is_ciphertext_layout(key, {a, m, e}, q.numel())) {
    using tensor_engine::mod_add;
    using tensor_engine::mod_mul;
    const at::Tensor product = mod_mul(a, key, q, false);
    const at::Tensor f = error_factor ? mod_mul(e, *error_factor, q, true) : e;
    return mod_add(product, mod_add(m, f, q, true), q, true);
  }
  at::Tensor out = at::empty(a.sizes(), at::kLong);
  const int64_t* __restrict pa = a.data_ptr<int64_t>();
  const int64_t* __restrict pk = key.data_ptr<int64_t>();
  const int64_t* __restrict pm = m.data_ptr<int64_t>();
  const int64_t* __restrict pe = e.data_ptr<int64_t>();
  int64_t* __restrict po = out.data_ptr<int64_t>();
  const LimbLoop loop(a, std::move(*moduli));
  const bool scaled = error_factor.has_value();
  const int64_t factor = scaled ? error_factor->item<int64_t>() : 1;
  const auto scalar = [=](int64_t i, int64_t k, const InvariantModulus& mod) {
    const auto q_l = static_cast<int64_t>(mod.modulus());
    const int64_t f = scaled ? mul_mod(pe[i], factor, mod) : pe[i];
    po[i] = add_mod(mul_mod(pa[i], pk[k], mod), add_mod(pm[i], f, q_l), q_l);
  };
#ifdef FHE_HAS_IFMA_KERNELS
  // The factor takes the vector product only as a residue of every modulus.
  const bool factor_in_range = factor >= 0 && static_cast<uint64_t>(factor) < loop.smallest_modulus();
  if (loop.vectorised() && (!scaled || factor_in_range)) {
    loop.run(scalar, [=](int64_t i, int64_t k, const LimbLoop::Lanes& lanes) FHE_IFMA {
      const LaneConstants c = lane_constants(lanes);
      const __m512i av = _mm512_loadu_si512(pa + i), kv = _mm512_loadu_si512(pk + k);
      const __m512i mv = _mm512_loadu_si512(pm + i);
      __m512i f = _mm512_loadu_si512(pe + i);
      __mmask8 in_range = below(av, c.q) & below(kv, c.q);
      if (scaled) {
        in_range &= below(f, c.q);
        f = mul_mod_lanes(f, _mm512_set1_epi64(factor), c);
      }
      if (in_range != 0xFF) return false;
      _mm512_storeu_si512(po + i, add_mod_lanes(mul_mod_lanes(av, kv, c), add_mod_lanes(mv, f, c.q), c.q));
      return true;
    });
    return out;
  }
#endif
  loop.run(scalar, [](int64_t, int64_t, const LimbLoop::Lanes&) { return false; });
  return out;
}

at::Tensor decryption_sum(const at::Tensor& a, const at::Tensor& key, const at::Tensor& b,
                          const at::Tensor& q) {
  const auto moduli = positive_moduli(q);
  if (!moduli || !is_ciphertext_layout(key, {a, b}, q.numel())) {
    const at::Tensor product = tensor_engine::mod_mul(a, key, q, false);
    return tensor_engine::mod_add(product, at::remainder(b, q), q, true);
  }
  at::Tensor out = at::empty(a.sizes(), at::kLong);
  const int64_t* __restrict pa = a.data_ptr<int64_t>();
  const int64_t* __restrict pk = key.data_ptr<int64_t>();
  const int64_t* __restrict pb = b.data_ptr<int64_t>();
  int64_t* __restrict po = out.data_ptr<int64_t>();
  const LimbLoop loop(a, std::move(*moduli));
  const auto scalar = [=](int64_t i, int64_t k, const InvariantModulus& mod) {
    const auto q_l = static_cast<int64_t>(mod.modulus());
    po[i] = add_mod(mul_mod(pa[i], pk[k], mod), floor_mod(pb[i], q_l), q_l);
  };
#ifdef FHE_HAS_IFMA_KERNELS
  if (loop.vectorised()) {
    loop.run(scalar, [=](int64_t i, int64_t k, const LimbLoop::Lanes& lanes) FHE_IFMA {
      const LaneConstants c = lane_constants(lanes);
      const __m512i av = _mm512_loadu_si512(pa + i), kv = _mm512_loadu_si512(pk + k);
      const __m512i bv = _mm512_loadu_si512(pb + i);
      // b in [0, 2q), as a fresh ciphertext holds it, is reduced by one q.
      if ((below(av, c.q) & below(kv, c.q) & below(bv, _mm512_add_epi64(c.q, c.q))) != 0xFF) return false;
      const __m512i reduced = _mm512_mask_sub_epi64(bv, _mm512_cmpge_epu64_mask(bv, c.q), bv, c.q);
      _mm512_storeu_si512(po + i, add_mod_lanes(mul_mod_lanes(av, kv, c), reduced, c.q));
      return true;
    });
    return out;
  }
#endif
  loop.run(scalar, [](int64_t, int64_t, const LimbLoop::Lanes&) { return false; });
  return out;
}

}  // namespace encryption_schemes
