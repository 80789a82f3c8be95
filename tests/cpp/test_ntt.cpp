/*
 * Checks ntt_forward and ntt_inverse against a reference built from first principles. Test helpers
 * find primes q = 1 mod 2n with Miller-Rabin, make_ntt derives a primitive 2n-th root psi for each
 * and fills the CrtParamsData and CrtStateData records the transforms read, and direct_forward
 * evaluates each limb's polynomial at the odd powers of psi by Horner's rule. Forward output must
 * equal that evaluation in natural order, inverse must return the coefficients reduced into [0,
 * q), and both must accept unreduced inputs and tables, keep batch axes, and reject inconsistent
 * records with an exception before writing anything.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "tensor_engine/ntt.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
using context_utils::CrtParamsData;
using context_utils::CrtStateData;

constexpr u64 k2Pow62 = u64{1} << 62;

// The 128-bit product cannot overflow for any a, b below 2^64.
u64 mul_mod(u64 a, u64 b, u64 q) { return static_cast<u64>(static_cast<u128>(a) * b % q); }

// Square-and-multiply; starting at 1 % q makes q = 1 give 0.
u64 pow_mod(u64 base, u64 exp, u64 q) {
  u64 result = 1 % q;
  for (base %= q; exp > 0; exp >>= 1) {
    if (exp & 1) result = mul_mod(result, base, q);
    base = mul_mod(base, base, q);
  }
  return result;
}

// Maps any int64 into [0, q): v = -3, q = 7 gives r = -3 and then 4. q must fit int64.
u64 residue(int64_t v, u64 q) {
  const int64_t r = v % static_cast<int64_t>(q);
  return static_cast<u64>(r < 0 ? r + static_cast<int64_t>(q) : r);
}

// Miller-Rabin with the first twelve prime bases: deterministic below 2^64.
bool is_prime(u64 q) {
  if (q < 2) return false;
  const u64 bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (u64 p : bases) {
    // Trial division by the bases: a base is prime itself, any other multiple is composite; past
    // this point q is odd and coprime to every base.
    if (q % p == 0) return q == p;
  }
  u64 d = q - 1;
  int s = 0;
  // Writes q - 1 = d * 2^s with d odd.
  for (; d % 2 == 0; d /= 2) ++s;
  for (u64 a : bases) {
    u64 x = pow_mod(a, d, q);
    if (x == 1 || x == q - 1) continue;
    bool composite = true;
    // Squares up to s - 1 more times; reaching q - 1 clears base a, never reaching it proves q
    // composite.
    for (int r = 1; r < s && composite; ++r) {
      x = mul_mod(x, x, q);
      composite = x != q - 1;
    }
    if (composite) return false;
  }
  return true;
}

// The `count` largest primes q = 1 mod 2n below `below`.
std::vector<u64> ntt_primes(int64_t n, size_t count, u64 below) {
  const u64 step = 2 * static_cast<u64>(n);
  std::vector<u64> primes;
  // Starts at the largest value of the form k * 2n + 1 not above below - 1: n = 16, below = 2^31
  // starts at 2147483617, then steps down by 32.
  for (u64 q = (below - 2) / step * step + 1; primes.size() < count; q -= step) {
    if (is_prime(q)) primes.push_back(q);
  }
  return primes;
}

int64_t bit_reverse(int64_t i, int logn) {
  int64_t r = 0;
  // Reverses the low logn bits: with logn = 4, i = 1 (0001) becomes 8 (1000).
  for (int b = 0; b < logn; ++b) r |= ((i >> b) & 1) << (logn - 1 - b);
  return r;
}

// Context records of a transform built from the mathematics: psi_l is a
// primitive 2n-th root of unity modulo q_l, tables hold its powers (and those
// of its inverse) in bit-reversed order.
struct Ntt {
  int64_t n = 0;
  // q and psi keep the plain values for the reference; the transforms only read params and state.
  std::vector<u64> q, psi;
  CrtParamsData params;
  CrtStateData state;
};

Ntt make_ntt(int64_t n, const std::vector<u64>& moduli) {
  Ntt ntt;
  ntt.n = n;
  ntt.q = moduli;
  int logn = 0;
  while ((int64_t{1} << logn) < n) ++logn;
  const auto L = static_cast<int64_t>(moduli.size());
  at::Tensor psi_arr = at::empty({L, n}, at::kLong);
  at::Tensor psi_inv_arr = at::empty({L, n}, at::kLong);
  at::Tensor n_inv = at::empty({L}, at::kLong);
  for (int64_t l = 0; l < L; ++l) {
    const u64 q = moduli[l];
    u64 psi = 0;
    // g^((q - 1) / 2n) has order dividing 2n; since 2n is a power of two, its n-th power being q -
    // 1 means the order is exactly 2n. For n = 1 this picks psi = q - 1.
    for (u64 g = 2; psi == 0; ++g) {
      const u64 candidate = pow_mod(g, (q - 1) / (2 * n), q);
      if (pow_mod(candidate, n, q) == q - 1) psi = candidate;
    }
    ntt.psi.push_back(psi);
    // q is prime, so psi^(q - 2) is psi's inverse by Fermat; n^-1 below is found the same way.
    const u64 psi_inv = pow_mod(psi, q - 2, q);
    for (int64_t i = 0; i < n; ++i) {
      // Entry i is psi^bitrev(i), the bit-reversed order the tables are stored in.
      psi_arr[l][i] = static_cast<int64_t>(pow_mod(psi, bit_reverse(i, logn), q));
      psi_inv_arr[l][i] = static_cast<int64_t>(pow_mod(psi_inv, bit_reverse(i, logn), q));
    }
    n_inv[l] = static_cast<int64_t>(pow_mod(n, q - 2, q));
  }
  at::Tensor perm = at::empty({n}, at::kLong);
  // perm is the bit-reversal permutation, which the forward transform uses to gather its output
  // into natural order.
  for (int64_t i = 0; i < n; ++i) perm[i] = bit_reverse(i, logn);
  ntt.params.n = static_cast<int32_t>(n);
  ntt.params.logn = logn;
  ntt.params.perm = perm;
  std::vector<int64_t> q_signed(moduli.begin(), moduli.end());
  // The moduli are below 2^62 in every case here, so the signed copy is exact.
  ntt.state.mod_state.active_q_list = at::tensor(q_signed, at::kLong);
  ntt.state.mod_state.active_len_q_list = static_cast<int32_t>(L);
  ntt.state.active_psi_arr = psi_arr;
  ntt.state.active_psi_inv_arr = psi_inv_arr;
  ntt.state.active_n_inv_list = n_inv;
  return ntt;
}

// out[j][l] = a_l(psi_l^(2j+1)) mod q_l, evaluated directly (Horner), where
// a_l is the polynomial of column l (or of the single column) of `coeffs`.
at::Tensor direct_forward(const Ntt& ntt, const at::Tensor& coeffs) {
  const int64_t n = ntt.n;
  const auto L = static_cast<int64_t>(ntt.q.size());
  const at::Tensor c = coeffs.contiguous();
  const int64_t* a = c.data_ptr<int64_t>();
  // A single column holds one polynomial shared by every limb, as in the secret test; otherwise
  // column l belongs to limb l.
  const int64_t cols = c.size(1);
  at::Tensor out = at::empty({n, L}, at::kLong);
  for (int64_t l = 0; l < L; ++l) {
    const u64 q = ntt.q[l];
    const int64_t col = cols == 1 ? 0 : l;
    for (int64_t j = 0; j < n; ++j) {
      const u64 point = pow_mod(ntt.psi[l], 2 * j + 1, q);
      u64 value = 0;
      for (int64_t i = n - 1; i >= 0; --i) {
        // Horner from the top coefficient: value = value * point + a_i, with each coefficient
        // first mapped into [0, q).
        value = (mul_mod(value, point, q) + residue(a[i * cols + col], q)) % q;
      }
      out[j][l] = static_cast<int64_t>(value);
    }
  }
  return out;
}

// Values in [lo_factor * q, q) per column: lo_factor -1 gives (-q, q).
at::Tensor random_residues(const Ntt& ntt, std::vector<int64_t> shape, int lo_factor, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto L = static_cast<int64_t>(ntt.q.size());
  shape.push_back(L);
  at::Tensor x = at::empty(shape, at::kLong);
  int64_t* p = x.data_ptr<int64_t>();
  for (int64_t k = 0; k < x.numel(); ++k) {
    const auto q = static_cast<int64_t>(ntt.q[k % L]);
    // lo_factor -1 gives bounds -q + 1 and q - 1, lo_factor 0 gives [0, q - 1]; k % L is the limb
    // because limbs are the last, contiguous axis.
    std::uniform_int_distribution<int64_t> dist(lo_factor * q + (lo_factor < 0 ? 1 : 0), q - 1);
    p[k] = dist(rng);
  }
  return x;
}

at::Tensor reduced(const Ntt& ntt, const at::Tensor& x) {
  std::vector<int64_t> q(ntt.q.begin(), ntt.q.end());
  // at::remainder takes the sign of the divisor, so every result lies in [0, q); q broadcasts
  // along the last axis.
  return at::remainder(x, at::tensor(q, at::kLong));
}

struct PrimeCase {
  int64_t n;
  size_t limbs;
  u64 below;
};

// Each case picks n, the number of limbs and the bound the primes lie below, from 2^31 up to 2^62.
const PrimeCase kPrimeCases[] = {
    {16, 1, k2Pow62},        {16, 2, u64{1} << 31}, {16, 3, k2Pow62},
    {1024, 1, u64{1} << 50}, {1024, 2, k2Pow62},    {1024, 3, u64{1} << 40},
};

TEST(NttForward, MatchesDirectEvaluationAtOddPowersOfPsi) {
  for (const PrimeCase& c : kPrimeCases) {
    const Ntt ntt = make_ntt(c.n, ntt_primes(c.n, c.limbs, c.below));
    const at::Tensor x = random_residues(ntt, {c.n}, -1, c.n + c.limbs);
    const at::Tensor expected = direct_forward(ntt, x);
    // Axis -2 is the coefficient axis of [n, L]; the input is cloned because the forward transform
    // can overwrite it.
    EXPECT_TRUE(at::equal(tensor_engine::ntt_forward(x.clone(), ntt.params, ntt.state, -2), expected))
        << "n = " << c.n << ", L = " << c.limbs << ", q below " << c.below;
  }
}

TEST(NttInverse, UndoesForward) {
  for (const PrimeCase& c : kPrimeCases) {
    const Ntt ntt = make_ntt(c.n, ntt_primes(c.n, c.limbs, c.below));
    const at::Tensor x = random_residues(ntt, {c.n}, -1, 7 * c.n + c.limbs);
    const at::Tensor y = tensor_engine::ntt_forward(x.clone(), ntt.params, ntt.state, -2);
    // x has negative entries, so the inverse is compared with x reduced into [0, q).
    EXPECT_TRUE(at::equal(tensor_engine::ntt_inverse(y, ntt.params, ntt.state), reduced(ntt, x)))
        << "n = " << c.n << ", L = " << c.limbs << ", q below " << c.below;
  }
}

// Adds a random multiple k * q, k in [min_k, max_k], to every entry.
at::Tensor shifted_by_multiples(const Ntt& ntt, const at::Tensor& x, int64_t min_k, int64_t max_k,
                                uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> k(min_k, max_k);
  const auto L = static_cast<int64_t>(ntt.q.size());
  at::Tensor y = x.clone();
  int64_t* p = y.data_ptr<int64_t>();
  // For q near 2^62 the bounds are -2 and 1: a residue plus q stays below 2q < 2^63, while plus 2q
  // could reach 3q and overflow.
  for (int64_t i = 0; i < y.numel(); ++i) p[i] += k(rng) * static_cast<int64_t>(ntt.q[i % L]);
  return y;
}

// Multiples of q that keep values in int64: from -2q to 2q for q near 2^62.
struct ShiftCase {
  u64 below;
  int64_t min_k, max_k;
};
const ShiftCase kShiftCases[] = {{k2Pow62, -2, 1}, {u64{1} << 50, -1000, 1000}};

TEST(NttInverse, ReducesInputsOutsideTheResidueRange) {
  for (const ShiftCase& c : kShiftCases) {
    const Ntt ntt = make_ntt(1024, ntt_primes(1024, 2, c.below));
    // Residues in [0, q), so the inverse must return x exactly.
    const at::Tensor x = random_residues(ntt, {1024}, 0, 11);
    const at::Tensor y = tensor_engine::ntt_forward(x.clone(), ntt.params, ntt.state, -2);
    const at::Tensor y_shifted = shifted_by_multiples(ntt, y, c.min_k, c.max_k, 12);
    EXPECT_TRUE(at::equal(tensor_engine::ntt_inverse(y_shifted, ntt.params, ntt.state), x)) << c.below;
  }
}

TEST(NttForward, ReducesInputsOutsideTheResidueRange) {
  for (const ShiftCase& c : kShiftCases) {
    const Ntt ntt = make_ntt(16, ntt_primes(16, 2, c.below));
    const at::Tensor x = random_residues(ntt, {16}, 0, 13);
    const at::Tensor x_shifted = shifted_by_multiples(ntt, x, c.min_k, c.max_k, 14);
    EXPECT_TRUE(
        at::equal(tensor_engine::ntt_forward(x_shifted, ntt.params, ntt.state, -2), direct_forward(ntt, x)))
        << c.below;
  }
}

TEST(NttTransforms, TwiddlesAreTakenModuloQ) {
  for (u64 below : {k2Pow62, u64{1} << 50}) {
    const Ntt ntt = make_ntt(16, ntt_primes(16, 2, below));
    Ntt shifted = ntt;
    const at::Tensor q = ntt.state.mod_state.active_q_list.unsqueeze(-1);
    // Subtracting q makes forward twiddles negative, adding it pushes inverse twiddles and n^-1
    // into [q, 2q); all stay congruent, so results must not change.
    shifted.state.active_psi_arr = ntt.state.active_psi_arr - q;
    shifted.state.active_psi_inv_arr = ntt.state.active_psi_inv_arr + q;
    shifted.state.active_n_inv_list = ntt.state.active_n_inv_list + ntt.state.mod_state.active_q_list;
    const at::Tensor x = random_residues(ntt, {16}, 0, 15);
    const at::Tensor y = tensor_engine::ntt_forward(x.clone(), shifted.params, shifted.state, -2);
    EXPECT_TRUE(at::equal(y, direct_forward(ntt, x))) << below;
    EXPECT_TRUE(at::equal(tensor_engine::ntt_inverse(y, shifted.params, shifted.state), x)) << below;
  }
}

TEST(NttForward, BatchAxesAroundTheCoefficientAxisKeepTheirShape) {
  const Ntt ntt = make_ntt(16, ntt_primes(16, 2, k2Pow62));
  const at::Tensor x = random_residues(ntt, {2, 3, 16, 2, 2}, -1, 5);
  // Every (b1, b2, m1, m2) line, as [lines, n, L].
  const auto lines = [](const at::Tensor& t) { return t.movedim(2, -2).reshape({-1, 16, 2}); };
  const at::Tensor x_lines = lines(x);
  // With the limb axis appended the input is 6-D, so axis -4 and axis 2 name the same coefficient
  // axis.
  for (int64_t axis : {-4, 2}) {
    const at::Tensor out = tensor_engine::ntt_forward(x.clone(), ntt.params, ntt.state, axis);
    ASSERT_EQ(out.sizes(), x.sizes());
    const at::Tensor out_lines = lines(out);
    for (int64_t k = 0; k < x_lines.size(0); ++k) {
      EXPECT_TRUE(at::equal(out_lines[k], direct_forward(ntt, x_lines[k])))
          << "axis " << axis << ", line " << k;
    }
    // The inverse is called with the coefficient axis second to last, so the output is moved there
    // first and moved back for the comparison.
    const at::Tensor back = tensor_engine::ntt_inverse(out.movedim(2, -2), ntt.params, ntt.state);
    EXPECT_TRUE(at::equal(back.movedim(-2, 2), reduced(ntt, x))) << "axis " << axis;
  }
}

TEST(NttForward, SecretColumnBroadcastsOverTheModuli) {
  const Ntt ntt = make_ntt(1024, ntt_primes(1024, 3, k2Pow62));
  // s holds -1, 0 or 1 in one column of shape [1024, 1].
  const at::Tensor s = at::randint(-1, 2, {1024}, at::kLong);
  const at::Tensor column = s.unsqueeze(-1);
  // The single column is transformed under every modulus, widening the result to [1024, 3].
  const at::Tensor s_hat = tensor_engine::ntt_forward(column.clone(), ntt.params, ntt.state, -2);
  ASSERT_EQ(s_hat.sizes(), (std::vector<int64_t>{1024, 3}));
  EXPECT_TRUE(at::equal(s_hat, direct_forward(ntt, column)));
  EXPECT_TRUE(at::equal(tensor_engine::ntt_inverse(s_hat, ntt.params, ntt.state),
                        reduced(ntt, column.expand({1024, 3}))));
}

TEST(NttTransforms, InputOfTheOutputShapeIsOverwritten) {
  const Ntt ntt = make_ntt(16, ntt_primes(16, 2, k2Pow62));
  const at::Tensor original = random_residues(ntt, {16}, 0, 3);
  const at::Tensor x = original.clone();
  const at::Tensor y = tensor_engine::ntt_forward(x, ntt.params, ntt.state, -2);
  // x now holds the evaluations before the slot gather; y is a new tensor.
  EXPECT_NE(y.data_ptr(), x.data_ptr());
  EXPECT_TRUE(at::equal(y, x.index_select(0, ntt.params.perm)));
  const at::Tensor z = tensor_engine::ntt_inverse(y, ntt.params, ntt.state);
  // The inverse works in place: it returns y itself and leaves the original coefficients in it.
  EXPECT_EQ(z.data_ptr(), y.data_ptr());
  EXPECT_TRUE(at::equal(y, original));
}

TEST(NttTransforms, SizeOneOnlyReducesAndScales) {
  // With n = 1 logn is 0 and psi is q - 1, so the forward step evaluates a constant and n^-1 is 1:
  // forward only reduces and inverse returns its reduced input unchanged.
  const Ntt ntt = make_ntt(1, ntt_primes(1, 3, k2Pow62));
  const at::Tensor x = random_residues(ntt, {1}, -1, 9);
  const at::Tensor y = tensor_engine::ntt_forward(x.clone(), ntt.params, ntt.state, -2);
  EXPECT_TRUE(at::equal(y, reduced(ntt, x)));
  EXPECT_TRUE(at::equal(tensor_engine::ntt_inverse(y.clone(), ntt.params, ntt.state), y));
}

// A copy of t with entry i replaced (the original may be shared).
at::Tensor with_entry(const at::Tensor& t, int64_t i, int64_t value) {
  at::Tensor copy = t.clone();
  // Assigning through the index writes into the clone, leaving storage shared with other records
  // untouched.
  copy[i] = value;
  return copy;
}

TEST(NttTransforms, RejectsInconsistentTablesBeforeWriting) {
  const Ntt good = make_ntt(16, ntt_primes(16, 3, k2Pow62));
  const at::Tensor x = random_residues(good, {16}, 0, 4);
  enum Direction { kBoth, kForward, kInverse };
  struct Case {
    const char* what;
    void (*spoil)(Ntt&);
    Direction direction;
    int64_t axis;
  };
  // Each case spoils one field of a copy; the perm cases cover an entry equal to n, a negative
  // entry, a length of 15 and a 4 x 4 shape.
  const Case cases[] = {
      {"perm entry n", [](Ntt& t) { t.params.perm = with_entry(t.params.perm, 3, 16); }, kBoth, -2},
      {"negative perm entry", [](Ntt& t) { t.params.perm = with_entry(t.params.perm, 0, -1); }, kBoth, -2},
      {"short perm", [](Ntt& t) { t.params.perm = t.params.perm.narrow(0, 0, 15); }, kBoth, -2},
      {"two-dimensional perm",
       [](Ntt& t) {
         t.params.perm = t.params.perm.view({4, 4});
       },
       kBoth, -2},
      {"n not the axis length", [](Ntt& t) { t.params.n = 8; }, kBoth, -2},
      {"twiddle table with too few rows",
       [](Ntt& t) { t.state.active_psi_arr = t.state.active_psi_arr.narrow(0, 0, 2); }, kForward, -2},
      {"twiddle table with too few columns",
       [](Ntt& t) { t.state.active_psi_arr = t.state.active_psi_arr.narrow(1, 0, 15); }, kForward, -2},
      {"inverse table with too few rows",
       [](Ntt& t) { t.state.active_psi_inv_arr = t.state.active_psi_inv_arr.narrow(0, 0, 2); }, kInverse, -2},
      {"one-dimensional inverse table",
       [](Ntt& t) { t.state.active_psi_inv_arr = t.state.active_psi_inv_arr[0]; }, kInverse, -2},
      {"short n^-1 list",
       [](Ntt& t) { t.state.active_n_inv_list = t.state.active_n_inv_list.narrow(0, 0, 2); }, kInverse, -2},
      {"single modulus for three limbs",
       [](Ntt& t) { t.state.mod_state.active_q_list = t.state.mod_state.active_q_list.narrow(0, 0, 1); },
       kBoth, -2},
      {"modulus 1",
       [](Ntt& t) {
         t.state.mod_state.active_q_list = at::tensor(std::vector<int64_t>{1, 3, 5});
       },
       kBoth, -2},
      {"modulus 2^62",
       [](Ntt& t) {
         t.state.mod_state.active_q_list = at::tensor(std::vector<int64_t>{int64_t{1} << 62, 3, 5});
       },
       kBoth, -2},
      {"limb axis as coefficient axis", [](Ntt&) {}, kForward, -1},
  };
  for (const Case& c : cases) {
    // Copying Ntt copies tensor handles that share storage with good, which is why each spoil
    // replaces a tensor instead of writing into it.
    Ntt bad = good;
    c.spoil(bad);
    const at::Tensor input = x.clone();
    // The direction says which transform reads the spoiled field: psi_arr only the forward,
    // psi_inv_arr and n^-1 only the inverse.
    if (c.direction != kInverse) {
      EXPECT_THROW(tensor_engine::ntt_forward(input, bad.params, bad.state, c.axis), std::invalid_argument)
          << c.what;
    }
    if (c.direction != kForward) {
      EXPECT_THROW(tensor_engine::ntt_inverse(input, bad.params, bad.state), std::invalid_argument) << c.what;
    }
    // The input must come back unchanged, so every check runs before the transform writes.
    EXPECT_TRUE(at::equal(input, x)) << c.what;
  }
}

TEST(NttTransforms, RejectsSizesThatAreNotPowersOfTwo) {
  Ntt ntt = make_ntt(16, ntt_primes(16, 1, k2Pow62));
  // perm and the input are resized to 12 along with n, so they agree with it.
  ntt.params.n = 12;
  ntt.params.perm = at::arange(12, at::kLong);
  const at::Tensor x = at::zeros({12, 1}, at::kLong);
  EXPECT_THROW(tensor_engine::ntt_forward(x, ntt.params, ntt.state, -2), std::invalid_argument);
  EXPECT_THROW(tensor_engine::ntt_inverse(x, ntt.params, ntt.state), std::invalid_argument);
}

TEST(NttView, RejectsAxesOutsideTheTensor) {
  const Ntt ntt = make_ntt(16, ntt_primes(16, 1, k2Pow62));
  const at::Tensor x = at::zeros({16, 1}, at::kLong);
  // Axes 2 and -3 lie outside a 2-D input and raise std::out_of_range, a different type from the
  // table errors.
  EXPECT_THROW(tensor_engine::ntt_forward(x, ntt.params, ntt.state, 2), std::out_of_range);
  EXPECT_THROW(tensor_engine::ntt_forward(x, ntt.params, ntt.state, -3), std::out_of_range);
}

}  // namespace
