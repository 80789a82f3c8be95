/*
 * Checks how build_pt_shape picks the packing axis of a plaintext shape and derives its shapes,
 * and how to_internal_layout and to_external_layout move a tensor between that shape and the
 * packed one. For packing axis length e, the expected internal shape is [pre, c, post, k] and the
 * intermediate [pre, c, k, post], with pre and post the products of the axes before and after it
 * and c the polynomials needed for e slots. Parameterised cases cover the axis choice and every
 * axis of several shapes; the remaining tests corrupt or misuse a PtShape and expect the listed
 * exceptions.
 */
#include <ATen/ATen.h>
#include <c10/util/accumulate.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "encryption_schemes/pt_shape.h"

namespace {

using encryption_schemes::build_pt_shape;
using encryption_schemes::PtShape;
using encryption_schemes::to_external_layout;
using encryption_schemes::to_internal_layout;
using Shape = std::vector<int64_t>;

// Eight slots let the shapes below have packing lengths under, equal to and over one polynomial.
constexpr int64_t kSlots = 8;

// axis is the expected packing axis and c the expected polynomial count, internal_shape[1].
struct ShapeCase {
  Shape external;
  int32_t axis;
  int64_t c;
  Shape internal;
  Shape intermediate;
};

class BuildPtShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(BuildPtShape, ChoosesTheAxisThatWastesFewestSlots) {
  const ShapeCase& want = GetParam();
  // nullopt leaves the axis choice to build_pt_shape.
  const PtShape p = build_pt_shape(kSlots, want.external, std::nullopt);
  EXPECT_EQ(p.internal_n, kSlots);
  // A scalar plaintext is recorded with external shape {kSlots}.
  EXPECT_EQ(p.external_shape, want.external.empty() ? Shape{kSlots} : want.external);
  EXPECT_EQ(p.n_axis_external, want.axis);
  EXPECT_EQ(p.internal_shape[1], want.c);
  EXPECT_EQ(p.internal_shape, want.internal);
  EXPECT_EQ(p.intermediate_shape, want.intermediate);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, BuildPtShape,
    ::testing::Values(
        // Waste [5, 3]: the second axis fills its polynomial best.
        ShapeCase{{3, 5}, 1, 1, {3, 1, 1, 8}, {3, 1, 8, 1}},
        // Waste [0, -1]: an axis above k counts as negative waste and wins.
        ShapeCase{{16, 9}, 1, 2, {16, 2, 1, 8}, {16, 2, 8, 1}},
        ShapeCase{{9, 16}, 0, 2, {1, 2, 16, 8}, {1, 2, 8, 16}},
        // Ties keep the first axis.
        ShapeCase{{4, 4}, 0, 1, {1, 1, 4, 8}, {1, 1, 8, 4}},
        // A scalar plaintext fills one polynomial.
        ShapeCase{{}, 0, 1, {1, 1, 1, 8}, {1, 1, 8, 1}},
        ShapeCase{{2, 8, 3}, 1, 1, {2, 1, 3, 8}, {2, 1, 8, 3}}));

TEST(BuildPtShape, GivenAxisOverridesTheChoice) {
  // Forcing axis 0 gives pre 1, e 3 (one polynomial) and post 5.
  const PtShape p = build_pt_shape(kSlots, {3, 5}, 0);
  EXPECT_EQ(p.n_axis_external, 0);
  EXPECT_EQ(p.internal_shape, (Shape{1, 1, 5, 8}));
  EXPECT_EQ(p.intermediate_shape, (Shape{1, 1, 8, 5}));
}

TEST(BuildPtShape, RejectsAnAxisOutsideThePlaintext) {
  // Both 2 and -1 throw: a negative axis is not counted from the end.
  EXPECT_THROW(build_pt_shape(kSlots, {3, 5}, 2), std::out_of_range);
  EXPECT_THROW(build_pt_shape(kSlots, {3, 5}, -1), std::out_of_range);
  // A scalar accepts no explicit axis 1, though the automatic choice gives it axis 0.
  EXPECT_THROW(build_pt_shape(kSlots, {}, 1), std::out_of_range);
}

TEST(BuildPtShape, RejectsZeroSlots) {
  // Zero slots are rejected whether or not an axis is given.
  EXPECT_THROW(build_pt_shape(0, {3, 5}, std::nullopt), std::invalid_argument);
  EXPECT_THROW(build_pt_shape(0, {3, 5}, 0), std::invalid_argument);
}

// Every (shape, packing axis) pair, with packing sizes below, equal to and
// above the slot count, and an empty leading axis.
std::vector<std::pair<Shape, int32_t>> every_axis_of(const std::vector<Shape>& shapes) {
  std::vector<std::pair<Shape, int32_t>> cases;
  for (const Shape& s : shapes) {
    for (size_t axis = 0; axis < s.size(); ++axis) cases.emplace_back(s, static_cast<int32_t>(axis));
  }
  return cases;
}

class Layout : public ::testing::TestWithParam<std::pair<Shape, int32_t>> {};

TEST_P(Layout, SlotJOfPolynomialMHoldsElementMkPlusJ) {
  const auto& [external, axis] = GetParam();
  const PtShape p = build_pt_shape(kSlots, external, axis);
  // Values from 1 so that the zero padding is distinguishable.
  const at::Tensor x = at::arange(1, 1 + c10::multiply_integers(external), at::kLong).reshape(external);
  const at::Tensor y = to_internal_layout(x, p);
  ASSERT_EQ(y.sizes().vec(), p.internal_shape);

  // E.g. {4, 17, 2} on axis 1 gives pre 4, e 17, post 2.
  int64_t pre = 1, post = 1;
  for (int32_t i = 0; i < axis; ++i) pre *= external[i];
  for (size_t i = axis + 1; i < external.size(); ++i) post *= external[i];
  const int64_t e = external[axis];
  // Collapsing to [pre, e, post] lets one three-axis accessor serve every rank.
  const at::Tensor x3 = x.reshape({pre, e, post}).contiguous();
  const at::Tensor yc = y.contiguous();
  const auto xa = x3.accessor<int64_t, 3>();
  const auto ya = yc.accessor<int64_t, 4>();
  for (int64_t r = 0; r < pre; ++r) {
    for (int64_t m = 0; m < p.internal_shape[1]; ++m) {
      for (int64_t s = 0; s < post; ++s) {
        for (int64_t j = 0; j < kSlots; ++j) {
          // E.g. m=2, j=3 gives position 19; with e=17 that slot must hold the zero padding.
          const int64_t position = m * kSlots + j;
          const int64_t want = position < e ? xa[r][position][s] : 0;
          ASSERT_EQ(ya[r][m][s][j], want) << "r " << r << " m " << m << " s " << s << " j " << j;
        }
      }
    }
  }
}

TEST_P(Layout, ExternalLayoutRestoresTheInput) {
  const auto& [external, axis] = GetParam();
  const PtShape p = build_pt_shape(kSlots, external, axis);
  // at::equal is exact, so the round trip must move the doubles without any arithmetic on them.
  const at::Tensor x = at::randn(external, at::kDouble);
  const at::Tensor back = to_external_layout(to_internal_layout(x, p), p);
  EXPECT_EQ(back.sizes().vec(), external);
  EXPECT_TRUE(at::equal(back, x));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Layout,
    ::testing::ValuesIn(every_axis_of({{5}, {8}, {20}, {3, 5}, {16, 9}, {2, 8, 3}, {4, 17, 2}, {0, 3}})));

TEST(Layout, RejectsAnAxisOutsideTheTensor) {
  // y is built while p is still valid; only then is the axis corrupted, so both directions see the
  // same bad PtShape.
  PtShape p = build_pt_shape(kSlots, {3, 5}, std::nullopt);
  const at::Tensor x = at::zeros({3, 5}, at::kLong);
  const at::Tensor y = to_internal_layout(x, p);
  for (int32_t bad : {2, -1}) {
    p.n_axis_external = bad;
    EXPECT_THROW(to_internal_layout(x, p), std::out_of_range) << bad;
    EXPECT_THROW(to_external_layout(y, p), std::out_of_range) << bad;
  }
}

TEST(Layout, RejectsAPlaintextWithoutAxes) {
  const PtShape p = build_pt_shape(kSlots, {}, std::nullopt);
  // build_pt_shape accepts the empty shape, but the layout functions reject a zero-dimensional
  // tensor.
  EXPECT_THROW(to_internal_layout(at::zeros({}, at::kLong), p), std::out_of_range);
}

TEST(Layout, RejectsZeroSlots) {
  PtShape p = build_pt_shape(kSlots, {3, 5}, std::nullopt);
  // internal_n is zeroed after building, since build_pt_shape itself rejects zero slots.
  p.internal_n = 0;
  EXPECT_THROW(to_internal_layout(at::zeros({3, 5}, at::kLong), p), std::invalid_argument);
}

}  // namespace
