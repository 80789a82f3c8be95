#pragma once

#include "encryption_schemes/abstract_encryption_scheme.h"

namespace encryption_schemes {

// Approximate arithmetic on real values: scaled slots through a complex FFT.
class _CKKS : public AbstractCiphertextInitializer {
 public:
  at::Tensor _enc(const ContextData& context, const StateData& state, at::Tensor plaintext,
                  const at::Tensor& transformed_key, const at::Tensor& a,
                  const at::Tensor& e) override;
  at::Tensor encode(const ContextData& context, at::Tensor values, const Scales& scales) override;
  TensorPair _dec(const ContextData& context, const at::Tensor& secret_key,
                  const Ciphertext& ciphertext) override;
  at::Tensor decode(const ContextData& context, at::Tensor values, const Scales& scales) override;
  at::Tensor decrypt(const ContextData& context, const at::Tensor& secret_key,
                     const Ciphertext& ciphertext, bool to_external_layout) override;
  std::unique_ptr<Ciphertext> slice_moduli(const Ciphertext& ciphertext,
                                           const at::indexing::Slice& moduli) override;

  CKKS_Ciphertext encrypt_ckks(const ContextData& context, const at::Tensor& transformed_key,
                               at::Tensor plaintext, const PtShape& pt_shape,
                               const std::optional<StateData>& state, const Scales& scales);
};

// The scale list in force: the given one, else the context's default scale.
std::vector<double> scales_or_default(const ContextData& context, const Scales& scales);

// Keeps only the selected moduli (the last axis) of a and b.
std::unique_ptr<Ciphertext> slice_last_axis(const Ciphertext& ciphertext,
                                            const at::indexing::Slice& moduli);

}  // namespace encryption_schemes
