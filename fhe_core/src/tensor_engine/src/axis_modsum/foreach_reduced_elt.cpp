/*
 * Visits every output element of a reduction iterator with a sub-iterator that covers only that
 * element's inputs. An empty output is skipped, and a single element gets the whole iterator.
 * Otherwise a DimCounter walks the non-reduced dimensions and selects each position in turn. When
 * the work is large and parallelism is allowed, find_split_dim picks a dimension, and the function
 * recurses once, serially, on a copy narrowed along it.
 */
#include <ATen/Parallel.h>
#include <ATen/TensorIterator.h>

#include <vector>

#include "tensor_engine/src/axis_modsum/axis_modsum.h"

namespace tensor_engine {
namespace {

// Odometer over a shape: the first value moves fastest.
class DimCounter {
 public:
  explicit DimCounter(at::IntArrayRef shape) : shape_(shape), values_(shape.size(), 0) {
    for (const int64_t size : shape) {
      numel_ *= size;
    }
  }

  // numel_ starts at 1, so a counter over no dimensions yields one visit, while any size of 0
  // yields none.
  bool is_done() const { return offset_ >= numel_; }
  at::IntArrayRef values() const { return values_; }

  // Carries like an odometer: for shape {2, 3}, values {1, 0} become {0, 1}.
  void increment() {
    ++offset_;
    int64_t carry = 1;
    for (size_t i = 0; i < values_.size() && carry != 0; ++i) {
      const int64_t size = shape_[i];
      values_[i] += carry;
      carry = 0;
      if (values_[i] >= size) {
        values_[i] -= size;
        carry = 1;
      }
      TORCH_INTERNAL_ASSERT(values_[i] < size);
    }
  }

 private:
  at::IntArrayRef shape_;
  std::vector<int64_t> values_;
  int64_t numel_ = 1;
  int64_t offset_ = 0;
};

// Largest non-reduced dimension, preferring the outermost one that already
// gives every thread a share.
int find_split_dim(const at::TensorIteratorBase& iter) {
  const int num_threads = at::get_num_threads();
  const at::IntArrayRef shape = iter.shape();
  int best_dim = iter.ndim() - 1;
  // The scan runs from the innermost dimension outward and stops at the first reduced one. With 8
  // threads and trailing sizes 4 and 3, neither reaches 8, so the dimension of size 4 is kept.
  for (int dim = best_dim; dim >= 0 && !iter.is_dim_reduced(dim); --dim) {
    if (shape[dim] >= num_threads) {
      return dim;
    }
    if (shape[dim] > shape[best_dim]) {
      best_dim = dim;
    }
  }
  TORCH_INTERNAL_ASSERT(!iter.is_dim_reduced(best_dim));
  return best_dim;
}

void visit_serially(const at::TensorIteratorBase& iter,
                    const std::function<void(at::TensorIteratorBase&)>& callback) {
  const int reduce_dims = iter.num_reduce_dims();
  const at::IntArrayRef shape = iter.shape();
  // Reduced dimensions come first in the iterator's shape, so the counter covers the rest; shape
  // [5, 3, 4] with one reduced dimension gives 12 visits, first index fastest.
  for (DimCounter counter(shape.slice(reduce_dims)); !counter.is_done(); counter.increment()) {
    at::TensorIterator element(iter);
    element.select_all_keeping_dim(reduce_dims, counter.values());
    callback(element);
  }
}

}  // namespace

void foreach_reduced_elt(const at::TensorIteratorBase& iter,
                         const std::function<void(at::TensorIteratorBase&)>& callback,
                         bool parallelize) {
  const int64_t output_numel = iter.output(0).numel();
  if (output_numel == 0) {
    return;
  }
  if (output_numel == 1) {
    at::TensorIterator whole(iter);
    callback(whole);
    return;
  }
  if (iter.numel() < at::internal::GRAIN_SIZE || at::get_num_threads() == 1 ||
      at::in_parallel_region() || !parallelize) {
    visit_serially(iter, callback);
    return;
  }
  const int dim = find_split_dim(iter);
  const int64_t extent = iter.shape()[dim];
  // The split range runs as one chunk on this thread, numbered 0 as in the
  // library's inline parallel region; nested visits stay serial.
  at::internal::ThreadIdGuard thread_id(0);
  at::TensorIterator chunk(iter);
  chunk.narrow(dim, 0, extent);
  // Passing false sends the recursive call down the serial branch.
  foreach_reduced_elt(chunk, callback, false);
}

}  // namespace tensor_engine
