#pragma once

#include <stdexcept>
#include <string>

#include "context_utils/src/context/context_data.h"

namespace context_utils {

// Work sized by the ring dimension n (the sampled key, the slot padding of a
// plaintext) must not start before the context shows tables for that n: the
// transforms need a slot order of n entries and refuse the context otherwise,
// but only after a wild n has cost gigabytes and seconds.
inline void require_slot_order_for_n(const ContextData& context) {
  const at::Tensor& slot_order = context.crt_params.perm;
  if (slot_order.dim() != 1 || slot_order.size(0) != context.n) {
    throw std::invalid_argument("the context's slot permutation must have n = " + std::to_string(context.n) +
                                " entries");
  }
}

}  // namespace context_utils
