/*
 * Table test: each row gives a raw path, the standardizedPath result it must yield, and whether
 * checkPath passes it. Both functions are checked on every row. The rows cover separators, "." and
 * "..", escaping out of or across the folders, near-miss names, case, backslash, relative, empty
 * and root paths, and NUL.
 */
#include "service/folder_check.hpp"

#include <gtest/gtest.h>

#include "tests/support/rows.hpp"

namespace service {
namespace {

using testkit::PrintTo;

using namespace std::string_literals;

// `standardized` is std::nullopt for input that standardizedPath rejects; every such row also has
// `passes` false.
struct PathCase {
  std::string description;
  std::string path;
  std::optional<std::string> standardized;
  bool passes;
};

class FolderCheckTest : public testing::TestWithParam<PathCase> {};

TEST_P(FolderCheckTest, StandardizesAndChecks) {
  const PathCase& row = GetParam();
  EXPECT_EQ(standardizedPath(row.path), row.standardized);
  EXPECT_EQ(checkPath(row.path), row.passes);
}

// The standardized form many rows expect. "TrailingSeparatorDropped" and "NulAtEnd" build their
// input by appending to it.
const std::string kJob = "/Library/LaunchAgents/job.plist";

// The NUL rows use ""s literals so the std::string keeps the embedded '\0'. A plain literal would
// end at the NUL, leaving "/Library/LaunchAgents/job", which passes. Only exact "." and ".." are
// special, so "..." stays as a name and passes. ".." at the root is dropped, so "DotDotAtRoot"
// still reaches the folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, FolderCheckTest,
    testing::Values(
        PathCase{"AgentsEntry", kJob, kJob, true},
        PathCase{"DaemonsEntry", "/Library/LaunchDaemons/job.plist",
                 "/Library/LaunchDaemons/job.plist", true},
        PathCase{"AnyDepth", "/Library/LaunchAgents/sub/job.plist",
                 "/Library/LaunchAgents/sub/job.plist", true},
        PathCase{"FolderItself", "/Library/LaunchAgents", "/Library/LaunchAgents", false},
        PathCase{"DaemonsFolderItself", "/Library/LaunchDaemons/", "/Library/LaunchDaemons", false},
        PathCase{"FolderWithTrailingSeparator", "/Library/LaunchAgents/", "/Library/LaunchAgents",
                 false},
        PathCase{"FolderDot", "/Library/LaunchAgents/.", "/Library/LaunchAgents", false},
        PathCase{"FolderViaDotDot", "/Library/LaunchAgents/job/..", "/Library/LaunchAgents", false},
        PathCase{"TrailingSeparatorDropped", kJob + "/", kJob, true},
        PathCase{"RepeatedSeparators", "/Library//LaunchAgents//job.plist", kJob, true},
        PathCase{"LeadingDoubleSeparator", "//Library/LaunchAgents/job.plist", kJob, true},
        PathCase{"DotComponent", "/Library/./LaunchAgents/job.plist", kJob, true},
        PathCase{"AcrossToDaemons", "/Library/LaunchAgents/../LaunchDaemons/job.plist",
                 "/Library/LaunchDaemons/job.plist", true},
        PathCase{"OutThroughDotDot", "/Library/LaunchAgents/../../etc/job.plist", "/etc/job.plist",
                 false},
        PathCase{"DotDotAtRoot", "/../Library/LaunchAgents/job.plist", kJob, true},
        PathCase{"RepeatedSeparatorDotDotTrailing", "/Library/LaunchAgents//sub/../job.plist/",
                 kJob, true},
        PathCase{"ThreeDotsIsAName", "/Library/LaunchAgents/...", "/Library/LaunchAgents/...",
                 true},
        PathCase{"NameStartingWithDot", "/Library/LaunchAgents/.job.plist",
                 "/Library/LaunchAgents/.job.plist", true},
        PathCase{"FolderNamePrefix", "/Library/LaunchAgentsX/job.plist",
                 "/Library/LaunchAgentsX/job.plist", false},
        PathCase{"FolderNameWithSuffix", "/Library/LaunchAgents.plist",
                 "/Library/LaunchAgents.plist", false},
        PathCase{"CaseMatters", "/library/launchagents/job.plist",
                 "/library/launchagents/job.plist", false},
        PathCase{"BackslashIsNoSeparator", "/Library/LaunchAgents\\job.plist",
                 "/Library/LaunchAgents\\job.plist", false},
        PathCase{"Relative", "Library/LaunchAgents/job.plist", std::nullopt, false},
        PathCase{"Empty", "", std::nullopt, false}, PathCase{"Root", "/", "/", false},
        PathCase{"OnlyDotDots", "/../..", "/", false},
        PathCase{"NulInside", "/Library/LaunchAgents/job\0.plist"s, std::nullopt, false},
        PathCase{"NulAtEnd", kJob + "\0"s, std::nullopt, false},
        PathCase{"FolderNestedElsewhere", "/tmp/Library/LaunchAgents/job.plist",
                 "/tmp/Library/LaunchAgents/job.plist", false}),
    testkit::kDescriptionName);

}  // namespace
}  // namespace service
