/*
 * CKKS encoding and decryption over the shared ciphertext types. encode multiplies real or complex
 * values by each scale and maps them to rounded integer coefficients through a twisted inverse
 * FFT, and decode reverses this with a real FFT. Encryption runs the base encrypt and attaches the
 * scales that were used. Decryption reduces b - a*s to centred doubles across the moduli and then
 * decodes them with the ciphertext's own scales.
 */
#include "encryption_schemes/ckks_scheme.h"

#include <c10/util/complex.h>

#include <cmath>

#include "encryption_schemes/ciphertext_kernels.h"
#include "tensor_engine/crt_reconstruct.h"
#include "tensor_engine/ntt.h"

namespace encryption_schemes {

using namespace tensor_engine;
using at::indexing::Ellipsis;
using at::indexing::Slice;

// A given list is used as it is, even an empty one, which means no scaling; otherwise the
// context's pt_scale becomes the single scale.
std::vector<double> scales_or_default(const ContextData& context, const Scales& scales) {
  if (scales) return *scales;
  return {static_cast<double>(context.pt_scale)};
}

// Slicing the last axis drops or keeps moduli in both a and b; going through index keeps the CKKS
// kind and its pt_scale.
std::unique_ptr<Ciphertext> slice_last_axis(const Ciphertext& ciphertext, const Slice& moduli) {
  return ciphertext.index({Ellipsis, moduli});
}

at::Tensor _CKKS::_enc(const ContextData& context, const StateData& state, at::Tensor plaintext,
                       const at::Tensor& transformed_key, const at::Tensor& a, const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;
  // The transform reduces its input exactly: the column needs no residues of
  // its own per modulus.
  const at::Tensor m = ntt_forward(plaintext.to(at::kLong).unsqueeze(-1), context.crt_params, state.crt_state, -2);
  // e + m reduced first: p + e + m with one correction would leave up to 3q,
  // which overflows 64 bits for moduli near 2^62.
  return encryption_sum(a, transformed_key, m, e, q, c10::nullopt);
}

at::Tensor _CKKS::encode(const ContextData& context, at::Tensor x, const Scales& scales) {
  // Integer inputs would otherwise be promoted to single precision.
  if (!at::isFloatingType(x.scalar_type()) && !at::isComplexType(x.scalar_type())) {
    x = x.to(at::kDouble);
  }
  // The scales are applied one after another: {2^20, 2^20} scale the values by 2^40 in total.
  for (double s : scales_or_default(context, scales)) x = x * s;
  // For k input values there are n = 2k coefficients: the values followed by their mirror image,
  // run through an inverse FFT of length n and twisted by exp(i*pi*j/n); for k = 4, n = 8 and the
  // angles are pi*j/8 for j = 0..7.
  const int64_t n = 2 * x.size(-1);
  at::Tensor v = at::cat({x, x.flip(-1)}, -1).to(at::kComplexDouble);
  at::Tensor spectrum = at::fft_ifft(v, n, -1).contiguous();
  const c10::complex<double> step(0.0, M_PI / static_cast<double>(n));
  at::Tensor twist = at::exp(at::arange(n, at::TensorOptions().dtype(at::kLong)).to(at::kComplexDouble) * step);
  return at::real(spectrum * twist).round().to(at::kLong);
}

at::Tensor _CKKS::decode(const ContextData& context, at::Tensor y, const Scales& scales) {
  // Dividing by the same scales in the same order undoes encode's scaling.
  for (double s : scales_or_default(context, scales)) y = y / s;
  y = y.to(at::kDouble);
  const int64_t n = y.size(-1);
  at::Tensor spectrum = at::fft_rfft(y, 2 * n, -1).contiguous();
  // A real FFT of length 2n gives n + 1 bins, and the odd ones below n are kept: for n = 8 those
  // are bins 1, 3, 5 and 7, which gives back the four values that encode started from.
  at::Tensor odd = spectrum.slice(-1, 1, n, 2);
  return at::real(odd).contiguous();
}

TensorPair _CKKS::_dec(const ContextData& context, const at::Tensor& secret_key,
                       const Ciphertext& ciphertext) {
  at::Tensor y = decrypt_to_coefficients(context, secret_key, ciphertext);
  at::Tensor values = crt_centered_to_double(ciphertext.state->mod_state, y);
  // Only the second element carries values; the first is an empty int64 tensor, and decrypt reads
  // only the second element.
  return {at::empty({0}, at::TensorOptions().dtype(at::kLong)), values};
}

at::Tensor _CKKS::decrypt(const ContextData& context, const at::Tensor& secret_key,
                          const Ciphertext& ciphertext, bool to_external) {
  // Throws std::bad_cast unless the ciphertext is a CKKS_Ciphertext, whose pt_scale decoding
  // needs.
  const auto& ckks = dynamic_cast<const CKKS_Ciphertext&>(ciphertext);
  TensorPair decrypted = _dec(context, secret_key, ckks);
  // Decodes with the ciphertext's recorded scales, not the context default.
  at::Tensor values = decode(context, decrypted.second, ckks.pt_scale);
  return to_external ? to_external_layout(values, ckks.pt_shape) : values;
}

std::unique_ptr<Ciphertext> _CKKS::slice_moduli(const Ciphertext& ciphertext, const Slice& moduli) {
  return slice_last_axis(ciphertext, moduli);
}

CKKS_Ciphertext _CKKS::encrypt_ckks(const ContextData& context, const at::Tensor& transformed_key,
                                    at::Tensor plaintext, const PtShape& pt_shape,
                                    const std::optional<StateData>& state, const Scales& scales) {
  Ciphertext base = encrypt(context, transformed_key, std::move(plaintext), pt_shape, state, false);
  // Records the context's pt_scale when no scales are given, which is what encode applies for the
  // same argument.
  return CKKS_Ciphertext(std::move(base), scales_or_default(context, scales));
}

}  // namespace encryption_schemes
