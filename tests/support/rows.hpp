// Tables of cases: every row type has a `description`, which names its case and is what a
// failure prints for it.
//
//   using testkit::PrintTo;  // once, in the namespace that declares the row types
//   INSTANTIATE_TEST_SUITE_P(Group, SomeTest, testing::ValuesIn(kRows), testkit::kDescriptionName);
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace testkit {

template <class Row>
concept DescribedRow = requires(const Row& row) {
  { row.description } -> std::convertible_to<std::string>;
};

// PrintTo() - Prints a row as its description. GoogleTest finds it by argument-dependent
// lookup once a using-declaration has brought it into the row type's namespace.
template <DescribedRow Row>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.description;
}

// Names each instantiated case after its row's description.
struct DescriptionName {
  template <DescribedRow Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return info.param.description;
  }
};
inline constexpr DescriptionName kDescriptionName;

}  // namespace testkit
