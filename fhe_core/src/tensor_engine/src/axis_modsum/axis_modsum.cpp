/*
 * Computes a modular sum along one axis. axis_modsum sizes the output with that axis set to 1 and
 * builds a reduction iterator over output, x and q. foreach_reduced_elt then hands
 * reduce_one_element one sub-iterator per output element, which adds its values with a single
 * conditional subtraction per step.
 */
#include "tensor_engine/src/axis_modsum/axis_modsum.h"

#include <ATen/TensorIterator.h>

#include <vector>

namespace tensor_engine {
namespace {

// Sums every input position of the sub-iterator into its single output
// element, keeping the partial sum in [0, q).
void reduce_one_element(at::TensorIteratorBase& sub) {
  // The sum lives outside the loop because serial_for_each may call the loop several times for one
  // output element.
  int64_t acc = 0;
  sub.serial_for_each(
      [&acc](char** data, const int64_t* strides, int64_t size0, int64_t size1) {
        // Locals keep the running sum and strides in registers.
        int64_t sum = acc;
        const int64_t value_stride = strides[1];
        const int64_t modulus_stride = strides[2];
        const char* values = data[1];
        const char* moduli = data[2];
        for (int64_t outer = 0; outer < size1; ++outer) {
          for (int64_t i = 0; i < size0; ++i) {
            const int64_t modulus = *reinterpret_cast<const int64_t*>(moduli + i * modulus_stride);
            sum += *reinterpret_cast<const int64_t*>(values + i * value_stride);
            // Both sum and value are below the modulus, so before this check the sum is below 2q
            // and one subtraction is enough; with q = 7, 5 + 4 = 9 becomes 2.
            if (sum >= modulus) {
              sum -= modulus;
            }
          }
          // Outer-dimension strides follow the three inner ones (output, x, q), so indices 4 and 5
          // belong to x and q.
          values += strides[4];
          moduli += strides[5];
        }
        acc = sum;
      },
      {0, sub.numel()});
  *static_cast<int64_t*>(sub.data_ptr(0)) = acc;
}

}  // namespace

at::Tensor axis_modsum(const at::Tensor& x, const at::Tensor& q, int64_t axis) {
  std::vector<int64_t> shape = x.sizes().vec();
  shape.at(c10::maybe_wrap_dim(axis, x.dim())) = 1;
  at::Tensor output = at::empty(shape, at::TensorOptions().dtype(at::kLong).device(at::kCPU));
  auto iter = at::TensorIteratorConfig()
                  .add_owned_output(output)
                  .add_owned_input(x)
                  .add_owned_input(q)
                  .is_reduction(true)
                  .resize_outputs(false)
                  .build();
  foreach_reduced_elt(iter, reduce_one_element, true);
  return output;
}

}  // namespace tensor_engine
