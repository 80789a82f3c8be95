#include "homomorphic_operations/clear_standard_ops.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace homomorphic_operations {
namespace {

std::vector<int64_t> first_two(const google::protobuf::RepeatedField<int32_t>& values,
                               const char* name) {
  if (values.size() < 2) {
    throw std::invalid_argument(std::string("Unfold needs two entries in ") + name);
  }
  return {values[0], values[1]};
}

}  // namespace

at::Tensor clear_unfold(const at::Tensor& x, const tesvora_proto::UnfoldApplyClearParams& params) {
  const std::vector<int64_t> kernel = first_two(params.kernel_size(), "kernel_size");
  const std::vector<int64_t> padding = first_two(params.padding(), "padding");
  const std::vector<int64_t> stride = first_two(params.stride(), "stride");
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
