#pragma once

// Moves between the interleaved layout of residues ([n, L]: coefficient j's
// L limbs side by side, as tensors hold them) and one line of n values per
// limb (as the transforms work on them). Chains of up to four limbs move
// eight coefficients at a time on the vector unit.

#include <cstdint>

namespace tensor_engine {

// lines[l * n + j] = in[j * L + l] reduced into [0, q[l]) when it lies in
// [-q[l], q[l]). Returns false, with the lines unspecified, when some value
// lies outside that range and needs an exact reduction instead.
bool deinterleave_residues(const int64_t* in, int64_t n, int64_t L, const int64_t* q, uint64_t* lines);

// out[j * L + l] = lines[l * n + j].
void interleave_limbs(const uint64_t* lines, int64_t n, int64_t L, int64_t* out);

}  // namespace tensor_engine
