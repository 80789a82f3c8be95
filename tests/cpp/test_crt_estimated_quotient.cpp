// The estimated-quotient CRT lift against the plain big-integer chain: sum of
// r_l * T_l reduced modulo Q after every term, then the centred lift.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "tensor_engine/big_integer.h"
#include "tensor_engine/crt_estimated_quotient.h"
#include "tensor_engine/crt_reconstruct.h"

namespace {

using tensor_engine::big_add;
using tensor_engine::big_divmod;
using tensor_engine::big_mul;
using tensor_engine::BigInteger;
using tensor_engine::EstimatedQuotientCrt;

BigInteger big(uint64_t v) {
  BigInteger b;
  if (v != 0) b.limbs.push_back(v);
  return b;
}

uint64_t power_mod(uint64_t base, uint64_t exponent, uint64_t m) {
  unsigned __int128 result = 1, b = base % m;
  for (; exponent != 0; exponent >>= 1, b = b * b % m) {
    if (exponent & 1) result = result * b % m;
  }
  return static_cast<uint64_t>(result);
}

struct Chain {
  std::vector<uint64_t> moduli;
  context_utils::ModStateData state;
  BigInteger half;
};

// Q, T_l = (Q / q_l) * ((Q / q_l)^-1 mod q_l) for prime moduli, the list.
Chain chain(const std::vector<uint64_t>& moduli) {
  Chain c{moduli, {}, {}};
  c.state.active_q = big(1);
  for (uint64_t q : moduli) c.state.active_q = big_mul(c.state.active_q, big(q));
  for (uint64_t q : moduli) {
    const BigInteger cofactor = big_divmod(c.state.active_q, big(q)).first;
    const uint64_t cofactor_mod_q = big_divmod(cofactor, big(q)).second.limbs.at(0);
    c.state.active_reconstruction_terms.push_back(big_mul(cofactor, big(power_mod(cofactor_mod_q, q - 2, q))));
  }
  std::vector<int64_t> list(moduli.begin(), moduli.end());
  c.state.active_q_list = at::tensor(list, at::kLong);
  c.state.active_len_q_list = static_cast<int32_t>(moduli.size());
  c.half = big_divmod(c.state.active_q, big(2)).first;
  return c;
}

BigInteger reference_lift(const Chain& c, const std::vector<int64_t>& residues) {
  const BigInteger& q = c.state.active_q;
  BigInteger acc;
  for (size_t l = 0; l < residues.size(); ++l) {
    const BigInteger p = big_mul(BigInteger::from_int64(residues[l]), c.state.active_reconstruction_terms[l]);
    acc = big_divmod(big_add(acc, acc.negative, p, p.negative), q).second;
  }
  return tensor_engine::centered_lift(acc, q, c.half);
}

// Residues of a signed value.
std::vector<int64_t> residues_of(const BigInteger& v, const std::vector<uint64_t>& moduli) {
  std::vector<int64_t> out;
  for (uint64_t q : moduli) {
    unsigned __int128 r = 0;
    for (size_t i = v.limbs.size(); i-- > 0;) r = ((r << 64) | v.limbs[i]) % q;
    out.push_back(static_cast<int64_t>(v.negative && r != 0 ? q - static_cast<uint64_t>(r) : static_cast<uint64_t>(r)));
  }
  return out;
}

// Runs the lift on one row; on success compares it with the reference.
bool lifts_like_the_reference(const EstimatedQuotientCrt& crt, const Chain& c, const std::vector<int64_t>& row) {
  std::vector<uint64_t> scratch(crt.scratch_size());
  bool negative = false;
  if (!crt.centre_row(row.data(), scratch.data(), negative)) return false;
  BigInteger got;
  got.limbs.assign(scratch.begin(), scratch.begin() + static_cast<int64_t>(crt.width()));
  got.normalise();
  got.negative = negative;
  const BigInteger expected = reference_lift(c, row);
  EXPECT_EQ(got.to_text(), expected.to_text());
  // A zero carries no sign, so that it converts to +0.0.
  EXPECT_FALSE(got.is_zero() && negative);
  return true;
}

const std::vector<std::vector<uint64_t>> kChains = {
    {1125899906826241, 1125899906629633, 1125899905744897},                    // three ~50-bit primes
    {1125899906826241, 1125899906629633},                                      // two of them
    {1125899906826241, 1125899906629633, 1125899905744897, 1125899906842597},  // and four
    {4611686018427387847, 4611686018427387817, 4611686018427387787},           // just below 2^62
    {1152921504606830593},                                                     // one modulus
    {65537, 40961, 12289, 7681, 786433},                                       // five small ones
};

TEST(EstimatedQuotientCrt, MatchesTheChainOnRandomRows) {
  std::mt19937_64 rng(5);
  for (const auto& moduli : kChains) {
    const Chain c = chain(moduli);
    const auto crt = EstimatedQuotientCrt::prepare(c.state.active_q, c.half, c.state.active_reconstruction_terms,
                                                   moduli.size(), c.state.active_q_list);
    ASSERT_TRUE(crt.has_value());
    int lifted = 0;
    for (int i = 0; i < 2000; ++i) {
      std::vector<int64_t> row;
      // Residues in [0, q) mostly, and any non-negative int64 sometimes.
      for (uint64_t q : moduli) row.push_back(static_cast<int64_t>(i % 10 == 0 ? rng() >> 1 : rng() % q));
      lifted += lifts_like_the_reference(*crt, c, row);
    }
    EXPECT_GE(lifted, 1990) << moduli.size();
  }
}

TEST(EstimatedQuotientCrt, IsExactAtTheEdgesOfTheCentredRange) {
  for (const auto& moduli : kChains) {
    const Chain c = chain(moduli);
    const auto crt = EstimatedQuotientCrt::prepare(c.state.active_q, c.half, c.state.active_reconstruction_terms,
                                                   moduli.size(), c.state.active_q_list);
    ASSERT_TRUE(crt.has_value());
    const BigInteger& q = c.state.active_q;
    const BigInteger one = big(1);
    const BigInteger upper = big_add(q, false, c.half, true);  // ceil(Q/2)
    const std::vector<BigInteger> edges = {c.half, big_add(c.half, false, one, false),
                                           big_add(c.half, false, one, true), upper, big_add(upper, false, one, true)};
    for (BigInteger v : edges) {
      // Next to +-Q/2 a row may be left to the exact route, but a value it
      // returns must be the reference one.
      lifts_like_the_reference(*crt, c, residues_of(v, moduli));
      v.negative = true;
      lifts_like_the_reference(*crt, c, residues_of(v, moduli));
    }
    BigInteger minus_one = one;
    minus_one.negative = true;
    for (const BigInteger& v : {big(0), one, minus_one}) {
      EXPECT_TRUE(lifts_like_the_reference(*crt, c, residues_of(v, moduli))) << v.to_text();
    }
  }
}

TEST(EstimatedQuotientCrt, LiftsSmallRowsEightAtATime) {
  std::mt19937_64 rng(11);
  constexpr int kBlocks = 200;
  for (const auto& moduli : kChains) {
    const Chain c = chain(moduli);
    const auto crt = EstimatedQuotientCrt::prepare(c.state.active_q, c.half, c.state.active_reconstruction_terms,
                                                   moduli.size(), c.state.active_q_list);
    ASSERT_TRUE(crt.has_value());
    if (!crt->has_small_rows()) continue;  // no vector kernels, or moduli too wide
    // Rows side by side, and rows with a spare residue each.
    for (const int64_t spare : {0, 1}) {
      const int64_t stride = static_cast<int64_t>(moduli.size()) + spare;
      std::vector<int64_t> rows;
      std::vector<bool> small;
      for (int j = 0; j < 8 * kBlocks; ++j) {
        // Small values up to the 2^52 edge, rows of any value, rows with a
        // residue outside [0, 2^52).
        const int kind = static_cast<int>(rng() % 4);
        BigInteger v = big(kind == 0 ? (uint64_t{1} << 52) - rng() % 3 : rng() >> (12 + rng() % 40));
        v.negative = rng() % 2 == 1 && !v.is_zero();
        std::vector<int64_t> row = residues_of(v, moduli);
        if (kind == 1) {
          for (size_t l = 0; l < moduli.size(); ++l) row[l] = static_cast<int64_t>(rng() % moduli[l]);
        }
        if (kind == 2) row[rng() % moduli.size()] = rng() % 2 == 0 ? -1 : int64_t{1} << 52;
        small.push_back(kind != 1 && kind != 2);
        rows.insert(rows.end(), row.begin(), row.end());
        if (spare != 0) rows.push_back(-7);
      }
      std::vector<int64_t> values(8 * kBlocks);
      std::vector<uint8_t> lifted(kBlocks);
      crt->centre_small_rows(rows.data(), stride, kBlocks, values.data(), lifted.data());
      for (int j = 0; j < 8 * kBlocks; ++j) {
        const std::vector<int64_t> row(rows.begin() + j * stride, rows.begin() + j * stride + stride - spare);
        const BigInteger expected = reference_lift(c, row);
        if (lifted[static_cast<size_t>(j / 8)] >> (j % 8) & 1) {
          EXPECT_EQ(BigInteger::from_int64(values[static_cast<size_t>(j)]).to_text(), expected.to_text()) << j;
        } else {
          // Only rows outside [-2^52, 2^52) or with a residue out of range are
          // left out.
          const uint64_t bound = expected.negative ? uint64_t{1} << 52 : (uint64_t{1} << 52) - 1;
          EXPECT_FALSE(small[static_cast<size_t>(j)] && expected.limbs.size() <= 1 &&
                       (expected.limbs.empty() || expected.limbs[0] <= bound))
              << expected.to_text();
        }
      }
    }
  }
}

TEST(EstimatedQuotientCrt, RefusesTermsAndRowsItCannotHandle) {
  const std::vector<uint64_t> moduli = kChains[0];
  Chain c = chain(moduli);
  const auto prepare = [&c, &moduli] {
    return EstimatedQuotientCrt::prepare(c.state.active_q, c.half, c.state.active_reconstruction_terms, moduli.size(),
                                         c.state.active_q_list);
  };
  const auto crt = prepare();
  ASSERT_TRUE(crt.has_value());
  std::vector<uint64_t> scratch(crt->scratch_size());
  bool negative = false;
  const std::vector<int64_t> negative_residue = {1, -1, 1};
  EXPECT_FALSE(crt->centre_row(negative_residue.data(), scratch.data(), negative));

  const BigInteger term = c.state.active_reconstruction_terms[1];
  c.state.active_reconstruction_terms[1] = big_add(term, false, big(1), false);  // not a multiple of Q / q_1
  EXPECT_FALSE(prepare().has_value());
  c.state.active_reconstruction_terms[1] = term;
  c.state.active_q_list = at::tensor({int64_t{3}, int64_t{5}, int64_t{7}}, at::kLong);  // do not divide Q
  EXPECT_FALSE(prepare().has_value());
  c.state.active_q_list = at::Tensor();
  EXPECT_FALSE(prepare().has_value());
}

TEST(EstimatedQuotientCrt, DecryptionLiftsGiveTheReferenceValues) {
  std::mt19937_64 rng(9);
  const std::vector<uint64_t> moduli = kChains[0];
  const Chain c = chain(moduli);
  at::Tensor x = at::empty({64, 3}, at::kLong);
  for (int64_t i = 0; i < 64; ++i) {
    // Small centred values, as decryption sees them, values at the edge of
    // the eight-lane route (|x| near 2^52), exact multiples of 3 * 97 * 65537
    // near 2^51 (where a floating quotient lands just below an integer), and
    // random rows.
    const uint64_t multiple = uint64_t{3 * 97 * 65537} * ((uint64_t{1} << 27) + static_cast<uint64_t>(i));
    BigInteger v = big(i % 8 == 4                 ? (uint64_t{1} << 52) - static_cast<uint64_t>(i % 16 == 4 ? 0 : 1)
                       : i % 8 == 1 || i % 8 == 6 ? multiple
                                                  : rng() >> (i % 2 == 0 ? 20 : 0));
    v.negative = i % 4 < 2 && !v.is_zero();
    const std::vector<int64_t> row = i % 3 == 2 ? std::vector<int64_t>{static_cast<int64_t>(rng() % moduli[0]),
                                                                       static_cast<int64_t>(rng() % moduli[1]),
                                                                       static_cast<int64_t>(rng() % moduli[2])}
                                                : residues_of(v, moduli);
    for (int64_t l = 0; l < 3; ++l) x[i][l] = row[static_cast<size_t>(l)];
  }
  const at::Tensor doubles = tensor_engine::crt_centered_to_double(c.state, x);
  for (int64_t i = 0; i < 64; ++i) {
    std::vector<int64_t> row(3);
    for (int64_t l = 0; l < 3; ++l) row[static_cast<size_t>(l)] = x[i][l].item<int64_t>();
    EXPECT_EQ(doubles[i].item<double>(), tensor_engine::to_double(reference_lift(c, row))) << i;
  }
  // r = (x * correction) mod t and (x * correction - r) / t when that fits in
  // 32 bits (else 0), for corrections and moduli that push the scaled value
  // past 2^53 and the quotient past 32 bits.
  for (int32_t correction : {1, -1, -3, 1 << 30, INT32_MIN, 0}) {
    for (int32_t t : {65537, 2, 3, INT32_MAX, 1, 97}) {
      const auto [quotients, residues] = tensor_engine::crt_centered_mod_t(c.state, x, correction, t);
      for (int64_t i = 0; i < 64; ++i) {
        std::vector<int64_t> row(3);
        for (int64_t l = 0; l < 3; ++l) row[static_cast<size_t>(l)] = x[i][l].item<int64_t>();
        const BigInteger scaled = big_mul(reference_lift(c, row), BigInteger::from_int64(correction));
        const BigInteger modulus = BigInteger::from_int64(t);
        BigInteger r = big_divmod(scaled, modulus).second;
        if (r.negative && !r.is_zero()) r = big_add(r, true, modulus, false);
        const BigInteger quotient = big_divmod(big_add(scaled, scaled.negative, r, !r.negative), modulus).first;
        int32_t expected_quotient = 0;
        tensor_engine::to_int32(quotient, expected_quotient);
        EXPECT_EQ(residues[i].item<int64_t>(), r.is_zero() ? 0 : static_cast<int64_t>(r.limbs[0]))
            << i << " " << correction << " " << t;
        EXPECT_EQ(quotients[i].item<int64_t>(), expected_quotient) << i << " " << correction << " " << t;
      }
    }
  }
}

}  // namespace
