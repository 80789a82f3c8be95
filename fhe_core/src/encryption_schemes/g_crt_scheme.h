#pragma once

#include "encryption_schemes/abstract_encryption_scheme.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/rbgv_scheme.h"

namespace encryption_schemes {

// Gadget/CRT encryption of key material: one (e, a) pair per gadget
// position, and the material multiplied by the gadget matrix. It has no
// encoder of its own.
class _EncryptionScheme_G_CRT : public AbstractEncryptionScheme {
 public:
  TensorPair _init_randomness(const ContextData& context, const PtShape& pt_shape,
                              const std::optional<StateData>& state) override;
  at::Tensor _enc(const ContextData& context, const StateData& state, at::Tensor material,
                  const at::Tensor& transformed_key, const at::Tensor& a,
                  const at::Tensor& e) override;
  at::Tensor encode(const ContextData& context, at::Tensor values, const Scales& scales) override;
  TensorPair _dec(const ContextData& context, const at::Tensor& secret_key,
                  const Ciphertext& ciphertext) override;
  at::Tensor decode(const ContextData& context, at::Tensor values, const Scales& scales) override;
  std::unique_ptr<Ciphertext> slice_moduli(const Ciphertext& ciphertext,
                                           const at::indexing::Slice& moduli) override;
};

class _CKKS_G_CRT : public _EncryptionScheme_G_CRT, public _CKKS {
 public:
  TensorPair _init_randomness(const ContextData& context, const PtShape& pt_shape,
                              const std::optional<StateData>& state) override;
  at::Tensor _enc(const ContextData& context, const StateData& state, at::Tensor material,
                  const at::Tensor& transformed_key, const at::Tensor& a,
                  const at::Tensor& e) override;
};

class _RBGV_G_CRT : public _EncryptionScheme_G_CRT, public _RBGV {
 public:
  TensorPair _init_randomness(const ContextData& context, const PtShape& pt_shape,
                              const std::optional<StateData>& state) override;
  // The error is scaled by t before the gadget encryption.
  at::Tensor _enc(const ContextData& context, const StateData& state, at::Tensor material,
                  const at::Tensor& transformed_key, const at::Tensor& a,
                  const at::Tensor& e) override;
};

// The gadget matrix [L, D, L] of a state: g_vec restricted to its active
// rows and columns, on the diagonal of the moduli axes.
at::Tensor gadget_matrix(const ContextData& context, const context_utils::ModStateData& mod_state);

}  // namespace encryption_schemes
