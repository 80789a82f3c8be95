#include "homomorphic_operations/clear_arithmetic.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "encryption_schemes/plaintext_modulus.h"
#include "serialization/message_limits.h"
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

// A small constant can broadcast a small tensor into a huge one.
void require_broadcast_fits(const at::Tensor& x, const at::Tensor& c, const char* op) {
  const std::vector<int64_t> shape = at::infer_size(x.sizes(), c.sizes());
  serialization::require_fits_message(serialization::dense_bytes(shape, sizeof(int64_t)),
                                      std::string("the ") + op + " result");
}

// Output rows per slice of the broadcast product, which holds d times the
// result's elements: bounded so that a large matrix does not need gigabytes
// of scratch memory. Every slice runs the same elementwise product and sum.
constexpr uint64_t kMatMulScratchBytes = uint64_t{64} << 20;

}  // namespace

at::Tensor clear_add(const context_utils::ContextData& context, const at::Tensor& x, const at::Tensor& c) {
  require_broadcast_fits(x, c, "ConstAdd");
  if (context.is_ckks) return at::add(x, c).to(at::kDouble);
  const at::Tensor t = plaintext_modulus(context);
  const at::Tensor sum = tensor_engine::mod_add(residues(context, x), residues(context, c), t, true);
  return center_mod_t(context, sum);
}

at::Tensor clear_mul(const context_utils::ContextData& context, const at::Tensor& x, const at::Tensor& c) {
  require_broadcast_fits(x, c, "ConstMul");
  if (context.is_ckks) return at::mul(x, c).to(at::kDouble);
  const at::Tensor t = plaintext_modulus(context);
  const at::Tensor product = tensor_engine::mod_mul(residues(context, x), residues(context, c), t, true);
  return center_mod_t(context, product);
}

at::Tensor clear_mat_mul(const context_utils::ContextData& context, const at::Tensor& x, const at::Tensor& w,
                         int64_t axis) {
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

  serialization::require_fits_message(serialization::dense_bytes(result_shape, sizeof(int64_t)), "the MatMul result");

  const at::Tensor x3 = x.reshape({lead, d, rest});  // [lead, d, rest]
  // One output row of the broadcast product covers the longer of the two
  // contracted axes (they broadcast when one of them is 1).
  const int64_t contracted = std::max<int64_t>(d, w.dim() >= 2 ? w.size(1) : 1);
  const uint64_t row_bytes =
      std::max<uint64_t>(serialization::dense_bytes({lead, contracted, rest}, sizeof(int64_t)), 1);
  const int64_t rows_per_slice = static_cast<int64_t>(std::max<uint64_t>(kMatMulScratchBytes / row_bytes, 1));
  const at::Tensor t = context.is_ckks ? at::Tensor() : plaintext_modulus(context);
  const at::Tensor x_operand = context.is_ckks ? x3 : residues(context, x3);
  std::vector<at::Tensor> slices;
  int64_t first = 0;
  do {
    const at::Tensor w_rows = w.narrow(0, first, std::min(rows_per_slice, out - first));
    const at::Tensor w4 = w_rows.unsqueeze(-1).unsqueeze(-3);  // [rows, 1, in, 1]
    if (context.is_ckks) {
      slices.push_back(at::mul(x_operand, w4).to(at::kDouble).sum(-2));
    } else {
      // [rows, lead, d, rest, 1]; the modular sum keeps the contracted axis
      // with length 1, which the final reshape drops.
      at::Tensor y = tensor_engine::mod_mul(x_operand, residues(context, w4), t, true).unsqueeze(-1);
      if (d >= 2) y = tensor_engine::axis_modsum(y, t, -3);
      slices.push_back(center_mod_t(context, y));
    }
    first += rows_per_slice;
  } while (first < out);
  return (slices.size() == 1 ? slices[0] : at::cat(slices, 0)).reshape(result_shape);
}

}  // namespace homomorphic_operations
