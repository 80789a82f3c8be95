#pragma once

// The elementwise steps of encryption and decryption as single loops over the
// usual layout: contiguous int64 operands [..., n, L], one key row per
// coefficient, positive moduli. Any other operands go through the kernels one
// by one. Both routes give the same values for every input.

#include <ATen/ATen.h>

namespace encryption_schemes {

// A transform input [..., n, 1] or [..., n, L] whose forward transform is
// that of remainder(-remainder(s.unsqueeze(-1), q), q), -s modulo each
// modulus. The transforms reduce their input exactly, so for an int64 s the
// column -s itself serves, broadcast over the moduli (its negation overflows
// only at INT64_MIN, which takes the residues).
at::Tensor negated_key_column(const at::Tensor& s, const at::Tensor& q);

// b of a fresh ciphertext: mod_add(mod_mul(a, key, q), mod_add(m, f, q), q),
// with f = e, or mod_mul(e, error_factor, q) when a factor is given.
at::Tensor encryption_sum(const at::Tensor& a, const at::Tensor& key, const at::Tensor& m,
                          const at::Tensor& e, const at::Tensor& q,
                          const c10::optional<at::Tensor>& error_factor);

// b - a*s before the inverse transform: mod_add(mod_mul(a, key, q), remainder(b, q), q).
at::Tensor decryption_sum(const at::Tensor& a, const at::Tensor& key, const at::Tensor& b,
                          const at::Tensor& q);

}  // namespace encryption_schemes
