/*
 * Table tests for Requirement::compile. Each valid row must yield its identifier and leaf common
 * name, and each malformed row must yield nothing. The valid rows show clauses in any order, a
 * quoted identifier, free whitespace and the two escapes. The malformed rows are built mostly from
 * three well-formed clauses by join, each breaking one rule of the tokenizer or parser.
 */
#include <gtest/gtest.h>

#include "platform/codesign/codesign.hpp"
#include "tests/support/rows.hpp"

namespace codesign {
namespace {

using testkit::PrintTo;

struct ValidRow {
  std::string description;
  std::string text;
  std::string identifier;
  std::string commonName;
};

class CompileValidTest : public testing::TestWithParam<ValidRow> {};

// ASSERT ends the test here, so the accessors below are never called on an empty optional.
TEST_P(CompileValidTest, GivesTheIdentifierAndCommonName) {
  auto requirement = Requirement::compile(GetParam().text);
  ASSERT_TRUE(requirement.has_value());
  EXPECT_EQ(requirement->identifier(), GetParam().identifier);
  EXPECT_EQ(requirement->leafCommonName(), GetParam().commonName);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CompileValidTest,
    testing::Values(
        ValidRow{"Canonical",
                 R"(identifier com.example.JobManager and anchor platform generic and )"
                 R"(certificate leaf[subject.CN] = "Example Code Signer")",
                 "com.example.JobManager", "Example Code Signer"},
        ValidRow{"OtherOrder",
                 R"(certificate leaf[subject.CN] = "Example Code Signer" and )"
                 R"(identifier com.example.JobManager and anchor platform generic)",
                 "com.example.JobManager", "Example Code Signer"},
        ValidRow{"QuotedIdentifier",
                 R"(identifier "com.example.JobManager" and anchor platform generic and )"
                 R"(certificate leaf[subject.CN] = "Example Code Signer")",
                 "com.example.JobManager", "Example Code Signer"},
        ValidRow{"ExtraWhitespace",
                 "\t identifier  com.example.JobManager\nand anchor platform  generic and "
                 "certificate leaf[subject.CN]  =  \"Example Code Signer\"  \n",
                 "com.example.JobManager", "Example Code Signer"},
        ValidRow{"EscapedQuoteAndBackslash",
                 R"(identifier com.example.JobManager and anchor platform generic and )"
                 R"(certificate leaf[subject.CN] = "Example \"Code\" \\ Signer")",
                 "com.example.JobManager", R"(Example "Code" \ Signer)"},
        ValidRow{"KeywordsInsideTheName",
                 R"(identifier com.example.JobManager and anchor platform generic and )"
                 R"(certificate leaf[subject.CN] = "identifier and anchor")",
                 "com.example.JobManager", "identifier and anchor"},
        ValidRow{"SingleLabelIdentifierWithHyphenAndUnderscore",
                 R"(identifier job-manager_2 and anchor platform generic and )"
                 R"(certificate leaf[subject.CN] = "Example Code Signer")",
                 "job-manager_2", "Example Code Signer"}),
    testkit::kDescriptionName);

struct InvalidRow {
  std::string description;
  std::string text;
};

class CompileInvalidTest : public testing::TestWithParam<InvalidRow> {};

// Any text the tokenizer or parser refuses must give no Requirement at all.
TEST_P(CompileInvalidTest, GivesNothing) {
  EXPECT_FALSE(Requirement::compile(GetParam().text).has_value());
}

// The three well-formed clauses that most malformed rows start from.
constexpr const char* kId = "identifier com.example.JobManager";
constexpr const char* kAnchor = "anchor platform generic";
constexpr const char* kLeaf = R"(certificate leaf[subject.CN] = "Example Code Signer")";

// Puts glue between parts, never before the first: join({kId, kAnchor}) is "identifier
// com.example.JobManager and anchor platform generic", and an empty list gives "".
std::string join(std::initializer_list<std::string> parts, const std::string& glue = " and ") {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : glue) + part;
  return text;
}

