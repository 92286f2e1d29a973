/*
 * Table-driven checks of Value: each IntegerCase row pairs a value with the result integerValue
 * must give, and one parameterised test runs every row, most of them on the edge of a conversion.
 * Separate tests cover isNumber, string() and the equality of nested values.
 */
#include "platform/plist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/rows.hpp"

namespace plist {
namespace {

using testkit::PrintTo;

// One row: a label for the test's name, the value read, and the integer expected, or nothing.
struct IntegerCase {
  std::string description;
  Value value;
  std::optional<std::int64_t> expected;
};

class IntegerValueTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerValueTest, ReadsAsThePlatformDoes) {
  EXPECT_EQ(GetParam().value.integerValue(), GetParam().expected);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Bounds traced: kMax stored unsigned still reads, but kMax+1 does not. The real -2^63 reads as
// kMin, while 2^63 is refused. Fractions drop toward zero, so -0.5 gives 0 and -2.9 gives -2. A
// string of digits and every container give nothing.
INSTANTIATE_TEST_SUITE_P(
    Numbers, IntegerValueTest,
    testing::Values(
        IntegerCase{"True", Value(true), 1}, IntegerCase{"False", Value(false), 0},
        IntegerCase{"Integer", Value(std::int64_t{2}), 2},
        IntegerCase{"LargestSigned", Value(kMax), kMax},
        IntegerCase{"SmallestSigned", Value(kMin), kMin},
        IntegerCase{"SmallUnsigned", Value(std::uint64_t{3}), 3},
        IntegerCase{"UnsignedAtSignedMax", Value(static_cast<std::uint64_t>(kMax)), kMax},
        IntegerCase{"UnsignedAboveSignedRange", Value(static_cast<std::uint64_t>(kMax) + 1),
                    std::nullopt},
        IntegerCase{"RealFractionDropped", Value(1.7), 1},
        IntegerCase{"NegativeFractionTowardZero", Value(-0.5), 0},
        IntegerCase{"NegativeRealTowardZero", Value(-2.9), -2},
        IntegerCase{"RealThreePointFive", Value(3.5), 3},
        IntegerCase{"RealAtSmallestSigned", Value(-9223372036854775808.0), kMin},
        IntegerCase{"RealAtTwoToThe63", Value(9223372036854775808.0), std::nullopt},
        IntegerCase{"RealTooSmall", Value(-1e19), std::nullopt},
        IntegerCase{"NaN", Value(std::nan("")), std::nullopt},
        IntegerCase{"Infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt},
        IntegerCase{"MinusInfinity", Value(-std::numeric_limits<double>::infinity()), std::nullopt},
        IntegerCase{"StringOfDigits", Value("1"), std::nullopt},
        IntegerCase{"Data", Value(Data{1}), std::nullopt},
        IntegerCase{"Date", Value(Date{1}), std::nullopt},
        IntegerCase{"Array", Value(Array{Value(1)}), std::nullopt},
        IntegerCase{"Dictionary", Value(Dictionary{{"type", Value(1)}}), std::nullopt}),
    testkit::kDescriptionName);

TEST(ValueTest, NumberAndStringKinds) {
  EXPECT_TRUE(Value(true).isNumber());
  EXPECT_TRUE(Value(std::uint64_t{1}).isNumber());
  EXPECT_TRUE(Value(0.5).isNumber());
  EXPECT_FALSE(Value("1").isNumber());
  EXPECT_FALSE(Value(Data{}).isNumber());

  ASSERT_NE(Value("text").string(), nullptr);
  EXPECT_EQ(*Value("text").string(), "text");
  EXPECT_EQ(Value(1).string(), nullptr);
  EXPECT_EQ(Value(Data{'a'}).string(), nullptr);
}

TEST(ValueTest, NestedValuesCompareByContent) {
  Dictionary a{{"list", Value(Array{Value(1), Value("x")})}};
  // Copying the map copies its nested values, so changing b below leaves a as it was.
  Dictionary b = a;
  EXPECT_EQ(Value(a), Value(b));
  b.insert_or_assign("list", Value(Array{Value(1)}));
  EXPECT_NE(Value(a), Value(b));
  // Variant equality compares the held alternative first, so signed 1 and unsigned 1 differ
  // although both read as the integer 1.
  EXPECT_NE(Value(std::int64_t{1}), Value(std::uint64_t{1}));
}

}  // namespace
}  // namespace plist
