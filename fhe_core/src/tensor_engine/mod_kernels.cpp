/*
 * Elementwise modular kernels over int64 CPU tensors. Each public kernel takes the broadcast shape
 * of its operands, chooses the result tensor through prepare_output and builds a TensorIterator
 * with the output as operand 0 and the inputs after it. It then runs an element rule from
 * mod_arithmetic through for_each_element. That helper checks that every operand is int64 and
 * walks the iterator's two-dimensional chunks, using an indexed loop when all inner strides are
 * one element and a byte-stride loop otherwise.
 */
#include "tensor_engine/mod_kernels.h"

#include <ATen/TensorIterator.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "tensor_engine/mod_arithmetic.h"

namespace tensor_engine {
namespace {

// Grain handed to TensorIterator::for_each, which uses it to decide whether to split the elements
// across threads.
constexpr int64_t kGrainSize = 32768;

template <size_t... I>
bool all_contiguous(const int64_t* strides, std::index_sequence<I...>) {
  // Strides are in bytes, so 8 means adjacent int64 values; a broadcast operand has stride 0 and
  // takes the strided route.
  return ((strides[I] == static_cast<int64_t>(sizeof(int64_t))) && ...);
}

template <size_t NIn, typename Op, size_t... I>
inline void run_contiguous(const std::array<char*, NIn + 1>& ptrs, int64_t size, const Op& op,
                           std::index_sequence<I...>) {
  int64_t* out = reinterpret_cast<int64_t*>(ptrs[0]);
  // One pointer per input, taken from ptrs[1..NIn]; ptrs[0] is the output.
  const std::array<const int64_t*, NIn> in = {reinterpret_cast<const int64_t*>(ptrs[I + 1])...};
  for (int64_t i = 0; i < size; ++i) {
    // Inputs reach op in operand order; for mod_add that is a, b, then q.
    out[i] = op(in[I][i]...);
  }
}

template <size_t NIn, typename Op, size_t... I>
inline void run_strided(const std::array<char*, NIn + 1>& ptrs, const int64_t* strides,
                        int64_t size, const Op& op, std::index_sequence<I...>) {
  for (int64_t i = 0; i < size; ++i) {
    *reinterpret_cast<int64_t*>(ptrs[0] + i * strides[0]) =
        op(*reinterpret_cast<const int64_t*>(ptrs[I + 1] + i * strides[I + 1])...);
  }
}

// Runs `op` over every element of an iterator whose operand 0 is the output and
// whose NIn inputs follow it; all operands must be int64.
template <size_t NIn, typename Op>
void for_each_element(at::TensorIteratorBase& iter, Op op) {
  constexpr size_t kOperands = NIn + 1;
  for (size_t arg = 0; arg < kOperands; ++arg) {
    TORCH_CHECK(iter.dtype(arg) == at::kLong, "modular kernels take int64 tensors, got ",
                iter.dtype(arg));
  }
  iter.for_each(
      [&op](char** data, const int64_t* strides, int64_t size0, int64_t size1) {
        std::array<char*, kOperands> ptrs;
        std::copy(data, data + kOperands, ptrs.begin());
        // The first kOperands entries are the inner strides and the next kOperands are the outer
        // strides.
        const int64_t* outer_strides = strides + kOperands;
        // The inner strides are the same for every outer row, so the test runs once per chunk.
        const bool contiguous = all_contiguous(strides, std::make_index_sequence<kOperands>());
        for (int64_t outer = 0; outer < size1; ++outer) {
          if (contiguous) {
            run_contiguous<NIn>(ptrs, size0, op, std::make_index_sequence<NIn>());
          } else {
            run_strided<NIn>(ptrs, strides, size0, op, std::make_index_sequence<NIn>());
          }
          for (size_t arg = 0; arg < kOperands; ++arg) {
            // Moves each operand to its next outer row; only the local copy of the pointers
            // changes.
            ptrs[arg] += outer_strides[arg];
          }
        }
      },
      kGrainSize);
}

}  // namespace

std::vector<int64_t> broadcast_shape(const std::vector<at::IntArrayRef>& shapes) {
  size_t ndim = 0;
  for (const auto& shape : shapes) {
    ndim = std::max(ndim, shape.size());
  }
  std::vector<int64_t> result(ndim, 1);
  for (const auto& shape : shapes) {
    // Shapes are right-aligned. With [3, 1] and [4], ndim is 2 and [4] gets offset 1, giving [3,
    // 4]. Sizes are not checked here; the iterator built afterwards rejects shapes that do not
    // broadcast.
    const size_t offset = ndim - shape.size();
    for (size_t d = 0; d < shape.size(); ++d) {
      result[offset + d] = std::max(result[offset + d], shape[d]);
    }
  }
  return result;
}

at::Tensor prepare_output(const at::Tensor& first, bool in_place, at::IntArrayRef shape,
                          const c10::optional<at::Tensor>& out) {
  if (out.has_value()) {
    return *out;
  }
  // The first input is reused only when it already has the broadcast shape, so a broadcast input
  // is never written through.
  if (in_place && first.sizes() == shape) {
    return first;
  }
  // The new tensor is left uninitialised because the kernel writes every element.
  return at::empty(shape, at::TensorOptions().dtype(at::kLong).device(at::kCPU));
}

at::Tensor mod_add(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q, bool in_place) {
  const std::vector<int64_t> shape = broadcast_shape({a.sizes(), b.sizes(), q.sizes()});
  at::Tensor output = prepare_output(a, in_place, shape, c10::nullopt);
  auto iter =
      at::TensorIteratorConfig().add_output(output).add_input(a).add_input(b).add_input(q).build();
  for_each_element<3>(iter, [](int64_t x, int64_t y, int64_t m) { return add_mod(x, y, m); });
  // Copies back any output that the iterator had to write through a temporary.
  iter.cast_outputs();
  return output;
}

at::Tensor mod_mul(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q, bool in_place,
                   const c10::optional<at::Tensor>& out) {
  const std::vector<int64_t> shape = broadcast_shape({a.sizes(), b.sizes(), q.sizes()});
  at::Tensor output = prepare_output(a, in_place, shape, out);
  auto iter =
      at::TensorIteratorConfig().add_output(output).add_input(a).add_input(b).add_input(q).build();
  // A zero modulus throws domain_error, and a negative product gives a remainder with the
  // product's sign.
  for_each_element<3>(iter, [](int64_t x, int64_t y, int64_t m) { return mul_mod(x, y, m); });
  iter.cast_outputs();
  return output;
}

at::Tensor mod_nonneg(const at::Tensor& x, const at::Tensor& q, bool in_place,
                      const c10::optional<at::Tensor>& out) {
  const std::vector<int64_t> shape = broadcast_shape({x.sizes(), q.sizes()});
  at::Tensor output = prepare_output(x, in_place, shape, out);
  auto iter = at::TensorIteratorConfig().add_output(output).add_input(x).add_input(q).build();
  // Adds q once, so -3 with m = 7 becomes 4.
  for_each_element<2>(iter, [](int64_t v, int64_t m) { return v < 0 ? v + m : v; });
  iter.cast_outputs();
  return output;
}

}  // namespace tensor_engine
