#pragma once

#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/pt_shape.h"

namespace encryption_schemes {

using context_utils::ContextData;
using Scales = std::optional<std::vector<double>>;
using TensorPair = std::pair<at::Tensor, at::Tensor>;

class AbstractEncryptionScheme {
 public:
  virtual ~AbstractEncryptionScheme() = default;

  // Fresh (error, uniform) pair for a ciphertext of the given layout.
  virtual TensorPair _init_randomness(const ContextData& context, const PtShape& pt_shape,
                                      const std::optional<StateData>& state) = 0;
  // b from the plaintext polynomial, the transformed key, a and e.
  virtual at::Tensor _enc(const ContextData& context, const StateData& state, at::Tensor plaintext,
                          const at::Tensor& transformed_key, const at::Tensor& a,
                          const at::Tensor& e) = 0;
  virtual at::Tensor encode(const ContextData& context, at::Tensor values, const Scales& scales) = 0;
  virtual TensorPair _dec(const ContextData& context, const at::Tensor& secret_key,
                          const Ciphertext& ciphertext) = 0;
  virtual at::Tensor decode(const ContextData& context, at::Tensor values, const Scales& scales) = 0;
  virtual at::Tensor decrypt(const ContextData& context, const at::Tensor& secret_key,
                             const Ciphertext& ciphertext, bool to_external_layout);
  virtual std::unique_ptr<Ciphertext> slice_moduli(const Ciphertext& ciphertext,
                                                   const at::indexing::Slice& moduli) = 0;

  Ciphertext encrypt(const ContextData& context, const at::Tensor& transformed_key,
                     at::Tensor plaintext, const PtShape& pt_shape,
                     const std::optional<StateData>& state, bool arrange_first);

  TensorPair _sample_randomness(const ContextData& context, const StateData& state,
                                const PtShape& pt_shape, int64_t axis,
                                const std::vector<int64_t>& extra_axes);
};

// Randomness of ordinary ciphertexts: one (e, a) pair per polynomial.
class AbstractCiphertextInitializer : public AbstractEncryptionScheme {
 public:
  TensorPair _init_randomness(const ContextData& context, const PtShape& pt_shape,
                              const std::optional<StateData>& state) override;
};

// x with a new last axis holding its floored residue modulo each modulus.
at::Tensor to_residues(const at::Tensor& x, const at::Tensor& moduli);

// Throws unless the state lists exactly `limbs` moduli.
void check_modulus_count(const context_utils::ModStateData& mod_state, int64_t limbs);

// Both secret-key computations of decryption: (b - a*s) in coefficient form,
// [..., n, L], under the ciphertext's state.
at::Tensor decrypt_to_coefficients(const ContextData& context, const at::Tensor& secret_key,
                                   const Ciphertext& ciphertext);

}  // namespace encryption_schemes
