#include "encryption_schemes/rbgv_scheme.h"

#include "encryption_schemes/ciphertext_kernels.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/plaintext_modulus.h"
#include "tensor_engine/crt_reconstruct.h"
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
  at::Tensor m = reduce_mod_t(context, as_int64(plaintext));
  // The transform reduces its input exactly, so the column serves every
  // modulus, even one below t.
  m = ntt_forward(m.unsqueeze(-1), context.crt_params, state.crt_state, -2);
  // Reduced pairwise, as for CKKS, so that no sum exceeds 2q.
  return encryption_sum(a, transformed_key, m, e, q, t);
}

at::Tensor _RBGV::encode(const ContextData& context, at::Tensor x, const Scales&) {
  x = reduce_mod_t(context, as_int64(x)).unsqueeze(-1);
  return ntt_inverse(x, context.pt_pack_params, context.pt_pack_state).squeeze(-1);
}

at::Tensor _RBGV::decode(const ContextData& context, at::Tensor y, const Scales&) {
  // The transform reduces its input exactly, so when its modulus is t itself
  // the values need no reduction of their own (t is checked either way).
  const int64_t t = plaintext_modulus(context).item<int64_t>();
  const at::Tensor& pack_moduli = context.pt_pack_state.mod_state.active_q_list;
  const bool packs_modulo_t = pack_moduli.defined() && pack_moduli.scalar_type() == at::kLong &&
                              pack_moduli.numel() == 1 && pack_moduli.item<int64_t>() == t;
  y = as_int64(y);
  if (!packs_modulo_t) y = reduce_mod_t(context, y);
  y = ntt_forward(y.unsqueeze(-1), context.pt_pack_params, context.pt_pack_state, -2).squeeze(-1);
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
