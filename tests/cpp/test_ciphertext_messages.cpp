/*
 * Checks that ciphertexts keep their data through a protobuf round trip: CKKS scale lists, the
 * RBGV correction factor going from a 64-bit wire field to an int32, and the state being left out
 * after reset_state. It also checks that slicing moduli keeps the subclass and its extra field,
 * and that encode on the gadget scheme throws. Every case is built from plain_ciphertext. Messages
 * go through reparsed so only what survives the wire format is seen, and states are compared by
 * their serialized bytes.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/src/context/load_context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/g_crt_scheme.h"
#include "encryption_schemes/rbgv_scheme.h"

namespace {

using namespace encryption_schemes;
using at::indexing::Slice;
using context_utils::ContextData;
using tensor_engine::BigInteger;

// Builds a flat int64 tensor from the values and reshapes it, so the shape's product must equal
// values.size().
at::Tensor longs(const std::vector<int64_t>& values, const std::vector<int64_t>& shape) {
  return at::tensor(values, at::kLong).reshape(shape);
}

// A two-modulus state; its tables need not be consistent for message tests.
StateData two_modulus_state() {
  context_utils::ModStateData mod;
  // active_q is the product of the two entries of active_q_list, with active_len_q_list matching
  // their count.
  mod.active_q = BigInteger::from_int64(97 * 193);
  mod.active_len_q_list = 2;
  mod.active_q_list = longs({97, 193}, {2});
  mod.active_rows = longs({0, 1}, {2});
  mod.active_cols = longs({0, 1}, {2});
  mod.active_reconstruction_terms = {BigInteger::from_int64(193 * 82), BigInteger::from_int64(97 * 2)};
  StateData state;
  state.mod_state = mod;
  // The CRT state holds its own copy of the mod state. Setting it to the same value keeps the two
  // consistent when a state is serialized and compared.
  state.crt_state.mod_state = mod;
  state.crt_state.active_psi_arr = at::arange(8, at::kLong).reshape({2, 4});
  state.crt_state.active_psi_inv_arr = at::arange(8, 16, at::kLong).reshape({2, 4});
  state.crt_state.active_n_inv_list = longs({73, 145}, {2});
  return state;
}

// Two states count as equal here when every field that to_message writes serializes to the same
// bytes.
std::string serialized(const StateData& state) {
  tesvora_proto::State message;
  context_utils::to_message(state, message);
  return message.SerializeAsString();
}

Ciphertext plain_ciphertext() {
  const PtShape p = build_pt_shape(4, {3}, std::nullopt);
  // The last axis has one column per modulus of the state (two here); expect_first_modulus_of
  // narrows exactly this axis to one column.
  const at::Tensor a = at::randint(0, 97, {1, 1, 1, 4, 2}, at::kLong);
  const at::Tensor b = at::randint(0, 97, {1, 1, 1, 4, 2}, at::kLong);
  return Ciphertext(a, b, p, two_modulus_state());
}

template <typename Message>
Message reparsed(const Message& message) {
  Message copy;
  EXPECT_TRUE(copy.ParseFromString(message.SerializeAsString()));
  return copy;
}

class CkksScales : public ::testing::TestWithParam<std::vector<double>> {};

TEST_P(CkksScales, SurviveTheMessageInOrder) {
  // The two scale lists cover a repeated value and three different values, so both order and
  // duplicates must survive load_message.
  const CKKS_Ciphertext ct(plain_ciphertext(), GetParam());
  CKKS_Ciphertext back;
  back.load_message(reparsed(ct.to_message()));
  EXPECT_EQ(back.pt_scale, GetParam());
  EXPECT_TRUE(at::equal(back.a, ct.a));
  EXPECT_TRUE(at::equal(back.b, ct.b));
  EXPECT_EQ(back.pt_shape.internal_shape, ct.pt_shape.internal_shape);
  EXPECT_EQ(back.pt_shape.external_shape, ct.pt_shape.external_shape);
  ASSERT_TRUE(back.state.has_value());
  EXPECT_EQ(serialized(*back.state), serialized(*ct.state));
}

INSTANTIATE_TEST_SUITE_P(Lists, CkksScales,
                         ::testing::Values(std::vector<double>{std::ldexp(1.0, 40), std::ldexp(1.0, 40)},
                                           std::vector<double>{std::ldexp(1.0, 40), 0.5, 3.0}));

struct FactorCase {
  int64_t on_wire;
  int32_t in_memory;
};

class RbgvCorrectionFactor : public ::testing::TestWithParam<FactorCase> {};

// The wire field is 64-bit while correction_factor is int32, and loading keeps the low 32 bits as
// two's complement. For example, 2^32 + 5 gives 5, 2^32 - 1 (low 32 bits all ones) gives -1, and
// -2^32 + 7 gives 7.
TEST_P(RbgvCorrectionFactor, IsReadAsItsLow32Bits) {
  tesvora_proto::RBGV_Ciphertext message = RBGV_Ciphertext(plain_ciphertext(), 1).to_message();
  // The factor 1 given at construction is overwritten on the message, so only the wire value
  // decides the loaded one.
  message.set_correction_factor(GetParam().on_wire);
  RBGV_Ciphertext back;
  back.load_message(reparsed(message));
  EXPECT_EQ(back.correction_factor, GetParam().in_memory);
}

INSTANTIATE_TEST_SUITE_P(Wire, RbgvCorrectionFactor,
                         ::testing::Values(FactorCase{(int64_t{1} << 32) + 5, 5},
                                           FactorCase{(int64_t{1} << 32) - 1, -1},
                                           FactorCase{-(int64_t{1} << 32) + 7, 7},
                                           FactorCase{-1, -1}));

// Writing widens with the sign kept, so -1 stays -1 rather than 2^32 - 1, and INT32_MIN stays
// -2^31.
TEST(RbgvCorrectionFactor, IsWrittenSignExtended) {
  RBGV_Ciphertext ct(plain_ciphertext(), -1);
  EXPECT_EQ(reparsed(ct.to_message()).correction_factor(), -1);
  ct.correction_factor = INT32_MIN;
  EXPECT_EQ(reparsed(ct.to_message()).correction_factor(), int64_t{INT32_MIN});
}

TEST(CiphertextState, ResetStateDropsItFromTheMessage) {
  Ciphertext ct = plain_ciphertext();
  EXPECT_TRUE(reparsed(ct.to_message()).has_state());
  // After reset_state the message has no state field, but a, b and pt_shape are still written.
  ct.reset_state();
  const tesvora_proto::Ciphertext message = reparsed(ct.to_message());
  EXPECT_FALSE(message.has_state());
  EXPECT_TRUE(message.has_a() && message.has_b() && message.has_pt_shape());

  // A default-constructed ciphertext loaded from a state-less message ends up with no state at
  // all.
  Ciphertext fresh;
  fresh.from_message(message);
  EXPECT_FALSE(fresh.state.has_value());
  EXPECT_TRUE(at::equal(fresh.a, ct.a));

  // A message without a state leaves a present one alone.
  Ciphertext holder = plain_ciphertext();
  holder.from_message(message);
  ASSERT_TRUE(holder.state.has_value());
  // The holder's original two-modulus state is still there byte for byte.
  EXPECT_EQ(serialized(*holder.state), serialized(two_modulus_state()));
}

TEST(CiphertextState, IndexNeedsAState) {
  Ciphertext ct = plain_ciphertext();
  ct.reset_state();
  // index and copy_with both reach into the state optional, so with the state reset each throws
  // bad_optional_access instead of returning.
  EXPECT_THROW(ct.index({0}), std::bad_optional_access);
  EXPECT_THROW(ct.copy_with(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
               std::bad_optional_access);
}

// The selected modulus column of a and b, and the state unchanged.
void expect_first_modulus_of(const Ciphertext& ct, const Ciphertext& sliced) {
  // Only the first of the two modulus columns remains.
  EXPECT_EQ(sliced.a.sizes().vec(), (std::vector<int64_t>{1, 1, 1, 4, 1}));
  EXPECT_TRUE(at::equal(sliced.a, ct.a.narrow(-1, 0, 1)));
  EXPECT_TRUE(at::equal(sliced.b, ct.b.narrow(-1, 0, 1)));
  ASSERT_TRUE(sliced.state.has_value());
  EXPECT_EQ(serialized(*sliced.state), serialized(*ct.state));
}

TEST(SliceModuli, CkksKeepsKindAndScales) {
  const CKKS_Ciphertext ct(plain_ciphertext(), {2.0, 3.0});
  // Slice(0, 1) keeps the first modulus. The scheme returns a base-class pointer, so the
  // dynamic_cast checks that the concrete CKKS type was kept.
  const std::unique_ptr<Ciphertext> sliced = _CKKS().slice_moduli(ct, Slice(0, 1));
  const auto* ckks = dynamic_cast<const CKKS_Ciphertext*>(sliced.get());
  ASSERT_NE(ckks, nullptr);
  expect_first_modulus_of(ct, *ckks);
  EXPECT_EQ(ckks->pt_scale, ct.pt_scale);
}

TEST(SliceModuli, RbgvKeepsKindAndCorrectionFactor) {
  const RBGV_Ciphertext ct(plain_ciphertext(), -3);
  const std::unique_ptr<Ciphertext> sliced = _RBGV().slice_moduli(ct, Slice(0, 1));
  const auto* rbgv = dynamic_cast<const RBGV_Ciphertext*>(sliced.get());
  ASSERT_NE(rbgv, nullptr);
  expect_first_modulus_of(ct, *rbgv);
  EXPECT_EQ(rbgv->correction_factor, -3);
}

TEST(GadgetScheme, HasNoEncoderOfItsOwn) {
  _RBGV_G_CRT scheme;
  // The call goes through a base-class reference, so any override in the RBGV gadget scheme would
  // be the one run, and it must still throw.
  _EncryptionScheme_G_CRT& gadget = scheme;
  const ContextData context;
  try {
    gadget.encode(context, at::zeros({4}, at::kLong), std::nullopt);
    // Reached only if encode returns normally.
    FAIL() << "encode returned";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Not implemented");
  }
}

}  // namespace
