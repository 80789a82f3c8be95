// Transforms of lines longer than the cache block (which run their late or
// early stages block by block) against the textbook butterfly loops, with
// arbitrary twiddles: the order of independent butterflies must not matter.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tensor_engine/ntt.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Bundles the line length, the moduli and the params/state handed to ntt_forward and ntt_inverse;
// the textbook loops read twiddles, perm and n_inv from these same tensors, so both sides use
// identical data.
struct Tables {
  int64_t n;
  std::vector<u64> q;
  context_utils::CrtParamsData params;
  context_utils::CrtStateData state;
};

// Every twiddle, inverse twiddle and n_inv is a random residue rather than a root of unity, so
// forward and inverse are not inverses of each other and each is checked only as a fixed set of
// butterflies; the seed alone fixes all values.
Tables random_tables(int64_t n, const std::vector<u64>& moduli, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto limbs = static_cast<int64_t>(moduli.size());
  Tables t{n, moduli, {}, {}};
  at::Tensor psi = at::empty({limbs, n}, at::kLong), psi_inv = at::empty({limbs, n}, at::kLong);
  at::Tensor n_inv = at::empty({limbs}, at::kLong), q = at::empty({limbs}, at::kLong);
  for (int64_t l = 0; l < limbs; ++l) {
    const u64 m = moduli[static_cast<size_t>(l)];
    for (int64_t i = 0; i < n; ++i) {
      psi[l][i] = static_cast<int64_t>(rng() % m);
      psi_inv[l][i] = static_cast<int64_t>(rng() % m);
    }
    n_inv[l] = static_cast<int64_t>(rng() % m);
    q[l] = static_cast<int64_t>(m);
  }
  // Some permutation: a random shuffle.
  std::vector<int64_t> perm(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = i;
  // Shuffling with the same generator keeps perm reproducible for a given seed.
  std::shuffle(perm.begin(), perm.end(), rng);
  t.params.n = static_cast<int32_t>(n);
  t.params.perm = at::tensor(perm, at::kLong);
  t.state.mod_state.active_q_list = q;
  t.state.mod_state.active_len_q_list = static_cast<int32_t>(limbs);
  t.state.active_psi_arr = psi;
  t.state.active_psi_inv_arr = psi_inv;
  t.state.active_n_inv_list = n_inv;
  return t;
}

// The 128-bit product keeps moduli up to 2^62 from overflowing before the reduction.
u64 mul(u64 a, u64 b, u64 q) { return static_cast<u64>(static_cast<u128>(a) * b % q); }

// Cooley-Tukey in stage order, then the gather through perm.
std::vector<u64> textbook_forward(std::vector<u64> a, const Tables& t, int64_t l) {
  const u64 q = t.q[static_cast<size_t>(l)];
  const int64_t* psi = t.state.active_psi_arr[l].data_ptr<int64_t>();
  // Stage with m blocks of size 2*half, starting at m=1, half=n/2; block i uses psi[m + i], so
  // only psi[1..n-1] is read.
  for (int64_t m = 1, half = t.n / 2; m < t.n; m *= 2, half /= 2) {
    for (int64_t i = 0; i < m; ++i) {
      // Block i starts at 2*i*half and pairs its first half with its second: for n=8, m=2, half=2,
      // i=1 pairs j=4,5 with 6,7 using psi[3].
      for (int64_t j = 2 * i * half; j < 2 * i * half + half; ++j) {
        const u64 u = a[j], v = mul(static_cast<u64>(psi[m + i]), a[j + half], q);
        a[j] = (u + v) % q;
        // Adding q first keeps the difference non-negative because v < q.
        a[j + half] = (u + q - v) % q;
      }
    }
  }
  std::vector<u64> out(a.size());
  // Gather: output slot j takes the element at perm[j].
  for (int64_t j = 0; j < t.n; ++j) out[j] = a[t.params.perm[j].item<int64_t>()];
  return out;
}

// The gather through perm, Gentleman-Sande in stage order, the n^-1 scaling.
std::vector<u64> textbook_inverse(const std::vector<u64>& x, const Tables& t, int64_t l) {
  const u64 q = t.q[static_cast<size_t>(l)];
  const int64_t* psi = t.state.active_psi_inv_arr[l].data_ptr<int64_t>();
  std::vector<u64> a(x.size());
  for (int64_t j = 0; j < t.n; ++j) a[j] = x[t.params.perm[j].item<int64_t>()];
  // The pair distance w doubles from 1 while h halves from n/2, and group g uses psi_inv[h + g].
  for (int64_t w = 1, h = t.n / 2; h > 0; w *= 2, h /= 2) {
    for (int64_t i = 0; i < t.n / 2; ++i) {
      // Maps the i-th butterfly to its first element: for w=2, i=0,1 give j=0,1 and i=2,3 give
      // g=1, j=4,5.
      const int64_t g = i / w, j = i + w * g;
      const u64 u = a[j], v = a[j + w];
      a[j] = (u + v) % q;
      a[j + w] = mul(static_cast<u64>(psi[h + g]), (u + q - v) % q, q);
    }
  }
  // Scaling by n_inv comes after the last stage, as the final step.
  const u64 scale = static_cast<u64>(t.state.active_n_inv_list[l].item<int64_t>());
  for (u64& v : a) v = mul(v, scale, q);
  return a;
}

// Copies limb l of a [n, limbs] tensor into a vector; stored values are residues, so they convert
// to u64 unchanged.
std::vector<u64> column(const at::Tensor& x, int64_t l) {
  const at::Tensor c = x.select(-1, l).contiguous();
  return std::vector<u64>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

TEST(NttBlocked, LongLinesMatchTheTextbookLoops) {
  // Moduli below 2^50 take the vector kernels where the processor has them,
  // the others the scalar ones.
  const std::vector<u64> moduli = {(u64{1} << 50) - 27, (u64{1} << 40) - 87, (u64{1} << 62) - 57};
  for (int64_t n : {int64_t{4096}, int64_t{8192}, int64_t{16384}}) {
    const Tables t = random_tables(n, moduli, static_cast<uint64_t>(n));
    std::mt19937_64 rng(n + 1);
    at::Tensor x = at::empty({n, 3}, at::kLong);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t l = 0; l < 3; ++l) x[j][l] = static_cast<int64_t>(rng() % moduli[static_cast<size_t>(l)]);
    }
    // Clones keep x untouched for the reference columns, and the inverse is fed x rather than the
    // forward result since the random tables make the two unrelated.
    const at::Tensor forward = tensor_engine::ntt_forward(x.clone(), t.params, t.state, -2);
    const at::Tensor inverse = tensor_engine::ntt_inverse(x.clone(), t.params, t.state);
    for (int64_t l = 0; l < 3; ++l) {
      // n and l go into the failure message to identify the failing size and modulus.
      EXPECT_EQ(column(forward, l), textbook_forward(column(x, l), t, l)) << n << " " << l;
      EXPECT_EQ(column(inverse, l), textbook_inverse(column(x, l), t, l)) << n << " " << l;
    }
  }
}

}  // namespace
