// Encryption's b and decryption's b - a*s, computed with the fused loops and
// broadcast transform inputs, against the plain sequence of kernels kept here:
// residues by remainder, transforms of full residue tensors, mod_mul, mod_add.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "context_utils/src/context/load_context.h"
#include "encryption_schemes/ciphertext_kernels.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/plaintext_modulus.h"
#include "encryption_schemes/rbgv_scheme.h"
#include "tensor_engine/mod_kernels.h"
#include "tensor_engine/ntt.h"

namespace {

using namespace encryption_schemes;
using tensor_engine::mod_add;
using tensor_engine::mod_mul;
using tensor_engine::ntt_forward;
using tensor_engine::ntt_inverse;

// The stored test contexts: n = 16, moduli near 2^40 (vector transforms
// where available) and just below 2^62 (scalar ones).
ContextData golden_context(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "golden" / "contexts" / (name + ".pb");
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return context_utils::load_context(bytes.str());
}

const char* const kContexts[][2] = {{"tiny-ckks", "tiny-rbgv"}, {"near_2_62-ckks", "near_2_62-rbgv"}};

// Uniform int64 values: residues of each modulus, or any 64-bit words when
// `wild`, with the extremes planted.
at::Tensor values(const std::vector<int64_t>& shape, const at::Tensor& q, bool wild, uint64_t seed) {
  std::mt19937_64 rng(seed);
  at::Tensor x = at::empty(shape, at::kLong);
  int64_t* p = x.data_ptr<int64_t>();
  const int64_t limbs = q.numel();
  for (int64_t i = 0; i < x.numel(); ++i) {
    const auto modulus = static_cast<uint64_t>(q[i % limbs].item<int64_t>());
    p[i] = wild ? static_cast<int64_t>(rng()) : static_cast<int64_t>(rng() % modulus);
  }
  if (wild && x.numel() >= 2) {
    p[0] = INT64_MIN;
    p[1] = INT64_MAX;
  }
  return x;
}

at::Tensor plain_ckks_b(const ContextData& c, const at::Tensor& plaintext, const at::Tensor& key,
                        const at::Tensor& a, const at::Tensor& e) {
  const StateData& s = c.init_state;
  const at::Tensor& q = s.mod_state.active_q_list;
  const at::Tensor p = mod_mul(a, key, q, false);
  const at::Tensor m = ntt_forward(at::remainder(plaintext.unsqueeze(-1), q), c.crt_params, s.crt_state, -2);
  return mod_add(p, mod_add(m, e, q, false), q, false);
}

at::Tensor plain_rbgv_b(const ContextData& c, const at::Tensor& plaintext, const at::Tensor& key,
                        const at::Tensor& a, const at::Tensor& e) {
  const StateData& s = c.init_state;
  const at::Tensor& q = s.mod_state.active_q_list;
  const at::Tensor t = plaintext_modulus(c);
  const at::Tensor p = mod_mul(a, key, q, false);
  const at::Tensor f = mod_mul(e, t, q, false);
  const at::Tensor residues = at::remainder(at::remainder(plaintext, t).unsqueeze(-1), q);
  const at::Tensor m = ntt_forward(residues, c.crt_params, s.crt_state, -2);
  return mod_add(p, mod_add(m, f, q, false), q, false);
}

at::Tensor plain_coefficients(const ContextData& c, const at::Tensor& s, const Ciphertext& ct) {
  const StateData& state = *ct.state;
  const at::Tensor& q = state.mod_state.active_q_list;
  at::Tensor sigma = at::remainder(s.view({1, 1, -1}).unsqueeze(-1), q);
  sigma = at::remainder(sigma.neg(), q);
  sigma = ntt_forward(sigma, c.crt_params, state.crt_state, -2).unsqueeze(-3);
  const at::Tensor y = mod_add(mod_mul(ct.a, sigma, q, false), at::remainder(ct.b, q), q, false);
  return ntt_inverse(y, c.crt_params, state.crt_state);
}

TEST(CiphertextKernels, EncryptionSumsAreThePlainKernelSequence) {
  for (const auto& names : kContexts) {
    const ContextData ckks = golden_context(names[0]), rbgv = golden_context(names[1]);
    for (bool wild : {false, true}) {
      const at::Tensor& q = ckks.init_state.mod_state.active_q_list;
      const int64_t n = ckks.n;
      const std::vector<int64_t> shape = {2, 1, 3, n, q.numel()};
      // Plaintexts of any size; keys and masks in range or not; errors as the
      // transform leaves them.
      const at::Tensor plaintext = values({2, 1, 3, n}, at::tensor({int64_t{1} << 45}), wild, 1);
      const at::Tensor key = values({n, q.numel()}, q, wild, 2);
      const at::Tensor a = values(shape, q, wild, 3);
      const at::Tensor e = values(shape, q, false, 4);
      _CKKS ckks_scheme;
      EXPECT_TRUE(at::equal(ckks_scheme._enc(ckks, ckks.init_state, plaintext.clone(), key, a, e),
                            plain_ckks_b(ckks, plaintext, key, a, e)))
          << names[0] << " wild " << wild;
      _RBGV rbgv_scheme;
      EXPECT_TRUE(at::equal(rbgv_scheme._enc(rbgv, rbgv.init_state, plaintext.clone(), key, a, e.clone()),
                            plain_rbgv_b(rbgv, plaintext, key, a, e)))
          << names[1] << " wild " << wild;
    }
  }
}

TEST(CiphertextKernels, DecryptionSumsAreThePlainKernelSequence) {
  for (const auto& names : kContexts) {
    const ContextData c = golden_context(names[0]);
    const at::Tensor& q = c.init_state.mod_state.active_q_list;
    const int64_t n = c.n;
    const std::vector<int64_t> shape = {3, 1, 2, n, q.numel()};
    // Binary keys, keys with any values (with and without INT64_MIN, whose
    // negation overflows) and an int32 key; ciphertexts in range, with b up
    // to 2q, and with any values.
    const at::Tensor wild_key = values({n}, at::tensor({int64_t{5}}), true, 5);
    const std::vector<at::Tensor> keys = {at::randint(0, 2, {n}, at::kLong), wild_key,
                                          wild_key.clamp_min(INT64_MIN + 1), at::randint(-3, 3, {n}, at::kInt)};
    for (bool wild : {false, true}) {
      for (const at::Tensor& s : keys) {
        const at::Tensor a = values(shape, q, wild, 6);
        const at::Tensor b = wild ? values(shape, q, true, 7) : at::add(values(shape, q, false, 7), values(shape, q, false, 8));
        const Ciphertext ct(a, b, build_pt_shape(n / 2, {2 * n}, std::nullopt), c.init_state);
        EXPECT_TRUE(at::equal(decrypt_to_coefficients(c, s, ct), plain_coefficients(c, s, ct)))
            << names[0] << " wild " << wild << " key " << s.scalar_type();
      }
    }
  }
}

// Values in [0, q) mostly (b up to 2q), every seventh q - 1 (whose square
// lies just above a multiple of q, where the quotient estimate errs low), and
// every fifth run of eight drawn from all of int64: the vector lanes and
// their element-wise fallback.
at::Tensor mostly_residues(const std::vector<int64_t>& shape, const at::Tensor& q, int64_t span, uint64_t seed) {
  std::mt19937_64 rng(seed);
  at::Tensor x = at::empty(shape, at::kLong);
  int64_t* p = x.data_ptr<int64_t>();
  for (int64_t i = 0; i < x.numel(); ++i) {
    const auto modulus = static_cast<uint64_t>(q[i % q.numel()].item<int64_t>());
    p[i] = i / 8 % 5 == 3 ? static_cast<int64_t>(rng())
           : i % 7 == 5   ? static_cast<int64_t>(modulus - 1)
                          : static_cast<int64_t>(rng() % (span * modulus));
  }
  return x;
}

TEST(CiphertextKernels, VectorLanesMatchTheKernels) {
  // Moduli up to just below 2^50, where double-precision quotients are
  // closest to their limit, with reciprocals rounded either way.
  std::mt19937_64 rng(19);
  std::vector<int64_t> moduli = {(int64_t{1} << 50) - 27, 1125899906826241, (int64_t{1} << 50) - 35, 65537, 3};
  for (int i = 0; i < 7; ++i) moduli.push_back(static_cast<int64_t>(rng() >> (14 + i % 3 * 10)) | 1);
  for (size_t first = 0; first + 3 <= moduli.size(); first += 3) {
    const at::Tensor q = at::tensor(std::vector<int64_t>(moduli.begin() + first, moduli.begin() + first + 3), at::kLong);
    const std::vector<int64_t> shape = {2, 64, 3};
    const at::Tensor a = mostly_residues(shape, q, 1, 20 + first), m = mostly_residues(shape, q, 1, 21 + first);
    const at::Tensor e = mostly_residues(shape, q, 1, 22 + first), b = mostly_residues(shape, q, 2, 23 + first);
    const at::Tensor key = mostly_residues({64, 3}, q, 1, 24 + first);
    const at::Tensor p = mod_mul(a, key, q, false);
    EXPECT_TRUE(at::equal(encryption_sum(a, key, m, e, q, c10::nullopt), mod_add(p, mod_add(m, e, q, false), q, false)))
        << q;
    EXPECT_TRUE(at::equal(decryption_sum(a, key, b, q), mod_add(p, at::remainder(b, q), q, false))) << q;
    for (int64_t t : {int64_t{2}, int64_t{65537}, (int64_t{1} << 50) - 36, int64_t{-1}, int64_t{1} << 60}) {
      const at::Tensor factor = at::tensor(t);
      EXPECT_TRUE(at::equal(encryption_sum(a, key, m, e, q, factor),
                            mod_add(p, mod_add(m, mod_mul(e, factor, q, false), q, false), q, false)))
          << q << " " << t;
    }
  }
}

TEST(CiphertextKernels, RbgvDecodingIsThePlainSequence) {
  for (const auto& names : kContexts) {
    ContextData c = golden_context(names[1]);
    const at::Tensor t = plaintext_modulus(c);
    const at::Tensor y = values({2, 3, c.n}, at::tensor({int64_t{5}}), true, 30);
    const auto plain = [&](const ContextData& context) {
      const at::Tensor reduced = at::remainder(y, t).unsqueeze(-1);
      const at::Tensor slots = ntt_forward(reduced, context.pt_pack_params, context.pt_pack_state, -2).squeeze(-1);
      return slots - t * at::gt(slots, at::div(t, 2, "floor"));
    };
    _RBGV scheme;
    EXPECT_TRUE(at::equal(scheme.decode(c, y.clone(), std::nullopt), plain(c))) << names[1];
    // A packing modulus other than t keeps the reduction modulo t first.
    c.pt_pack_state.mod_state.active_q_list = t.reshape({1}) + 2;
    EXPECT_TRUE(at::equal(scheme.decode(c, y.clone(), std::nullopt), plain(c))) << names[1];
  }
}

TEST(CiphertextKernels, OtherLayoutsTakeTheKernelRoute) {
  const at::Tensor q = at::tensor({int64_t{97}, int64_t{193}, (int64_t{1} << 62) - 57}, at::kLong);
  const at::Tensor a = values({4, 8, 3}, q, true, 9), m = values({4, 8, 3}, q, false, 10);
  const at::Tensor e = values({4, 8, 3}, q, false, 11);
  const at::Tensor t = at::tensor(int64_t{17});
  // A key row per coefficient, the same with leading axes, one broadcast
  // row, and a transposed (non-contiguous) mask.
  for (const at::Tensor& key : {values({8, 3}, q, true, 12), values({1, 1, 8, 3}, q, false, 13), values({1, 3}, q, false, 14)}) {
    for (const at::Tensor& mask : {a, a.transpose(0, 1).contiguous().transpose(0, 1)}) {
      const at::Tensor p = mod_mul(mask, key, q, false);
      EXPECT_TRUE(at::equal(encryption_sum(mask, key, m, e, q, c10::nullopt), mod_add(p, mod_add(m, e, q, false), q, false)));
      EXPECT_TRUE(at::equal(encryption_sum(mask, key, m, e, q, t),
                            mod_add(p, mod_add(m, mod_mul(e, t, q, false), q, false), q, false)));
      EXPECT_TRUE(at::equal(decryption_sum(mask, key, a, q), mod_add(p, at::remainder(a, q), q, false)));
    }
  }
}

}  // namespace
