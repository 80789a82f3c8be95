#pragma once

#include <ATen/ATen.h>
#include <ATen/TensorIterator.h>

#include <functional>

namespace tensor_engine {

// Sum of x along `axis` modulo q (broadcast, size 1 along the axis); the
// reduced axis stays with size 1. Inputs must be residues in [0, q), q < 2^62.
at::Tensor axis_modsum(const at::Tensor& x, const at::Tensor& q, int64_t axis);

// Calls `callback` once per output element of a reduction iterator with a copy
// of the iterator restricted to the inputs that reduce into that element.
// Unlike the library's own visitor it accepts any number of inputs.
void foreach_reduced_elt(const at::TensorIteratorBase& iter,
                         const std::function<void(at::TensorIteratorBase&)>& callback,
                         bool parallelize);

}  // namespace tensor_engine
