/*
 * Checks crt_reconstruct, crt_centered_to_double and crt_centered_mod_t against a reference
 * written with the big-integer primitives. crt_state builds Q and the terms T_l from a list of
 * moduli, and random_residues or rows_for_values turn values into residue tensors.
 * centred_reference runs crt_reconstruct and then centered_lift. The two expect_ helpers compare
 * the faster routines with that reference: doubles by value and sign, and for mod t both the
 * residue and the 32-bit quotient. The cases run from a hand-worked example through shapes and
 * argument checks to boundary rows and to terms or residues that are not genuine CRT data.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "tensor_engine/big_integer.h"
#include "tensor_engine/crt_reconstruct.h"

namespace {

using context_utils::ModStateData;
using tensor_engine::big_add;
using tensor_engine::big_divmod;
using tensor_engine::big_mul;
using tensor_engine::BigInteger;
using tensor_engine::centered_lift;
using tensor_engine::compare_magnitudes;
using tensor_engine::crt_centered_mod_t;
using tensor_engine::crt_centered_to_double;
using tensor_engine::crt_reconstruct;
using tensor_engine::to_double;
using tensor_engine::to_int32;

// Non-negative value modulo m, by Horner over the limbs.
uint64_t residue_of(const BigInteger& v, uint64_t m) {
  // Walks the limbs from most to least significant. r stays below m < 2^64, so shifting it by 64
  // and adding a limb fits in 128 bits. The sign of v is ignored.
  unsigned __int128 r = 0;
  for (size_t i = v.limbs.size(); i-- > 0;) {
    r = ((r << 64) | v.limbs[i]) % m;
  }
  return static_cast<uint64_t>(r);
}

// Extended Euclid: old_r ends as gcd(a, m), which must be 1, and old_s as the coefficient of a.
uint64_t inverse_mod(uint64_t a, uint64_t m) {
  __int128 old_r = a, r = m, old_s = 1, s = 0;
  while (r != 0) {
    const __int128 quotient = old_r / r;
    __int128 next = old_r - quotient * r;
    old_r = r;
    r = next;
    next = old_s - quotient * s;
    old_s = s;
    s = next;
  }
  EXPECT_EQ(old_r, 1);
  // old_s can be negative, so it is reduced twice to land in [0, m).
  return static_cast<uint64_t>((old_s % static_cast<__int128>(m) + m) % m);
}

// Zero is an empty limb list, so a zero limb is never stored.
BigInteger big(uint64_t v) {
  BigInteger b;
  if (v != 0) {
    b.limbs.push_back(v);
  }
  return b;
}

BigInteger power_of_two(uint64_t bits) {
  BigInteger b = big(1);
  tensor_engine::shift_left(b, bits);
  return b;
}

// plus and minus keep each operand's own sign; minus just flips the sign of b.
BigInteger plus(const BigInteger& a, const BigInteger& b) { return big_add(a, a.negative, b, b.negative); }
BigInteger minus(const BigInteger& a, const BigInteger& b) { return big_add(a, a.negative, b, !b.negative); }

// Q and terms T_l = (Q / q_l) * ((Q / q_l)^-1 mod q_l), built here.
ModStateData crt_state(const std::vector<uint64_t>& moduli) {
  // For moduli {3, 5}: Q = 15 and the cofactors are 5 and 3. The inverse of 5 mod 3 (that is, of
  // 2) is 2, giving T_0 = 10. The inverse of 3 mod 5 is 2, giving T_1 = 6.
  ModStateData state;
  state.active_q = big(1);
  for (const uint64_t q : moduli) {
    state.active_q = big_mul(state.active_q, big(q));
  }
  for (const uint64_t q : moduli) {
    const BigInteger cofactor = big_divmod(state.active_q, big(q)).first;
    state.active_reconstruction_terms.push_back(
        big_mul(cofactor, big(inverse_mod(residue_of(cofactor, q), q))));
  }
  state.active_len_q_list = static_cast<int32_t>(moduli.size());
  std::vector<int64_t> list(moduli.begin(), moduli.end());
  state.active_q_list = at::tensor(list, at::kLong);
  return state;
}

// Pairwise coprime odd moduli in [2^bits - 2^(bits-12), 2^bits).
std::vector<uint64_t> coprime_moduli(size_t count, unsigned bits, std::mt19937_64& rng) {
  std::vector<uint64_t> moduli;
  while (moduli.size() < count) {
    // Counts down from 2^bits - 1 by less than 2^(bits-12), then sets the low bit. That can only
    // raise an even value by one, so the candidate stays below 2^bits.
    const uint64_t candidate = ((uint64_t{1} << bits) - 1 - (rng() % (uint64_t{1} << (bits - 12)))) | 1;
    bool coprime = true;
    for (const uint64_t m : moduli) {
      // Candidates need not be prime, only coprime to those already kept. A repeated candidate
      // above 1 has gcd with itself greater than 1 and is dropped.
      coprime = coprime && std::gcd(m, candidate) == 1;
    }
    if (coprime) {
      moduli.push_back(candidate);
    }
  }
  return moduli;
}

at::Tensor random_residues(int64_t rows, const std::vector<uint64_t>& bounds, std::mt19937_64& rng) {
  at::Tensor x = at::empty({rows, static_cast<int64_t>(bounds.size())}, at::kLong);
  auto acc = x.accessor<int64_t, 2>();
  for (int64_t i = 0; i < rows; ++i) {
    for (size_t l = 0; l < bounds.size(); ++l) {
      // Values fall in [0, bounds[l]). Callers pass the moduli, or 2^63 to reach residues far
      // above them.
      acc[i][l] = static_cast<int64_t>(rng() % bounds[l]);
    }
  }
  return x;
}

// Rows holding the residues of the given values of [0, Q).
at::Tensor rows_for_values(const std::vector<BigInteger>& values, const std::vector<uint64_t>& moduli) {
  at::Tensor x = at::empty({static_cast<int64_t>(values.size()), static_cast<int64_t>(moduli.size())},
                           at::kLong);
  auto acc = x.accessor<int64_t, 2>();
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t l = 0; l < moduli.size(); ++l) {
      // residue_of ignores the sign, so negative centred values must be given as Q - v.
      acc[static_cast<int64_t>(i)][static_cast<int64_t>(l)] =
          static_cast<int64_t>(residue_of(values[i], moduli[l]));
    }
  }
  return x;
}

// The decryption chain written out with the big-integer operations.
std::vector<BigInteger> centred_reference(const ModStateData& state, const at::Tensor& x) {
  const BigInteger& q = state.active_q;
  // half = floor(Q / 2) is the largest value the centred lift keeps positive.
  const BigInteger half = big_divmod(q, big(2)).first;
  std::vector<BigInteger> values = crt_reconstruct(state, x, q);
  for (BigInteger& v : values) {
    v = centered_lift(v, q, half);
  }
  return values;
}

void expect_doubles_match_reference(const ModStateData& state, const at::Tensor& x) {
  const std::vector<BigInteger> expected = centred_reference(state, x);
  const at::Tensor got = crt_centered_to_double(state, x);
  ASSERT_EQ(got.numel(), static_cast<int64_t>(expected.size()));
  const double* data = got.data_ptr<double>();
  for (size_t i = 0; i < expected.size(); ++i) {
    const double want = to_double(expected[i]);
    ASSERT_EQ(data[i], want) << "row " << i << " value " << expected[i].to_text();
    // The sign bits must match too, so a zero result has to be +0.0.
    ASSERT_EQ(std::signbit(data[i]), std::signbit(want)) << "row " << i;
  }
}

void expect_mod_t_matches_reference(const ModStateData& state, const at::Tensor& x,
                                    int32_t correction, int32_t t) {
  const std::vector<BigInteger> centred = centred_reference(state, x);
  const auto [quotients, residues] = crt_centered_mod_t(state, x, correction, t);
  ASSERT_EQ(residues.numel(), static_cast<int64_t>(centred.size()));
  const BigInteger modulus = BigInteger::from_int64(t);
  for (size_t i = 0; i < centred.size(); ++i) {
    const BigInteger scaled = big_mul(centred[i], BigInteger::from_int64(correction));
    // The remainder may come out negative for negative products; adding t moves it into [0, t).
    BigInteger r = big_divmod(scaled, modulus).second;
    if (r.negative && !r.is_zero()) {
      r = plus(r, modulus);
    }
    // 0 <= r < t <= INT32_MAX, so the residue always fits in int32.
    int32_t residue = -1;
    ASSERT_TRUE(to_int32(r, residue));
    int32_t quotient = 0;
    // (scaled - r) / t is exact, which makes this a floored quotient. quotient starts at 0, and
    // the result of to_int32 is not checked.
    to_int32(big_divmod(minus(scaled, r), modulus).first, quotient);
    const int64_t index = static_cast<int64_t>(i);
    ASSERT_EQ(residues.data_ptr<int64_t>()[index], residue)
        << "row " << i << " cf " << correction << " t " << t << " x " << centred[i].to_text();
    ASSERT_EQ(quotients.data_ptr<int64_t>()[index], quotient)
        << "row " << i << " cf " << correction << " t " << t << " x " << centred[i].to_text();
  }
}

// Pairs of (correction, t). They include a zero correction, t = 1 (where every residue is 0), t =
// 2, and the int32 extremes.
const std::vector<std::pair<int32_t, int32_t>> kCorrectionsAndModuli = {
    {1, 65537},  {-1, 65537},      {0, 65537},          {7, 2},
    {-123456, 3}, {INT32_MAX, 2147483647}, {INT32_MIN, 1000003}, {3, 1},
};

TEST(CrtReconstruct, SmallExample) {
  const ModStateData state = crt_state({3, 5});
  EXPECT_EQ(state.active_q.to_text(), "15");
  EXPECT_EQ(state.active_reconstruction_terms[0].to_text(), "10");
  EXPECT_EQ(state.active_reconstruction_terms[1].to_text(), "6");
  // Rows (2,3), (0,0) and (1,2). The first gives 2*10 + 3*6 = 38, which is 8 mod 15, and the third
  // gives 1*10 + 2*6 = 22, which is 7.
  const at::Tensor x = at::tensor({2, 3, 0, 0, 1, 2}, at::kLong).reshape({3, 2});
  const std::vector<BigInteger> v = crt_reconstruct(state, x, state.active_q);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].to_text(), "8");
  EXPECT_EQ(v[1].to_text(), "0");
  EXPECT_EQ(v[2].to_text(), "7");
  const at::Tensor d = crt_centered_to_double(state, x);
  // half = 7, so 8 lifts to 8 - 15 = -7 while 7 stays 7.
  EXPECT_TRUE(at::equal(d, at::tensor({-7.0, 0.0, 7.0}, at::kDouble)));
  // -7 * 2 = -14 = 3 * (-5) + 1 for t = 3.
  const auto [quotients, residues] = crt_centered_mod_t(state, x, 2, 3);
  EXPECT_TRUE(at::equal(residues, at::tensor({1, 0, 2}, at::kLong)));
  // 14 = 3 * 4 + 2 gives residue 2 and quotient 4.
  EXPECT_TRUE(at::equal(quotients, at::tensor({-5, 0, 4}, at::kLong)));
}

TEST(CrtReconstruct, RandomRowsLiftToTheirResidues) {
  std::mt19937_64 rng(21);
  for (size_t count = 1; count <= 4; ++count) {
    // One to four moduli of about 62 bits each, so Q reaches about 248 bits.
    const std::vector<uint64_t> moduli = coprime_moduli(count, 62, rng);
    const ModStateData state = crt_state(moduli);
    const at::Tensor x = random_residues(200, moduli, rng);
    const std::vector<BigInteger> v = crt_reconstruct(state, x, state.active_q);
    ASSERT_EQ(v.size(), 200u);
    auto acc = x.accessor<int64_t, 2>();
    for (size_t i = 0; i < v.size(); ++i) {
      // Each reconstructed value is non-negative, below Q, and has the residues it was built from.
      EXPECT_FALSE(v[i].negative && !v[i].is_zero());
      EXPECT_LT(compare_magnitudes(v[i], state.active_q), 0);
      for (size_t l = 0; l < count; ++l) {
        EXPECT_EQ(residue_of(v[i], moduli[l]),
                  static_cast<uint64_t>(acc[static_cast<int64_t>(i)][static_cast<int64_t>(l)]))
            << "L " << count << " row " << i << " limb " << l;
      }
    }
  }
}

TEST(CrtReconstruct, LeadingAxesAreRowsInRowMajorOrder) {
  std::mt19937_64 rng(22);
  const std::vector<uint64_t> moduli = coprime_moduli(2, 50, rng);
  const ModStateData state = crt_state(moduli);
  // Every axis before the last counts as a row axis, flattened in row-major order. The last axis
  // holds the residues.
  const at::Tensor x = random_residues(2 * 3 * 4, moduli, rng).reshape({2, 3, 4, 2});
  const std::vector<BigInteger> v = crt_reconstruct(state, x, state.active_q);
  ASSERT_EQ(v.size(), 24u);
  for (int64_t a = 0; a < 2; ++a) {
    for (int64_t b = 0; b < 3; ++b) {
      for (int64_t c = 0; c < 4; ++c) {
        const size_t i = static_cast<size_t>((a * 3 + b) * 4 + c);
        for (size_t l = 0; l < 2; ++l) {
          EXPECT_EQ(residue_of(v[i], moduli[l]),
                    static_cast<uint64_t>(x[a][b][c][static_cast<int64_t>(l)].item<int64_t>()));
        }
      }
    }
  }
  // The double and mod-t outputs keep the leading shape and drop the residue axis.
  EXPECT_EQ(crt_centered_to_double(state, x).sizes(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(crt_centered_mod_t(state, x, 1, 17).second.sizes(), (std::vector<int64_t>{2, 3, 4}));
}

TEST(CrtReconstruct, ReducesModuloTheGivenModulus) {
  const ModStateData state = crt_state({3, 5});
  const at::Tensor x = at::tensor({2, 3}, at::kLong).reshape({1, 2});
  // Reduction is modulo the modulus passed in: 38 mod 5 = 3.
  EXPECT_EQ(crt_reconstruct(state, x, big(5))[0].to_text(), "3");
}

TEST(CrtReconstruct, ShorterTermListUsesTheFirstResidues) {
  ModStateData state = crt_state({3, 5});
  state.active_reconstruction_terms.pop_back();
  const at::Tensor x = at::tensor({2, 3}, at::kLong).reshape({1, 2});
  EXPECT_EQ(crt_reconstruct(state, x, state.active_q)[0].to_text(), "5");  // 2 * 10 mod 15
  // With only T_0, the second residue is ignored. 5 is at most half = 7, so it stays positive.
  EXPECT_EQ(crt_centered_to_double(state, x).item<double>(), 5.0);
}

TEST(CrtReconstruct, RejectsInvalidArguments) {
  ModStateData state = crt_state({3, 5});
  const at::Tensor one_residue = at::tensor({2}, at::kLong).reshape({1, 1});
  // One residue column with two terms throws out_of_range in all three routines.
  EXPECT_THROW(crt_reconstruct(state, one_residue, state.active_q), std::out_of_range);
  EXPECT_THROW(crt_centered_to_double(state, one_residue), std::out_of_range);
  EXPECT_THROW(crt_centered_mod_t(state, one_residue, 1, 7), std::out_of_range);

  const at::Tensor x = at::tensor({2, 3}, at::kLong).reshape({1, 2});
  // A t of zero or below throws invalid_argument, as does a Q of zero or a negative Q further
  // down.
  EXPECT_THROW(crt_centered_mod_t(state, x, 1, 0), std::invalid_argument);
  EXPECT_THROW(crt_centered_mod_t(state, x, 1, -7), std::invalid_argument);
  for (const BigInteger& q : {BigInteger(), BigInteger::from_int64(-15)}) {
    state.active_q = q;
    EXPECT_THROW(crt_centered_to_double(state, x), std::invalid_argument);
    EXPECT_THROW(crt_centered_mod_t(state, x, 1, 7), std::invalid_argument);
  }
}

TEST(CrtCentred, RandomRowsMatchTheBigIntegerChain) {
  std::mt19937_64 rng(23);
  for (const unsigned bits : {50u, 62u}) {
    for (size_t count = 1; count <= 4; ++count) {
      const std::vector<uint64_t> moduli = coprime_moduli(count, bits, rng);
      const ModStateData state = crt_state(moduli);
      const at::Tensor x = random_residues(500, moduli, rng);
      expect_doubles_match_reference(state, x);
      for (const auto& [correction, t] : kCorrectionsAndModuli) {
        expect_mod_t_matches_reference(state, x, correction, t);
      }
    }
  }
}

TEST(CrtCentred, BoundaryRowsMatchTheBigIntegerChain) {
  std::mt19937_64 rng(24);
  for (size_t count = 1; count <= 3; ++count) {
    const std::vector<uint64_t> moduli = coprime_moduli(count, 62, rng);
    const ModStateData state = crt_state(moduli);
    const BigInteger& q = state.active_q;
    const BigInteger half = big_divmod(q, big(2)).first;
    // half is the largest positive result and half + 1 the most negative. Q - 1 lifts to -1.
    std::vector<BigInteger> values = {half, plus(half, big(1)), BigInteger(), minus(q, big(1)), big(1)};
    // Around 2^64 in magnitude, where the residue modulo t changes method.
    for (const BigInteger& edge : {power_of_two(64), minus(power_of_two(64), big(1))}) {
      // Edges at or above half would wrap around, so each one is added only when it is below half,
      // both as itself and as its negation Q - edge.
      if (compare_magnitudes(edge, half) < 0) {
        values.push_back(edge);
        values.push_back(minus(q, edge));
      }
    }
    // Quotients at the ends of the 32-bit range for t = 65537, correction 1.
    const BigInteger t_scaled = big_mul(power_of_two(31), big(65537));
    for (const BigInteger& edge : {t_scaled, minus(t_scaled, big(1)), plus(t_scaled, big(65537))}) {
      if (compare_magnitudes(edge, half) < 0) {
        values.push_back(edge);
        values.push_back(minus(q, edge));
      }
    }
    const at::Tensor x = rows_for_values(values, moduli);
    expect_doubles_match_reference(state, x);
    for (const auto& [correction, t] : kCorrectionsAndModuli) {
      expect_mod_t_matches_reference(state, x, correction, t);
    }
  }
}

TEST(CrtCentred, HalfBoundaryKeepsItsSign) {
  std::mt19937_64 rng(25);
  const std::vector<uint64_t> moduli = coprime_moduli(2, 40, rng);
  const ModStateData state = crt_state(moduli);
  const BigInteger& q = state.active_q;
  const BigInteger half = big_divmod(q, big(2)).first;
  // Q is a product of odd moduli and so odd, which makes half + 1 - Q = -half the negative mirror
  // of half.
  const at::Tensor x = rows_for_values({half, plus(half, big(1))}, moduli);
  const at::Tensor d = crt_centered_to_double(state, x);
  EXPECT_EQ(d[0].item<double>(), to_double(half));
  EXPECT_EQ(d[1].item<double>(), to_double(minus(plus(half, big(1)), q)));
  EXPECT_LT(d[1].item<double>(), 0.0);
}

// The word-level lift accepts any Q > 0 and terms in [0, Q), genuine CRT
// terms or not; awkward widths and residues up to 2^63 stress its quotient
// estimate and its fallback for sums of 2^64 * Q or more.
TEST(CrtCentred, ArbitraryTermsAndWideResiduesMatchTheBigIntegerChain) {
  std::mt19937_64 rng(26);
  // Moduli of one to several limbs, including 1, 2, 2^64 - 1 and 2^64 + 1, so no width is
  // special-cased.
  const std::vector<BigInteger> moduli = {
      big(1), big(2), big(3), big(UINT64_MAX), plus(power_of_two(64), big(1)),
      plus(power_of_two(128), big(12345)), minus(power_of_two(192), big(1)),
      BigInteger::from_text("98765432109876543210987654321098765432109876543210")};
  for (const BigInteger& q : moduli) {
    for (size_t count : {1u, 3u, 5u}) {
      ModStateData state;
      state.active_q = q;
      for (size_t l = 0; l < count; ++l) {
        BigInteger term;
        for (size_t w = 0; w < q.limbs.size(); ++w) {
          term.limbs.push_back(rng());
        }
        term.normalise();
        // Random limbs of Q's width, reduced modulo Q, give terms in [0, Q) that satisfy no CRT
        // relation.
        state.active_reconstruction_terms.push_back(big_divmod(term, q).second);
      }
      std::vector<uint64_t> bounds(count, uint64_t{1} << 63);
      at::Tensor x = random_residues(300, bounds, rng);
      // Row 0 has every residue at INT64_MAX, the largest possible sum per term.
      x.select(0, 0).fill_(INT64_MAX);
      expect_doubles_match_reference(state, x);
      for (const auto& [correction, t] : kCorrectionsAndModuli) {
        expect_mod_t_matches_reference(state, x, correction, t);
      }
    }
  }
}

TEST(CrtCentred, NegativeResiduesAndOutOfRangeTermsMatchTheBigIntegerChain) {
  std::mt19937_64 rng(27);
  const std::vector<uint64_t> moduli = coprime_moduli(3, 50, rng);
  const ModStateData genuine = crt_state(moduli);
  at::Tensor x = random_residues(100, moduli, rng);
  // Row 3 gets a residue of -5 in its second column, and row 7 is INT64_MIN in every column.
  x.select(0, 3).select(0, 1).fill_(-5);
  x.select(0, 7).fill_(INT64_MIN);
  std::vector<ModStateData> states = {genuine, genuine, genuine, genuine};
  // The variants are a negated term, a term above Q (Q + 3) and a term equal to Q. Each must still
  // match what the reference computes from the same inputs.
  states[1].active_reconstruction_terms[1].negative = true;
  states[2].active_reconstruction_terms[0] = plus(genuine.active_q, big(3));
  states[3].active_reconstruction_terms[2] = genuine.active_q;
  for (const ModStateData& state : states) {
    expect_doubles_match_reference(state, x);
    for (const auto& [correction, t] : kCorrectionsAndModuli) {
      expect_mod_t_matches_reference(state, x, correction, t);
    }
  }
}

}  // namespace
