/*
 * Checks three things. priviledgedTypeFromRaw() yields a kind for exactly the raw values 0 to 3.
 * rawValue() and the std::hash specialization give each kind's raw value back. The four kinds are
 * distinct.
 */
#include "action/priviledged_type.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "tests/support/rows.hpp"

namespace action {
namespace {

using testkit::PrintTo;

struct RawCase {
  std::string description;
  std::int64_t raw;
  std::optional<PriviledgedType> kind;
};

class FromRawTest : public testing::TestWithParam<RawCase> {};

TEST_P(FromRawTest, ConstructsOnlyTheFourKinds) {
  const RawCase& row = GetParam();
  std::optional<PriviledgedType> kind = priviledgedTypeFromRaw(row.raw);
  EXPECT_EQ(kind, row.kind);
  if (kind) {
    EXPECT_EQ(rawValue(*kind), row.raw);
    EXPECT_EQ(std::hash<PriviledgedType>{}(*kind), static_cast<std::size_t>(row.raw));
  }
}

// -1 and the smallest int64 become 2^64−1 and 2^63 under the unsigned comparison, so they fall in
// the same refused range as 4 and the largest value.
INSTANTIATE_TEST_SUITE_P(
    Raw, FromRawTest,
    testing::Values(
        RawCase{"Save", 0, PriviledgedType::save},
        RawCase{"SaveAndLoad", 1, PriviledgedType::saveAndLoad},
        RawCase{"Remove", 2, PriviledgedType::remove}, RawCase{"Quit", 3, PriviledgedType::quit},
        RawCase{"Four", 4, std::nullopt}, RawCase{"MinusOne", -1, std::nullopt},
        RawCase{"LargestSigned", std::numeric_limits<std::int64_t>::max(), std::nullopt},
        RawCase{"SmallestSigned", std::numeric_limits<std::int64_t>::min(), std::nullopt}),
    testkit::kDescriptionName);

TEST(PriviledgedTypeTest, EachKindEqualsOnlyItself) {
  const PriviledgedType kinds[] = {PriviledgedType::save, PriviledgedType::saveAndLoad,
                                   PriviledgedType::remove, PriviledgedType::quit};
  for (PriviledgedType a : kinds) {
    for (PriviledgedType b : kinds) EXPECT_EQ(a == b, rawValue(a) == rawValue(b));
  }
  // Four distinct kinds give a set of size 4; the set compiles only with the std::hash
  // specialization, whose values 0 to 3 never collide.
  EXPECT_EQ(std::unordered_set<PriviledgedType>(std::begin(kinds), std::end(kinds)).size(), 4u);
}

}  // namespace
}  // namespace action
