/*
 * Packs plaintexts of any shape into ring slots. build_pt_shape picks the packing axis and records
 * the external, internal and intermediate shapes. to_internal_layout pads that axis to a whole
 * number of blocks and splits it into c blocks of internal_n slots with the slot axis last.
 * to_external_layout reverses the split and drops the padding. to_message and from_message carry a
 * PtShape through its protobuf form. Both layout functions expect a PtShape built for the tensor's
 * external shape.
 */
#include "encryption_schemes/pt_shape.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace encryption_schemes {
namespace {

int64_t product(const std::vector<int64_t>& sizes, size_t begin, size_t end) {
  int64_t result = 1;
  // An empty range gives 1, so a packing axis at the first or last position has pre or post equal
  // to 1.
  for (size_t i = begin; i < end; ++i) result *= sizes[i];
  return result;
}

void check_axis(int64_t axis, size_t rank) {
  if (axis < 0 || static_cast<size_t>(axis) >= rank) {
    throw std::out_of_range("n_axis_external " + std::to_string(axis) +
                            " is outside the plaintext's " + std::to_string(rank) + " axes");
  }
}

}  // namespace

void PtShape::to_message(tesvora_proto::PtShape& message) const {
  message.set_internal_n(internal_n);
  message.set_n_axis_external(n_axis_external);
  message.clear_external_shape();
  message.clear_internal_shape();
  message.clear_intermediate_shape();
  // Every size is written to the message as int32.
  for (int64_t v : external_shape) message.add_external_shape(static_cast<int32_t>(v));
  for (int64_t v : internal_shape) message.add_internal_shape(static_cast<int32_t>(v));
  for (int64_t v : intermediate_shape) message.add_intermediate_shape(static_cast<int32_t>(v));
}

PtShape PtShape::from_message(const tesvora_proto::PtShape& message) {
  PtShape shape;
  shape.internal_n = message.internal_n();
  shape.n_axis_external = message.n_axis_external();
  shape.external_shape.assign(message.external_shape().begin(), message.external_shape().end());
  shape.internal_shape.assign(message.internal_shape().begin(), message.internal_shape().end());
  shape.intermediate_shape.assign(message.intermediate_shape().begin(),
                                  message.intermediate_shape().end());
  return shape;
}

PtShape build_pt_shape(int64_t n_slots, const std::vector<int64_t>& external_shape,
                       std::optional<int32_t> axis) {
  // An empty context has no ring; the slot count divides below.
  if (n_slots <= 0 || n_slots > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("the ring dimension must give a positive slot count");
  }
  PtShape shape;
  shape.internal_n = static_cast<int32_t>(n_slots);
  // An empty external shape is recorded as one full block of n_slots values.
  shape.external_shape = external_shape.empty() ? std::vector<int64_t>{n_slots} : external_shape;
  const auto& ext = shape.external_shape;
  if (axis) {
    check_axis(*axis, ext.size());
    shape.n_axis_external = *axis;
  } else {
    int64_t best = 0;
    for (size_t i = 0; i < ext.size(); ++i) {
      // waste is the padding the axis needs. With 4096 slots, an axis of 1000 wastes 3096 and one
      // of 8192 wastes 0. Because the test is strict, a tie keeps the earlier axis.
      const int64_t waste = (n_slots - ext[i]) % n_slots;
      if (i == 0 || waste < best) {
        best = waste;
        shape.n_axis_external = static_cast<int32_t>(i);
      }
    }
  }
  const size_t a = static_cast<size_t>(shape.n_axis_external);
  const int32_t e = static_cast<int32_t>(ext[a]);
  const int32_t k = static_cast<int32_t>(n_slots);
  // c is the block count, rounded up: with 4096 slots, 1000 values take 1 block and 5000 values
  // take 2.
  const int64_t c = (static_cast<int64_t>(e) + k - 1) / k;
  const int64_t pre = product(ext, 0, a);
  const int64_t post = product(ext, a + 1, ext.size());
  shape.internal_shape = {pre, c, post, n_slots};
  // to_internal_layout reshapes into intermediate_shape and then swaps its last two axes to reach
  // internal_shape.
  shape.intermediate_shape = {pre, c, n_slots, post};
  return shape;
}

at::Tensor to_internal_layout(const at::Tensor& x, const PtShape& shape) {
  const int64_t k = shape.internal_n;
  const int64_t axis = shape.n_axis_external;
  if (k <= 0) throw std::invalid_argument("PtShape internal_n must be positive");
  check_axis(axis, static_cast<size_t>(x.dim()));
  // C++ % keeps the sign, so a negative pad is shifted into [0, k). For k = 4096 and an axis of
  // 5000, -904 becomes 3192, which fills 2 blocks.
  int64_t pad = (k - x.size(axis)) % k;
  if (pad < 0) pad += k;
  // constant_pad_nd lists (before, after) pairs from the last axis backwards.
  std::vector<int64_t> padding(2 * (x.dim() - axis), 0);
  // Only the last entry is set, which is the "after" pad of the packing axis. The pairs for the
  // axes after it stay zero.
  padding[padding.size() - 1] = pad;
  const at::Tensor padded = pad ? at::constant_pad_nd(x, padding, 0) : x;
  // The reshape succeeds only if the padded axis is exactly c*internal_n long and the axes around
  // it multiply to pre and post.
  return padded.reshape(shape.intermediate_shape).movedim(-2, -1);
}

at::Tensor to_external_layout(const at::Tensor& y, const PtShape& shape) {
  check_axis(shape.n_axis_external, shape.external_shape.size());
  // This moves [pre, c, post, n] back to [pre, c, n, post] and then merges c and n into one axis
  // of c*n.
  at::Tensor z = y.movedim(-1, -2).flatten(-3, -2);
  const int64_t length = z.size(-2);
  // drop is the padding added on the way in. If the length does not exceed the external size, z is
  // left as it is.
  const int32_t drop = static_cast<int32_t>(length - shape.external_shape[shape.n_axis_external]);
  if (drop > 0) z = z.narrow(-2, 0, length - drop);
  return z.reshape(shape.external_shape);
}

}  // namespace encryption_schemes
