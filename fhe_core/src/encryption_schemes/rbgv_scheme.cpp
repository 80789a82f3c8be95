#include "encryption_schemes/rbgv_scheme.h"

#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/plaintext_modulus.h"
#include "tensor_engine/crt_reconstruct.h"
#include "tensor_engine/mod_kernels.h"
#include "tensor_engine/ntt.h"

namespace encryption_schemes {

using namespace tensor_engine;

namespace {

// Integer plaintexts of any width are welcome; fractional ones have no
// meaning modulo t.
at::Tensor as_int64(const at::Tensor& x) {
  if (at::isFloatingType(x.scalar_type()) || at::isComplexType(x.scalar_type())) {
    throw std::invalid_argument("RBGV plaintexts must hold integers");
  }
  return x.to(at::kLong);
}

}  // namespace

at::Tensor _RBGV::_enc(const ContextData& context, const StateData& state, at::Tensor plaintext,
                       const at::Tensor& transformed_key, const at::Tensor& a, const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;
  const at::Tensor t = plaintext_modulus(context);
  at::Tensor p = mod_mul(a, transformed_key, q, false);
  at::Tensor m = reduce_mod_t(context, as_int64(plaintext));
  at::Tensor f = mod_mul(e, t, q, true);
  // Residues per modulus rather than a broadcast column, so that a t above
  // some q still gives transform inputs in range.
  m = ntt_forward(to_residues(m, q), context.crt_params, state.crt_state, -2);
  // Reduced pairwise, as for CKKS, so that no sum exceeds 2q.
  return mod_add(p, mod_add(m, f, q, true), q, true);
}

at::Tensor _RBGV::encode(const ContextData& context, at::Tensor x, const Scales&) {
  x = reduce_mod_t(context, as_int64(x)).unsqueeze(-1);
  return ntt_inverse(x, context.pt_pack_params, context.pt_pack_state).squeeze(-1);
}

at::Tensor _RBGV::decode(const ContextData& context, at::Tensor y, const Scales&) {
  y = reduce_mod_t(context, as_int64(y)).unsqueeze(-1);
  y = ntt_forward(y, context.pt_pack_params, context.pt_pack_state, -2).squeeze(-1);
  return center_mod_t(context, y);
}

TensorPair _RBGV::_dec(const ContextData& context, const at::Tensor& secret_key,
                       const Ciphertext& ciphertext) {
  const auto& rbgv = dynamic_cast<const RBGV_Ciphertext&>(ciphertext);
  at::Tensor y = decrypt_to_coefficients(context, secret_key, rbgv);
  const int64_t t = plaintext_modulus(context).item<int64_t>();
  // Residues modulo t are written as 32-bit integers.
  if (t > INT32_MAX) throw std::invalid_argument("the plaintext modulus must be below 2^31");
  TensorPair lifted = crt_centered_mod_t(rbgv.state->mod_state, y, rbgv.correction_factor,
                                         static_cast<int32_t>(t));
  return {lifted.first, center_mod_t(context, lifted.second)};
}

std::unique_ptr<Ciphertext> _RBGV::slice_moduli(const Ciphertext& ciphertext,
                                                const at::indexing::Slice& moduli) {
  return slice_last_axis(ciphertext, moduli);
}

}  // namespace encryption_schemes
