/*
 * Gadget-CRT encryption of key material. gadget_matrix takes the context's gadget vector at each
 * active modulus's row and column and lays it on the diagonal of the moduli axes. _init_randomness
 * samples an (a, e) pair per modulus and gadget digit. _enc forms gadget·material + e + a·key
 * modulo each active modulus. The gadget length is checked against the randomness before sampling
 * and again in _enc. The CKKS and RBGV variants forward to this shared code, and RBGV first
 * multiplies the error by t.
 */
#include "encryption_schemes/g_crt_scheme.h"

#include <stdexcept>
#include <string>

#include "encryption_schemes/plaintext_modulus.h"
#include "tensor_engine/mod_kernels.h"

namespace encryption_schemes {

using namespace tensor_engine;
using at::indexing::Ellipsis;
using at::indexing::Slice;

namespace {

// encode, _dec and decode all end here, so this scheme can only encrypt.
[[noreturn]] void not_implemented() { throw std::logic_error("Not implemented"); }

// Index tensors read from a context must address existing entries.
at::Tensor checked_index(const at::Tensor& index, int64_t length, int64_t bound, const char* name) {
  // This rejects a rank other than 1, a length other than the active moduli count, and floating
  // types. Integer types of any width pass and are widened to int64.
  if (index.dim() != 1 || index.numel() != length || at::isFloatingType(index.scalar_type())) {
    throw std::invalid_argument(std::string(name) + " must be an integer list with one entry per active modulus");
  }
  at::Tensor as_long = index.to(at::kLong);
  // An empty list skips the min/max check, since min() and max() of an empty tensor throw.
  if (length && (as_long.min().item<int64_t>() < 0 || as_long.max().item<int64_t>() >= bound)) {
    throw std::out_of_range(std::string(name) + " addresses outside the gadget vector");
  }
  return as_long;
}

// One mask shared by several gadget digits would let the digits of b be
// subtracted from each other, exposing the key: a single-digit randomness
// axis does not broadcast against a longer gadget vector.
void check_gadget_length(int64_t vector_length, int64_t gadget_length) {
  // For example, a gadget length of 3 with 3 digits passes, a length of 1 with 3 digits passes by
  // broadcasting, and a length of 3 with 1 digit throws.
  if (vector_length != gadget_length && vector_length != 1) {
    throw std::invalid_argument("the gadget vector's length " + std::to_string(vector_length) +
                                " does not match the gadget length " + std::to_string(gadget_length));
  }
}

}  // namespace

at::Tensor gadget_matrix(const ContextData& context, const context_utils::ModStateData& mod_state) {
  const at::Tensor& g_vec = context.g_params.g_vec;
  // A g_vec of [D, R, C] is what the reshape below turns into one gadget row of D digits per
  // active modulus.
  if (g_vec.dim() < 2 || g_vec.scalar_type() != at::kLong) {
    throw std::invalid_argument("the context's gadget vector must be an int64 tensor with at least two axes");
  }
  const int64_t L = mod_state.active_len_q_list;
  const auto r0 = g_vec.sizes().vec();
  at::Tensor rows = checked_index(mod_state.active_rows, L, g_vec.size(-2), "active_rows");
  // Row i and column i together address the single entry used for active modulus i. Both must lie
  // inside g_vec's last two axes.
  at::Tensor cols = checked_index(mod_state.active_cols, L, g_vec.size(-1), "active_cols");

  at::Tensor g = g_vec.reshape({-1, g_vec.size(-2), g_vec.size(-1)});
  g = g.index({Slice(), rows, Slice()});
  // take_along_dim pairs modulus i with its own column cols[i], giving [D, L, 1] rather than every
  // row-column combination.
  g = at::take_along_dim(g, cols.view({1, L, 1}), -1);
  g = g.flatten(0, -3);
  std::vector<int64_t> target(r0.begin(), r0.begin() + std::min<size_t>(r0.size(), g.dim() - 2));
  target.resize(g.dim() - 2, 0);
  target.push_back(-1);
  // For a three-axis g_vec, target is [D, -1], so g becomes [D, L] with entry (d, i) = g_vec[d,
  // rows[i], cols[i]].
  g = g.reshape(target);
  // eye [L, 1, L] times [1, D, L] gives [L, D, L], which is zero unless the first and last indices
  // agree. For L = 2 and D = 3, that is two diagonal blocks of three digits each.
  return at::eye(L, at::TensorOptions().dtype(at::kLong)).unsqueeze(1) * g.unsqueeze(0);
}

TensorPair _EncryptionScheme_G_CRT::_init_randomness(const ContextData& context,
                                                     const PtShape& pt_shape,
                                                     const std::optional<StateData>& state) {
  // Without a given state, the context's initial state sets the active moduli.
  const StateData& s = state ? *state : context.init_state;
  const int64_t L = s.mod_state.active_len_q_list;
  const int64_t gadget_length = context.pt_g_params.g_exp;
  if (gadget_length <= 0) throw std::invalid_argument("the context's gadget length must be positive");
  // Before sampling, whose size follows the gadget length: a wild length
  // would otherwise cost gigabytes and seconds before _enc refuses it.
  check_gadget_length(gadget_matrix(context, s.mod_state).size(1), gadget_length);
  // One mask and one error are sampled for every active modulus and every gadget digit, so no two
  // digits share a mask.
  TensorPair randomness = _sample_randomness(context, s, pt_shape, -4, {L, gadget_length});
  auto to_gadget_layout = [](const at::Tensor& x) { return x.movedim(0, -4).index({0, 0}); };
  return {to_gadget_layout(randomness.first), to_gadget_layout(randomness.second)};
}

at::Tensor _EncryptionScheme_G_CRT::_enc(const ContextData& context, const StateData& state,
                                         at::Tensor material, const at::Tensor& transformed_key,
                                         const at::Tensor& a, const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;
  // Three length-1 axes are inserted before the key's last axis so that it broadcasts against the
  // gadget axes a carries there.
  at::Tensor key = transformed_key.unsqueeze(-2).unsqueeze(-2).unsqueeze(-2);
  at::Tensor p = mod_mul(a, key, q, false);
  at::Tensor gadget = gadget_matrix(context, state.mod_state);
  // The check is repeated here against a's digit axis (second from last), because _enc takes a as
  // given.
  check_gadget_length(gadget.size(1), a.size(-2));
  at::Tensor spread = material.movedim(0, 1).unsqueeze(-2).unsqueeze(-2);
  at::Tensor h = mod_mul(gadget, spread, q, false);
  // Per modulus, the result is gadget·material + e + a·key, reduced mod q after each step.
  h = mod_add(h, e, q, true);
  return mod_add(h, p, q, true);
}

at::Tensor _EncryptionScheme_G_CRT::encode(const ContextData&, at::Tensor, const Scales&) {
  not_implemented();
}

TensorPair _EncryptionScheme_G_CRT::_dec(const ContextData&, const at::Tensor&, const Ciphertext&) {
  not_implemented();
}

at::Tensor _EncryptionScheme_G_CRT::decode(const ContextData&, at::Tensor, const Scales&) {
  not_implemented();
}

std::unique_ptr<Ciphertext> _EncryptionScheme_G_CRT::slice_moduli(const Ciphertext& ciphertext,
                                                                  const Slice& moduli) {
  auto sliced = slice_last_axis(ciphertext, moduli);
  // slice_last_axis cuts the moduli on the last axis of a and b. This index then cuts the same
  // range on the fourth-from-last axis too, where the gadget layout keeps its moduli.
  return sliced->index({Ellipsis, moduli, Slice(), Slice(), Slice()});
}

TensorPair _CKKS_G_CRT::_init_randomness(const ContextData& context, const PtShape& pt_shape,
                                         const std::optional<StateData>& state) {
  return _EncryptionScheme_G_CRT::_init_randomness(context, pt_shape, state);
}

at::Tensor _CKKS_G_CRT::_enc(const ContextData& context, const StateData& state, at::Tensor material,
                             const at::Tensor& transformed_key, const at::Tensor& a,
                             const at::Tensor& e) {
  // _CKKS also declares _enc, so this override settles the choice on the gadget version.
  return _EncryptionScheme_G_CRT::_enc(context, state, std::move(material), transformed_key, a, e);
}

TensorPair _RBGV_G_CRT::_init_randomness(const ContextData& context, const PtShape& pt_shape,
                                         const std::optional<StateData>& state) {
  return _EncryptionScheme_G_CRT::_init_randomness(context, pt_shape, state);
}

at::Tensor _RBGV_G_CRT::_enc(const ContextData& context, const StateData& state, at::Tensor material,
                             const at::Tensor& transformed_key, const at::Tensor& a,
                             const at::Tensor& e) {
  // The error is multiplied by t under each active modulus, which makes the noise a multiple of t.
  // With t = 65537, an error of 2 enters as 131074.
  const at::Tensor scaled_error =
      mod_mul(e, plaintext_modulus(context), state.mod_state.active_q_list, false);
  return _EncryptionScheme_G_CRT::_enc(context, state, std::move(material), transformed_key, a,
                                       scaled_error);
}

}  // namespace encryption_schemes
