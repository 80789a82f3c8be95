#include "tensor_engine/slot_permutations.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tensor_engine {
namespace {

// Row count up to which 2^b still fits the 32-bit count of compositions.
constexpr int64_t kMaxPowerRows = 30;

// An index outside the slot axis would otherwise surface as the gather's own
// error, which does not say which table was wrong.
void check_slot_indices(const at::Tensor& x, const at::Tensor& perms) {
  if (x.dim() < 2) throw std::invalid_argument("slot permutations need a tensor with slots on axis -2");
  const int64_t slots = x.size(-2);
  if (perms.numel() == 0) return;
  const int64_t lowest = perms.min().item<int64_t>();
  const int64_t highest = perms.max().item<int64_t>();
  if (lowest < 0 || highest >= slots) {
    throw std::invalid_argument("slot permutation entries must lie in [0, " + std::to_string(slots) +
                                "), found " + std::to_string(lowest < 0 ? lowest : highest));
  }
}

}  // namespace

at::Tensor apply_slot_permutations(const at::Tensor& x, const at::Tensor& perms) {
  const at::Tensor lifted = x.unsqueeze(0);
  const int64_t dims = lifted.dim();
  const int64_t slot_axis = dims - 2;
  check_slot_indices(x, perms);
  std::vector<int64_t> index_shape(dims, 1);
  index_shape[0] = perms.size(0);
  index_shape[slot_axis] = perms.size(1);
  return at::take_along_dim(lifted, perms.reshape(index_shape), slot_axis);
}

at::Tensor permutation_powers(const at::Tensor& x, const at::Tensor& perms) {
  const int64_t rows = perms.size(0);
  if (rows > kMaxPowerRows) {
    throw std::invalid_argument("permutation_powers takes at most " + std::to_string(kMaxPowerRows) +
                                " permutation rows, got " + std::to_string(rows));
  }
  check_slot_indices(x, perms);
  const int32_t count = int32_t{1} << rows;
  std::vector<int64_t> shape{count};
  shape.insert(shape.end(), x.sizes().begin(), x.sizes().end());
  at::Tensor out = at::empty(shape, at::kLong);
  out[0].copy_(x);
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t done = int64_t{1} << i;
    // One table row gives a leading axis of size 1 over the existing entries.
    const at::Tensor next = apply_slot_permutations(out.narrow(0, 0, done), perms[i].unsqueeze(0));
    out.narrow(0, done, done).copy_(next[0]);
  }
  return out;
}

}  // namespace tensor_engine
