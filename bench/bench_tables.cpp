/*
 * Builds negacyclic transform tables for the benchmarks without loading a context. For each prime,
 * make_transform searches for a primitive 2n-th root of unity psi. It then fills one row each of
 * psi and psi^-1 powers in bit-reversed order, plus n^-1 mod q, and adds one shared bit-reversal
 * permutation. The helpers work in 128-bit arithmetic so that products of residues up to 64 bits
 * cannot overflow.
 */
#include "bench_tables.h"

namespace bench_tables {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Square-and-multiply. base need not be below q, because its first square still fits in 128 bits
// and is reduced from then on.
u64 pow_mod(u64 base, u64 exp, u64 q) {
  u64 result = 1;
  for (; exp > 0; exp >>= 1) {
    if (exp & 1) result = static_cast<u64>(static_cast<u128>(result) * base % q);
    base = static_cast<u64>(static_cast<u128>(base) * base % q);
  }
  return result;
}

// Reverses the low `bits` bits of i. For example, with 3 bits, 1 (001) becomes 4 (100) and 6 (110)
// becomes 3 (011).
int64_t bit_reverse(int64_t i, int bits) {
  int64_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

}  // namespace

Transform make_transform(int64_t n, const std::vector<uint64_t>& primes) {
  // bits becomes the smallest exponent with 2^bits ≥ n, which is 13 for n = 8192.
  int bits = 0;
  while ((int64_t{1} << bits) < n) ++bits;
  const auto limbs = static_cast<int64_t>(primes.size());
  at::Tensor psi_arr = at::empty({limbs, n}, at::kLong);
  at::Tensor psi_inv_arr = at::empty({limbs, n}, at::kLong);
  at::Tensor n_inv = at::empty({limbs}, at::kLong);
  at::Tensor q_list = at::empty({limbs}, at::kLong);
  for (int64_t l = 0; l < limbs; ++l) {
    const u64 q = primes[static_cast<size_t>(l)];
    u64 psi = 0;
    // candidate = g^((q-1)/2n) satisfies candidate^(2n) = 1. If candidate^n = q - 1, its order is
    // exactly 2n. The loop tries g = 2, 3, … until that holds. With q = 65537 and n = 8192, the
    // exponent is 4.
    for (u64 g = 2; psi == 0; ++g) {
      const u64 candidate = pow_mod(g, (q - 1) / (2 * static_cast<u64>(n)), q);
      if (pow_mod(candidate, static_cast<u64>(n), q) == q - 1) psi = candidate;
    }
    // The inverse comes from Fermat's little theorem, since q is prime.
    const u64 psi_inv = pow_mod(psi, q - 2, q);
    int64_t* forward = psi_arr.data_ptr<int64_t>() + l * n;
    int64_t* inverse = psi_inv_arr.data_ptr<int64_t>() + l * n;
    for (int64_t i = 0; i < n; ++i) {
      // Entry i holds psi raised to the bit-reversal of i.
      forward[i] = static_cast<int64_t>(pow_mod(psi, static_cast<u64>(bit_reverse(i, bits)), q));
      inverse[i] = static_cast<int64_t>(pow_mod(psi_inv, static_cast<u64>(bit_reverse(i, bits)), q));
    }
    // n^-1 mod q, also computed by Fermat inversion.
    n_inv.data_ptr<int64_t>()[l] = static_cast<int64_t>(pow_mod(static_cast<u64>(n), q - 2, q));
    q_list.data_ptr<int64_t>()[l] = static_cast<int64_t>(q);
  }
  // One permutation serves every limb, since it depends only on n.
  at::Tensor perm = at::empty({n}, at::kLong);
  for (int64_t i = 0; i < n; ++i) perm.data_ptr<int64_t>()[i] = bit_reverse(i, bits);
  Transform t;
  // Only these fields are set. Fields such as m, perm_pairs, active_q and the reconstruction terms
  // keep their defaults.
  t.params.n = n;
  t.params.logn = bits;
  t.params.perm = perm;
  t.state.mod_state.active_q_list = q_list;
  t.state.mod_state.active_len_q_list = static_cast<int32_t>(limbs);
  t.state.active_psi_arr = psi_arr;
  t.state.active_psi_inv_arr = psi_inv_arr;
  t.state.active_n_inv_list = n_inv;
  return t;
}

}  // namespace bench_tables
