/*
 * Thin wrappers over the tensor library's unfold, reshape, softmax, ReLU and clamp, each reading
 * its arguments from the operation's parameter message. Only Unfold is checked first: its
 * two-entry arguments are extracted, and the output size is estimated so that an oversized column
 * matrix is refused before it is allocated.
 */
#include "homomorphic_operations/clear_standard_ops.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "serialization/message_limits.h"

namespace homomorphic_operations {
namespace {

// Takes entries 0 and 1, widened from int32 to int64; any further entries are ignored.
std::vector<int64_t> first_two(const google::protobuf::RepeatedField<int32_t>& values, const char* name) {
  if (values.size() < 2) {
    throw std::invalid_argument(std::string("Unfold needs two entries in ") + name);
  }
  return {values[0], values[1]};
}

// Wide padding turns a small image into a huge column matrix. The output's
// size is worked out as the tensor library does, for arguments it accepts;
// the others are left to its own errors.
void require_unfold_fits(const at::Tensor& x, const std::vector<int64_t>& kernel, const std::vector<int64_t>& padding,
                         const std::vector<int64_t>& stride) {
  if (x.dim() != 3 && x.dim() != 4) return;
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end() - 2);  // [N,] C
  // Appends kH, Lh, kW and Lw, whose product with [N,] C equals the im2col output's element count.
  // For example, x [1,3,4,4] with kernel 2, padding 0 and stride 1 gives span 2 and L 3, so the
  // shape is [1,3,2,3,2,3] with 324 elements.
  for (int i = 0; i < 2; ++i) {
    if (kernel[i] <= 0 || stride[i] <= 0 || padding[i] < 0) return;
    // Dilation is fixed at 1 in the im2col call, so the kernel's reach is just its size.
    const int64_t span = x.size(x.dim() - 2 + i) + 2 * padding[i] - kernel[i];
    if (span < 0) return;
    shape.push_back(kernel[i]);
    shape.push_back(span / stride[i] + 1);
  }
  serialization::require_fits_message(serialization::dense_bytes(shape, x.element_size()), "the Unfold result");
}

}  // namespace

at::Tensor clear_unfold(const at::Tensor& x, const tesvora_proto::UnfoldApplyClearParams& params) {
  const std::vector<int64_t> kernel = first_two(params.kernel_size(), "kernel_size");
  const std::vector<int64_t> padding = first_two(params.padding(), "padding");
  const std::vector<int64_t> stride = first_two(params.stride(), "stride");
  require_unfold_fits(x, kernel, padding, stride);
  return at::im2col(x, kernel, /*dilation=*/{1, 1}, padding, stride);
}

at::Tensor clear_reshape(const at::Tensor& x, const tesvora_proto::ReshapeApplyClearParams& params) {
  const std::vector<int64_t> dims(params.dims().begin(), params.dims().end());
  return x.reshape(dims);
}

at::Tensor clear_softmax(const at::Tensor& x, const tesvora_proto::SoftmaxApplyClearParams& params) {
  return at::softmax(x, params.dim());
}

at::Tensor clear_relu(const at::Tensor& x) { return at::relu(x); }

at::Tensor clear_clamp(const at::Tensor& x, const tesvora_proto::ClampApplyClearParams& params) {
  return at::clamp(x, at::Scalar(static_cast<double>(params.min_val())),
                   at::Scalar(static_cast<double>(params.max_val())));
}

}  // namespace homomorphic_operations
