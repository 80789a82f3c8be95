/*
 * Plain records that hold a loaded context in tensor and big-integer form, with no behaviour of
 * their own. ModStateData is nested in CrtStateData, and both are nested in StateData. ContextData
 * gathers the parameter groups, the plaintext records and the initial state. load_context fills
 * them, and the benchmarks fill the fields they need by hand.
 */
#pragma once

#include <ATen/ATen.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "tensor_engine/big_integer.h"

namespace context_utils {

using tensor_engine::BigInteger;

struct GParamsData {
  int32_t g_exp = 0;
  int32_t g_base_bits = 0;
  at::Tensor g_vec;
};

struct CrtParamsData {
  int32_t m = 0;
  int32_t n = 0;
  int32_t logn = 0;
  at::Tensor perm;
  at::Tensor perm_pairs;
};

// active_len_q_list, the length of active_q_list and the number of active_reconstruction_terms
// must agree. Encryption and decryption reject a state where they do not.
struct ModStateData {
  BigInteger active_q;
  int32_t active_len_q_list = 0;
  at::Tensor active_q_list;
  at::Tensor active_rows;
  at::Tensor active_cols;
  std::vector<BigInteger> active_reconstruction_terms;
};

// Rows of the psi and psi^-1 tables and the entries of active_n_inv_list follow the order of
// mod_state's modulus list.
struct CrtStateData {
  ModStateData mod_state;
  at::Tensor active_psi_arr;
  at::Tensor active_psi_inv_arr;
  at::Tensor active_n_inv_list;
};

struct StateData {
  ModStateData mod_state;
  CrtStateData crt_state;
};

struct ContextData {
  int32_t n = 0;
  int32_t logn = 0;
  int32_t err_std = 0;
  int32_t sk_std = 0;
  int64_t pt_scale = 0;
  GParamsData g_params;
  GParamsData pt_g_params;
  CrtParamsData crt_params;
  CrtParamsData pt_pack_params;
  ModStateData pt_mod_state;
  CrtStateData pt_pack_state;
  at::Tensor n_range;
  at::Tensor perms_base_crt;
  std::complex<double> xi;
  StateData init_state;
  bool is_ckks = false;
};

}  // namespace context_utils
