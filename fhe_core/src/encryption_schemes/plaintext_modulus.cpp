#include "encryption_schemes/plaintext_modulus.h"

#include <stdexcept>

#include "tensor_engine/cpu_features.h"

namespace encryption_schemes {

at::Tensor plaintext_modulus(const context_utils::ContextData& context) {
  const at::Tensor& t = context.pt_mod_state.active_q_list;
  constexpr int64_t kBound = int64_t{1} << 62;
  if (!t.defined() || t.scalar_type() != at::kLong || t.numel() != 1) {
    throw std::invalid_argument("Plaintext modulus must be a single int64 value");
  }
  const int64_t value = t.item<int64_t>();
  if (value <= 0 || value >= kBound) {
    throw std::invalid_argument("Plaintext modulus must be positive and below 2^62");
  }
  return t.reshape({});
}

at::Tensor reduce_mod_t(const context_utils::ContextData& context, at::Tensor x) {
  return x.remainder_(plaintext_modulus(context));
}

namespace {

// Above half, v - modulus cannot overflow.
FHE_VECTOR_CLONES void centre_residues(const int64_t* __restrict in, int64_t* __restrict out, int64_t count,
                                       int64_t modulus) {
  const int64_t half = modulus / 2;
  for (int64_t i = 0; i < count; ++i) out[i] = in[i] > half ? in[i] - modulus : in[i];
}

}  // namespace

at::Tensor center_mod_t(const context_utils::ContextData& context, const at::Tensor& y) {
  const at::Tensor t = plaintext_modulus(context);
  // For an integer y, y > t/2 exactly when y > floor(t/2); no doubling, so no
  // overflow for any t.
  if (y.scalar_type() != at::kLong || !y.is_contiguous()) {
    const at::Tensor half = at::div(t, 2, "floor");
    return y - t * at::gt(y, half);
  }
  // The usual int64 residues in one loop.
  at::Tensor out = at::empty(y.sizes(), at::kLong);
  centre_residues(y.data_ptr<int64_t>(), out.data_ptr<int64_t>(), y.numel(), t.item<int64_t>());
  return out;
}

}  // namespace encryption_schemes