// MissingAnd fails because "and" is expected but "anchor" follows. LeadingAnd fails because "and"
// opens no clause, and TrailingAnd because no clause follows the last "and". RepeatedClause and
// ExtraClause reach a clause already seen. EqualsStuckToName makes ="Example" one bare token, so
// "=" is missing. IdentifierWithQuoteInside is one bare token whose quote isValidIdentifier
// refuses. UnknownEscape, BackslashAtTheEnd and TextStuckToClosingQuote are refused by the
// tokenizer.
INSTANTIATE_TEST_SUITE_P(
    Malformed, CompileInvalidTest,
    testing::Values(
        InvalidRow{"Empty", ""}, InvalidRow{"OnlyWhitespace", " \t\n"},
        InvalidRow{"MissingIdentifier", join({kAnchor, kLeaf})},
        InvalidRow{"MissingAnchor", join({kId, kLeaf})},
        InvalidRow{"MissingLeaf", join({kId, kAnchor})},
        InvalidRow{"RepeatedClause", join({kId, kAnchor, kLeaf, kId})},
        InvalidRow{"ExtraClause", join({kId, kAnchor, kLeaf, "anchor trusted"})},
        InvalidRow{"JoinedByOr", join({kId, kAnchor}) + " or " + kLeaf},
        InvalidRow{"MissingAnd", join({kId, kAnchor, kLeaf}, " ")},
        InvalidRow{"TrailingAnd", join({kId, kAnchor, kLeaf}) + " and"},
        InvalidRow{"LeadingAnd", "and " + join({kId, kAnchor, kLeaf})},
        InvalidRow{"TrailingWord", join({kId, kAnchor, kLeaf}) + " now"},
        InvalidRow{"UppercaseKeyword", join({"IDENTIFIER com.example.JobManager", kAnchor, kLeaf})},
        InvalidRow{"QuotedKeyword",
                   join({R"("identifier" com.example.JobManager)", kAnchor, kLeaf})},
        InvalidRow{"OtherAnchor", join({kId, "anchor vendor generic", kLeaf})},
        InvalidRow{"ShortAnchor", join({kId, "anchor platform", kLeaf})},
        InvalidRow{"IdentifierMissingItsValue", join({"identifier", kAnchor, kLeaf})},
        InvalidRow{"IdentifierWithEmptyLabel", join({"identifier com..example", kAnchor, kLeaf})},
        InvalidRow{"IdentifierEndingInDot", join({"identifier com.example.", kAnchor, kLeaf})},
        InvalidRow{"IdentifierWithQuoteInside",
                   join({R"(identifier com.ex"ample)", kAnchor, kLeaf})},
        InvalidRow{"EmptyQuotedIdentifier", join({R"(identifier "")", kAnchor, kLeaf})},
        InvalidRow{"OtherCertificateField",
                   join({kId, kAnchor, R"(certificate leaf[subject.O] = "Example")"})},
        InvalidRow{"OtherComparison",
                   join({kId, kAnchor, R"(certificate leaf[subject.CN] ~ "Example")"})},
        InvalidRow{"UnquotedName", join({kId, kAnchor, "certificate leaf[subject.CN] = Example"})},
        InvalidRow{"EmptyName", join({kId, kAnchor, R"(certificate leaf[subject.CN] = "")"})},
        InvalidRow{"UnterminatedQuote",
                   join({kId, kAnchor, R"(certificate leaf[subject.CN] = "Example)"})},
        InvalidRow{"UnknownEscape",
                   join({kId, kAnchor, R"(certificate leaf[subject.CN] = "Ex\ample")"})},
        InvalidRow{"BackslashAtTheEnd",
                   join({kId, kAnchor, R"(certificate leaf[subject.CN] = "Example\)"})},
        InvalidRow{"TextStuckToClosingQuote",
                   join({kId, kAnchor, R"(certificate leaf[subject.CN] = "Example"x)"})},
        InvalidRow{"EqualsStuckToName",
                   join({kId, kAnchor, R"(certificate leaf[subject.CN] ="Example")"})}),
    testkit::kDescriptionName);

}  // namespace
}  // namespace codesign
