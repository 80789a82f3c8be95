/*
 * Holds the scheme-independent steps of encryption and decryption. encrypt copies a state (the
 * given one or the context's initial state) and checks its modulus count against the key. It then
 * samples randomness through _init_randomness and _sample_randomness and hands everything to the
 * scheme's _enc. decrypt runs the scheme's _dec and then decode. decrypt_to_coefficients checks a
 * ciphertext against its own state and returns its coefficient form.
 */
#include "encryption_schemes/abstract_encryption_scheme.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "encryption_schemes/ciphertext_kernels.h"
#include "tensor_engine/ntt.h"
#include "tensor_engine/sampling.h"

namespace encryption_schemes {

using namespace tensor_engine;
using context_utils::ModStateData;

// x gains a last axis with one residue per modulus. at::remainder takes the divisor's sign, so -3
// modulo 7 gives 4.
at::Tensor to_residues(const at::Tensor& x, const at::Tensor& moduli) {
  return at::remainder(x.unsqueeze(-1), moduli);
}

at::Tensor AbstractEncryptionScheme::decrypt(const ContextData& context, const at::Tensor& secret_key,
                                             const Ciphertext& ciphertext, bool to_external) {
  // Only the second part of _dec's pair is decoded.
  TensorPair decrypted = _dec(context, secret_key, ciphertext);
  at::Tensor values = decode(context, decrypted.second, std::nullopt);
  return to_external ? to_external_layout(values, ciphertext.pt_shape) : values;
}

// Throws unless the list is one-dimensional and both its length and its stored count equal
// `limbs`.
void check_modulus_count(const ModStateData& mod_state, int64_t limbs) {
  const at::Tensor& q = mod_state.active_q_list;
  // The kernels would broadcast a single modulus over every limb and
  // compute garbage without a word.
  if (q.dim() != 1 || q.size(0) != limbs || mod_state.active_len_q_list != limbs) {
    // A list that is not one-dimensional is reported as having -1 entries.
    throw std::invalid_argument("the modulus list has " + std::to_string(q.dim() == 1 ? q.size(0) : -1) +
                                " entries and a count of " + std::to_string(mod_state.active_len_q_list) +
                                ", but the tensors have " + std::to_string(limbs) + " moduli");
  }
}

Ciphertext AbstractEncryptionScheme::encrypt(const ContextData& context,
                                             const at::Tensor& transformed_key, at::Tensor plaintext,
                                             const PtShape& pt_shape,
                                             const std::optional<StateData>& state,
                                             bool arrange_first) {
  // A copy, which the ciphertext takes over at the end.
  StateData s = state ? *state : context.init_state;
  // A zero-axis key counts as having zero moduli.
  check_modulus_count(s.mod_state, transformed_key.dim() ? transformed_key.size(-1) : 0);
  if (arrange_first) plaintext = to_internal_layout(plaintext, pt_shape);
  // _sample_randomness returns the noise e first and the uniform a second. a becomes the
  // ciphertext's first component.
  TensorPair randomness = _init_randomness(context, pt_shape, s);
  at::Tensor b = _enc(context, s, plaintext, transformed_key, randomness.second, randomness.first);
  return Ciphertext(randomness.second, b, pt_shape, std::move(s));
}

TensorPair AbstractEncryptionScheme::_sample_randomness(const ContextData& context,
                                                        const StateData& state,
                                                        const PtShape& pt_shape, int64_t axis,
                                                        const std::vector<int64_t>& extra_axes) {
  // One insertion, so that lines of concurrent calls do not interleave.
  std::cout << "AbstractEncryptionScheme::_sample_randomness\n" << std::flush;
  std::vector<int64_t> shape = pt_shape.internal_shape;
  shape.insert(shape.end(), extra_axes.begin(), extra_axes.end());
  // Checked before shape[3] is replaced with n.
  if (shape.size() < 4) throw std::invalid_argument("PtShape internal_shape must have four entries");
  shape[3] = context.n;

  // The Gaussian samples are rounded to integers and given a limb axis of size 1, then transformed
  // along the n axis.
  at::Tensor e = sample_gaussian(shape, context.err_std).round().to(at::kLong).unsqueeze(-1);
  e = ntt_forward(e, context.crt_params, state.crt_state, axis);

  const ModStateData& mod_state = state.mod_state;
  std::vector<int64_t> a_shape = shape;
  a_shape.push_back(mod_state.active_len_q_list);
  // a has the noise shape plus one axis of active_len_q_list limbs.
  at::Tensor a = at::empty(a_shape, at::TensorOptions().dtype(at::kLong));
  for (int64_t i = 0; i < mod_state.active_len_q_list; ++i) {
    // Each limb column is sampled uniformly modulo its own modulus.
    sample_uniform_mod(a.select(-1, i), mod_state.active_q_list[i].item<int64_t>());
  }
  return {e, a};
}

TensorPair AbstractCiphertextInitializer::_init_randomness(const ContextData& context,
                                                           const PtShape& pt_shape,
                                                           const std::optional<StateData>& state) {
  // When no state is given, the context's initial state is used, and noise is transformed along
  // axis -2.
  const StateData& s = state ? *state : context.init_state;
  return _sample_randomness(context, s, pt_shape, -2, {});
}

at::Tensor decrypt_to_coefficients(const ContextData& context, const at::Tensor& secret_key,
                                   const Ciphertext& ciphertext) {
  // value() throws std::bad_optional_access for a ciphertext that carries no state.
  const StateData& state = ciphertext.state.value();
  const at::Tensor& q = state.mod_state.active_q_list;
  if (ciphertext.a.dim() == 0 || !ciphertext.a.sizes().equals(ciphertext.b.sizes())) {
    throw std::invalid_argument("the ciphertext's a and b must have the same shape");
  }
  check_modulus_count(state.mod_state, ciphertext.a.size(-1));
  // With fewer terms the lift would ignore some residues and return a wrong
  // plaintext without a word.
  const size_t terms = state.mod_state.active_reconstruction_terms.size();
  if (terms != static_cast<size_t>(ciphertext.a.size(-1))) {
    throw std::invalid_argument("the state has " + std::to_string(terms) + " reconstruction terms for " +
                                std::to_string(ciphertext.a.size(-1)) + " moduli");
  }
  // The key is reshaped to three axes below, which requires a single axis.
  if (secret_key.dim() != 1) throw std::invalid_argument("the secret key must be a one-axis tensor");
  at::Tensor sigma = negated_key_column(secret_key.view({1, 1, -1}), q);
  sigma = ntt_forward(sigma, context.crt_params, state.crt_state, -2).unsqueeze(-3);
  // A received b need not be reduced (fresh ones may hold values up to 2q);
  // it is reduced so that the single-correction sum cannot overflow.
  const at::Tensor y = decryption_sum(ciphertext.a, sigma, ciphertext.b, q);
  // The inverse transform turns the sum into coefficients, one column per modulus.
  return ntt_inverse(y, context.crt_params, state.crt_state);
}

}  // namespace encryption_schemes
