#include "homomorphic_operations/clear_arithmetic.h"

#include <stdexcept>
#include <vector>

#include "encryption_schemes/plaintext_modulus.h"
#include "tensor_engine/mod_kernels.h"
#include "tensor_engine/src/axis_modsum/axis_modsum.h"

namespace homomorphic_operations {

using encryption_schemes::center_mod_t;
using encryption_schemes::plaintext_modulus;
using encryption_schemes::reduce_mod_t;
namespace {

// A fresh int64 tensor of v reduced into [0, t). Integer and bool inputs are
// widened; floating values have no exact residue, so they are refused.
at::Tensor residues(const context_utils::ContextData& context, const at::Tensor& v) {
  if (!at::isIntegralType(v.scalar_type(), /*includeBool=*/true)) {
    throw std::invalid_argument("RBGV clear arithmetic needs integer tensors");
  }
  return reduce_mod_t(context, v.to(at::kLong, /*non_blocking=*/false, /*copy=*/true));
}

}  // namespace

at::Tensor clear_add(const context_utils::ContextData& context, const at::Tensor& x,
                     const at::Tensor& c) {
  if (context.is_ckks) return at::add(x, c).to(at::kDouble);
  const at::Tensor t = plaintext_modulus(context);
  const at::Tensor sum = tensor_engine::mod_add(residues(context, x), residues(context, c), t, true);
  return center_mod_t(context, sum);
}

at::Tensor clear_mul(const context_utils::ContextData& context, const at::Tensor& x,
                     const at::Tensor& c) {
  if (context.is_ckks) return at::mul(x, c).to(at::kDouble);
  const at::Tensor t = plaintext_modulus(context);
  const at::Tensor product = tensor_engine::mod_mul(residues(context, x), residues(context, c), t, true);
  return center_mod_t(context, product);
}

at::Tensor clear_mat_mul(const context_utils::ContextData& context, const at::Tensor& x,
                         const at::Tensor& w, int64_t axis) {
  const int64_t out = w.size(0);
  axis = c10::maybe_wrap_dim(axis, x.dim());
  const at::IntArrayRef sizes = x.sizes();
  const int64_t d = x.size(axis);
  int64_t lead = 1;
  int64_t rest = 1;
  for (int64_t i = 0; i < axis; ++i) lead *= sizes[i];
  for (int64_t i = axis + 1; i < x.dim(); ++i) rest *= sizes[i];

  std::vector<int64_t> result_shape{out};
  for (int64_t i = 0; i < x.dim(); ++i) {
    if (i != axis) result_shape.push_back(sizes[i]);
  }

  const at::Tensor x3 = x.reshape({lead, d, rest});   // [lead, d, rest]
  const at::Tensor w4 = w.unsqueeze(-1).unsqueeze(-3);  // [out, 1, in, 1]
  if (context.is_ckks) {
    return at::mul(x3, w4).to(at::kDouble).sum(-2).reshape(result_shape);
  }
  const at::Tensor t = plaintext_modulus(context);
  // [out, lead, d, rest, 1]; the modular sum keeps the contracted axis with
  // length 1, which the final reshape drops.
  at::Tensor y = tensor_engine::mod_mul(residues(context, x3), residues(context, w4), t, true).unsqueeze(-1);
  if (d >= 2) y = tensor_engine::axis_modsum(y, t, -3);
  return center_mod_t(context, y).reshape(result_shape);
}

}  // namespace homomorphic_operations
