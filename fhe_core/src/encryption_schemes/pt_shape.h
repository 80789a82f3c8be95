#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "serialization/pt_shape.pb.h"

namespace encryption_schemes {

// How a plaintext tensor of any shape is laid out over ring slots.
struct PtShape {
  int32_t internal_n = 0;
  std::vector<int64_t> external_shape;
  std::vector<int64_t> internal_shape;      // [pre, c, post, internal_n]
  std::vector<int64_t> intermediate_shape;  // [pre, c, internal_n, post]
  int32_t n_axis_external = 0;

  void to_message(tesvora_proto::PtShape& message) const;
  static PtShape from_message(const tesvora_proto::PtShape& message);
};

// Chooses the packing axis (the first one that wastes the fewest slots) unless
// one is given, and derives the internal shapes.
PtShape build_pt_shape(int64_t n_slots, const std::vector<int64_t>& external_shape,
                       std::optional<int32_t> axis);

// [external] -> [pre, c, post, internal_n], zero-padding the packing axis.
at::Tensor to_internal_layout(const at::Tensor& x, const PtShape& shape);

// [pre, c, post, internal_n] -> [external], dropping the padding.
at::Tensor to_external_layout(const at::Tensor& y, const PtShape& shape);

}  // namespace encryption_schemes
