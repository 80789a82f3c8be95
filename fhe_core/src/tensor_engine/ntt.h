#pragma once

#include <ATen/ATen.h>

#include <cstdint>

#include "context_utils/src/context/context_data.h"

namespace tensor_engine {

// `x` (and the companion, when given) reshaped to [B, n, M, L] around the
// coefficient axis; `axis` is the normalised (negative) coefficient axis.
struct NttViews {
  at::Tensor x;
  at::Tensor companion;  // undefined when no companion was given
  int64_t axis;
};

// Views for the transforms: the axes before the coefficient axis become B,
// those between it and the limb axis become M. Axis -1 is returned as a
// two-dimensional view, which the transforms reject.
NttViews ntt_view(const at::Tensor& x, int64_t axis,
                  const c10::optional<at::Tensor>& companion = c10::nullopt);

// Negacyclic transform of every line along `axis` into evaluation form, in the
// slot order of `params.perm`. The result has the broadcast shape of x and the
// modulus list. When x already has that shape, its storage is overwritten with
// the transformed values before the slot gather (pass a copy to keep x).
// Inputs in (-q, q) are expected; anything else is reduced modulo q first.
at::Tensor ntt_forward(const at::Tensor& x, const context_utils::CrtParamsData& params,
                       const context_utils::CrtStateData& state, int64_t axis);

// Inverse of `ntt_forward` along axis -2: gathers through `params.perm`,
// transforms back and scales by n^-1. Inputs are reduced fully modulo q first,
// so any int64 congruent value is accepted. When x already has the broadcast
// shape, the result is written into its storage.
at::Tensor ntt_inverse(const at::Tensor& x, const context_utils::CrtParamsData& params,
                       const context_utils::CrtStateData& state);

}  // namespace tensor_engine
