/*
 * Declares the RBGV scheme. encode maps integer slot values to coefficients, _enc encrypts them,
 * and _dec and decode return centred integers modulo t.
 */
#pragma once

#include "encryption_schemes/abstract_encryption_scheme.h"

namespace encryption_schemes {

// Exact arithmetic modulo the plaintext modulus t; slots through the
// plaintext transform.
class _RBGV : public AbstractCiphertextInitializer {
 public:
  at::Tensor _enc(const ContextData& context, const StateData& state, at::Tensor plaintext,
                  const at::Tensor& transformed_key, const at::Tensor& a,
                  const at::Tensor& e) override;
  // The scales parameter exists for the shared interface, and the values are reduced mod t
  // instead.
  at::Tensor encode(const ContextData& context, at::Tensor values, const Scales& scales) override;
  TensorPair _dec(const ContextData& context, const at::Tensor& secret_key,
                  const Ciphertext& ciphertext) override;
  at::Tensor decode(const ContextData& context, at::Tensor values, const Scales& scales) override;
  // Only the moduli axis of a and b is cut.
  std::unique_ptr<Ciphertext> slice_moduli(const Ciphertext& ciphertext,
                                           const at::indexing::Slice& moduli) override;
};

}  // namespace encryption_schemes
