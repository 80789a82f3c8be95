#include "tensor_engine/ntt.h"

#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor_engine/cpu_features.h"
#include "tensor_engine/limb_interleave.h"
#include "tensor_engine/mod_kernels.h"
#include "tensor_engine/ntt_butterflies.h"
#include "tensor_engine/slot_gather.h"

namespace tensor_engine {
namespace {

using namespace ntt_kernels;

// Lines per parallel chunk are chosen so that a chunk holds at least this many
// coefficients; smaller transforms stay on the calling thread.
constexpr int64_t kMinChunkElements = int64_t{1} << 14;
constexpr int64_t kModulusLimit = int64_t{1} << 62;

// Fills a line with value j = value(j) reduced modulo q: the usual input in
// (-q, q) takes one branch-free pass, anything else a second, exact one. One
// line at a time keeps the loop simple enough to vectorise.
template <typename Value>
void load_residues(u64* line, int64_t n, int64_t q, const Value& value) {
  bool outside = false;
  for (int64_t j = 0; j < n; ++j) {
    const int64_t v = value(j);
    const int64_t r = v + (v < 0 ? q : 0);
    line[j] = static_cast<u64>(r);
    outside |= static_cast<u64>(r) >= static_cast<u64>(q);
  }
  if (!outside) return;
  for (int64_t j = 0; j < n; ++j) line[j] = to_residue(value(j), q);
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Context tables of one transform after validation, kept contiguous so that
// the loops can read them through raw pointers.
struct TransformTables {
  int64_t n = 0;
  at::Tensor moduli, twiddles, n_inv, perm;

  const int64_t* modulus_data() const { return moduli.data_ptr<int64_t>(); }
  const int64_t* twiddle_row(int64_t l) const { return twiddles.data_ptr<int64_t>() + l * twiddles.size(1); }
  const int64_t* perm_data() const { return perm.data_ptr<int64_t>(); }
};

at::Tensor checked_list(const at::Tensor& t, int64_t min_len, const char* what) {
  if (!t.defined() || t.dim() != 1) fail(std::string(what) + " must be a one-dimensional tensor");
  if (t.size(0) < min_len) {
    fail(std::string(what) + " has " + std::to_string(t.size(0)) + " entries, the transform needs " +
         std::to_string(min_len));
  }
  return t.contiguous();
}

// Verifies what the loops rely on; nothing has been written when this throws.
TransformTables checked_tables(const context_utils::CrtParamsData& params,
                               const context_utils::CrtStateData& state, bool inverse, int64_t axis_len,
                               int64_t limbs) {
  TransformTables t;
  t.n = params.n;
  if (t.n < 1 || (t.n & (t.n - 1)) != 0) {
    fail("transform size n must be a power of two, got " + std::to_string(t.n));
  }
  if (t.n != axis_len) {
    fail("transform size n = " + std::to_string(t.n) + " does not match the coefficient axis length " +
         std::to_string(axis_len));
  }

  t.moduli = checked_list(state.mod_state.active_q_list, limbs, "modulus list");
  const int64_t* q = t.moduli.data_ptr<int64_t>();
  for (int64_t l = 0; l < limbs; ++l) {
    if (q[l] < 2 || q[l] >= kModulusLimit) {
      fail("modulus " + std::to_string(q[l]) + " is outside [2, 2^62)");
    }
  }

  const at::Tensor& table = inverse ? state.active_psi_inv_arr : state.active_psi_arr;
  if (!table.defined() || table.dim() != 2 || table.size(0) < limbs || table.size(1) < t.n) {
    fail("twiddle table must be two-dimensional with at least " + std::to_string(limbs) + " rows of " +
         std::to_string(t.n) + " entries");
  }
  t.twiddles = table.contiguous();
  (void)t.twiddles.data_ptr<int64_t>();

  if (inverse) {
    t.n_inv = checked_list(state.active_n_inv_list, limbs, "n^-1 list");
    (void)t.n_inv.data_ptr<int64_t>();
  }

  t.perm = checked_list(params.perm, t.n, "slot permutation");
  if (t.perm.size(0) != t.n) {
    fail("slot permutation has " + std::to_string(t.perm.size(0)) +
         " entries, expected n = " + std::to_string(t.n));
  }
  const int64_t* perm = t.perm.data_ptr<int64_t>();
  // n is a power of two: an entry lies in [0, n) when no bit above n - 1 is
  // set, sign included. One OR over the entries vectorises on any processor.
  u64 bits = 0;
  for (int64_t j = 0; j < t.n; ++j) bits |= static_cast<u64>(perm[j]);
  if ((bits & ~static_cast<u64>(t.n - 1)) != 0) {
    const int64_t bad = *std::find_if(perm, perm + t.n, [&](int64_t p) { return p < 0 || p >= t.n; });
    fail("slot permutation entry " + std::to_string(bad) + " is outside [0, " + std::to_string(t.n) + ")");
  }
  return t;
}

// Reduced twiddles of one limb with their Shoup quotients, rebuilt whenever a
// chunk of lines moves on to another limb, and the butterflies that use them.
struct LimbTwiddles {
  int64_t limb = -1;
  u64 q = 0;
  bool vectorised = false;
  std::unique_ptr<u64[]> w, wq;
  u64 scale = 0, scale_quotient = 0;

  void forward(u64* line, int64_t n) const {
#ifdef FHE_HAS_IFMA_KERNELS
    if (vectorised) return forward_butterflies_ifma(line, n, w.get(), wq.get(), q);
#endif
    forward_butterflies_scalar(line, n, w.get(), wq.get(), q);
  }

  void inverse(u64* line, int64_t n) const {
#ifdef FHE_HAS_IFMA_KERNELS
    if (vectorised) return inverse_butterflies_ifma(line, n, w.get(), wq.get(), q, scale, scale_quotient);
#endif
    inverse_butterflies_scalar(line, n, w.get(), wq.get(), q, scale, scale_quotient);
  }

  void load(const TransformTables& t, int64_t l) {
    limb = l;
    q = static_cast<u64>(t.modulus_data()[l]);
#ifdef FHE_HAS_IFMA_KERNELS
    vectorised = q < kIfmaModulusLimit && t.n >= kIfmaMinSize && cpu_has_ifma();
#endif
    const auto qs = static_cast<int64_t>(q);
    const ShoupQuotient quotient(q);
    const int64_t* row = t.twiddle_row(l);
    if (!w) {
      w.reset(new u64[t.n]);
      wq.reset(new u64[t.n]);
    }
    if (t.n_inv.defined()) scale = to_residue(t.n_inv.data_ptr<int64_t>()[l], qs);
#ifdef FHE_HAS_IFMA_KERNELS
    if (vectorised) {
      ifma_twiddles(row, t.n, q, w.get(), wq.get());
      scale_quotient = quotient(scale) >> 12;
      return;
    }
#endif
    // Entry 0 is never used.
    for (int64_t i = 1; i < t.n; ++i) {
      w[i] = to_residue(row[i], qs);
      wq[i] = quotient(w[i]);
    }
    scale_quotient = quotient(scale);
  }
};

// Element strides of a [B, n, M, L] view.
struct LineStrides {
  int64_t b, n, m, l;
  explicit LineStrides(const at::Tensor& v)
      : b(v.stride(0)), n(v.stride(1)), m(v.stride(2)), l(v.stride(3)) {}
  int64_t offset(int64_t bi, int64_t mi, int64_t li) const { return bi * b + mi * m + li * l; }
};

// Reads group (b, m) of a [B, n, M, L] view (limb axis of size 1 when
// `broadcast`) into L lines at l * n, reduced modulo their limbs' moduli.
// Limbs side by side and contiguous lines take the vector-friendly routes.
void read_lines(const int64_t* src, const LineStrides& s, bool broadcast, int64_t b, int64_t m, int64_t n,
                int64_t L, const int64_t* q, u64* lines) {
  const int64_t* group = src + s.offset(b, m, 0);
  if (!broadcast && s.l == 1 && s.n == L && deinterleave_residues(group, n, L, q, lines)) return;
  for (int64_t l = 0; l < L; ++l) {
    const int64_t* in = group + (broadcast ? 0 : l * s.l);
    if (s.n == 1 && deinterleave_residues(in, n, 1, q + l, lines + l * n)) continue;
    load_residues(lines + l * n, n, q[l], [in, &s](int64_t j) { return in[j * s.n]; });
  }
}

// Writes L lines at l * n into group (b, m) of a [B, n, M, L] view.
void write_lines(const u64* lines, int64_t n, int64_t L, int64_t* dst, const LineStrides& s, int64_t b,
                 int64_t m) {
  int64_t* group = dst + s.offset(b, m, 0);
  if (s.l == 1 && s.n == L) return interleave_limbs(lines, n, L, group);
  for (int64_t l = 0; l < L; ++l) {
    const u64* line = lines + l * n;
    int64_t* o = group + l * s.l;
    for (int64_t j = 0; j < n; ++j) o[j * s.n] = static_cast<int64_t>(line[j]);
  }
}

// Transforms every group (b, m) of a [B, n, M, L] working view: `load`
// fills the group's L lines (line l at l * n of the buffer), each line is
// transformed under its limb's twiddles, and `store` writes them back; both
// get a scratch buffer of the same size. Every limb's twiddles are prepared
// once per call. Groups are spread over the threads; a single group (one
// polynomial) spreads its limbs instead.
template <typename Load, typename Store>
void transform_groups(const TransformTables& t, int64_t B, int64_t M, int64_t L, bool inverse, const Load& load,
                      const Store& store) {
  const int64_t groups = B * M;
  if (groups == 0 || L == 0) return;
  std::vector<LimbTwiddles> twiddles(static_cast<size_t>(L));
  const auto transform = [&](u64* lines, int64_t l) {
    u64* line = lines + l * t.n;
    inverse ? twiddles[l].inverse(line, t.n) : twiddles[l].forward(line, t.n);
  };
  const int64_t limb_grain = std::max<int64_t>(1, kMinChunkElements / t.n);
  if (groups == 1) {
    const std::unique_ptr<u64[]> buffers(new u64[2 * L * t.n]);
    u64* lines = buffers.get();
    u64* scratch = lines + L * t.n;
    load(lines, scratch, 0, 0);
    at::parallel_for(0, L, limb_grain, [&](int64_t begin, int64_t end) {
      for (int64_t l = begin; l < end; ++l) {
        twiddles[l].load(t, l);
        transform(lines, l);
      }
    });
    store(lines, scratch, 0, 0);
    return;
  }
  at::parallel_for(0, L, limb_grain, [&](int64_t begin, int64_t end) {
    for (int64_t l = begin; l < end; ++l) twiddles[l].load(t, l);
  });
  const int64_t grain = std::max<int64_t>(1, kMinChunkElements / (t.n * L));
  at::parallel_for(0, groups, grain, [&](int64_t begin, int64_t end) {
    const std::unique_ptr<u64[]> buffers(new u64[2 * L * t.n]);
    u64* lines = buffers.get();
    u64* scratch = lines + L * t.n;
    for (int64_t g = begin; g < end; ++g) {
      load(lines, scratch, g / M, g % M);
      for (int64_t l = 0; l < L; ++l) transform(lines, l);
      store(lines, scratch, g / M, g % M);
    }
  });
}

// Working views of a transform: the input x4 (whose limb axis may have size
// 1) and out4, which has the broadcast shape.
struct WorkingViews {
  at::Tensor x4, out4;
};

WorkingViews checked_views(const at::Tensor& x, const at::Tensor& out, int64_t axis) {
  NttViews views = ntt_view(x, axis, out);
  if (views.x.dim() != 4) fail("the coefficient axis must come before the limb axis");
  const at::Tensor& x4 = views.x;
  const at::Tensor& out4 = views.companion;
  for (int64_t d = 0; d < 3; ++d) {
    if (x4.size(d) != out4.size(d)) fail("input does not broadcast against the modulus list");
  }
  if (x4.size(3) != 1 && x4.size(3) != out4.size(3)) {
    fail("input does not broadcast against the modulus list");
  }
  return {x4, out4};
}

std::vector<int64_t> transform_shape(const at::Tensor& x, const context_utils::CrtStateData& state) {
  const at::Tensor& q = state.mod_state.active_q_list;
  if (!q.defined()) fail("modulus list must be a one-dimensional tensor");
  return broadcast_shape({x.sizes(), q.sizes()});
}

}  // namespace

NttViews ntt_view(const at::Tensor& x, int64_t axis, const c10::optional<at::Tensor>& companion) {
  const int64_t dims = x.dim();
  if (axis < -dims || axis >= dims) {
    throw std::out_of_range("coefficient axis " + std::to_string(axis) + " is out of range for a " +
                            std::to_string(dims) + "-dimensional tensor");
  }
  if (axis >= 0) axis -= dims;
  at::Tensor v = x;
  at::Tensor c = companion.has_value() ? *companion : at::Tensor();
  if (axis < -3) {
    v = v.flatten(axis + 1, -2);
    if (c.defined()) c = c.flatten(axis + 1, -2);
    axis = -3;
  }
  if (axis == -2) {
    v = v.unsqueeze(-2);
    if (c.defined()) c = c.unsqueeze(-2);
    axis = -3;
  }
  const auto working_shape = [axis](const at::Tensor& t) {
    std::vector<int64_t> shape{-1};
    for (int64_t d = t.dim() + axis; d < t.dim(); ++d) shape.push_back(t.size(d));
    return shape;
  };
  v = v.reshape(working_shape(v));
  if (c.defined()) c = c.reshape(working_shape(c));
  return {v, c, axis};
}

at::Tensor ntt_forward(const at::Tensor& x, const context_utils::CrtParamsData& params,
                       const context_utils::CrtStateData& state, int64_t axis) {
  const std::vector<int64_t> shape = transform_shape(x, state);
  const at::Tensor out = prepare_output(x, /*in_place=*/true, shape, c10::nullopt);
  const WorkingViews views = checked_views(x, out, axis);
  const int64_t B = views.out4.size(0), M = views.out4.size(2), L = views.out4.size(3);
  const TransformTables tables = checked_tables(params, state, /*inverse=*/false, views.out4.size(1), L);

  // Only an input that receives the output keeps the pre-gather values: a
  // fresh output tensor would be dropped anyway.
  const bool write_back = out.is_same(x);
  if (write_back) at::assert_no_internal_overlap(views.out4);
  const at::Tensor result = at::empty(views.out4.sizes(), at::kLong);

  const int64_t n = tables.n;
  const int64_t* perm = tables.perm_data();
  const int64_t* src = views.x4.data_ptr<int64_t>();
  int64_t* dst = views.out4.data_ptr<int64_t>();
  int64_t* res = result.data_ptr<int64_t>();
  const LineStrides xs(views.x4), os(views.out4), rs(result);
  const bool x_broadcast = views.x4.size(3) == 1;

  const int64_t* q = tables.modulus_data();
  const auto load = [&](u64* lines, u64*, int64_t b, int64_t m) {
    read_lines(src, xs, x_broadcast, b, m, n, L, q, lines);
  };
  // Each line is gathered into slot order on its own, then the limbs are
  // interleaved in one pass over the result.
  const SlotGather gather(perm, n);
  const auto store = [&](const u64* lines, u64* scratch, int64_t b, int64_t m) {
    if (write_back) write_lines(lines, n, L, dst, os, b, m);
    if (L == 1 && rs.n == 1) return gather(lines, reinterpret_cast<u64*>(res + rs.offset(b, m, 0)));
    for (int64_t l = 0; l < L; ++l) gather(lines + l * n, scratch + l * n);
    write_lines(scratch, n, L, res, rs, b, m);
  };
  transform_groups(tables, B, M, L, /*inverse=*/false, load, store);
  return result.view(shape);
}

at::Tensor ntt_inverse(const at::Tensor& x, const context_utils::CrtParamsData& params,
                       const context_utils::CrtStateData& state) {
  const std::vector<int64_t> shape = transform_shape(x, state);
  const at::Tensor out = prepare_output(x, /*in_place=*/true, shape, c10::nullopt);
  const WorkingViews views = checked_views(x, out, -2);
  const int64_t B = views.out4.size(0), M = views.out4.size(2), L = views.out4.size(3);
  const TransformTables tables = checked_tables(params, state, /*inverse=*/true, views.out4.size(1), L);
  at::assert_no_internal_overlap(views.out4);

  const int64_t n = tables.n;
  const int64_t* perm = tables.perm_data();
  const int64_t* src = views.x4.data_ptr<int64_t>();
  int64_t* dst = views.out4.data_ptr<int64_t>();
  const LineStrides xs(views.x4), os(views.out4);
  const bool x_broadcast = views.x4.size(3) == 1;

  // Each group is read completely before it is written, so an input that is
  // also the output is safe. The limbs are read in natural order, then each
  // is gathered from slot order on its own.
  const int64_t* q = tables.modulus_data();
  const SlotGather gather(perm, n);
  const auto load = [&](u64* lines, u64* scratch, int64_t b, int64_t m) {
    read_lines(src, xs, x_broadcast, b, m, n, L, q, scratch);
    for (int64_t l = 0; l < L; ++l) gather(scratch + l * n, lines + l * n);
  };
  const auto store = [&](const u64* lines, u64*, int64_t b, int64_t m) { write_lines(lines, n, L, dst, os, b, m); };
  transform_groups(tables, B, M, L, /*inverse=*/true, load, store);
  return views.out4.reshape(shape);
}

}  // namespace tensor_engine
