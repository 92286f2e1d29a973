/*
 * Checks Url against tables of cases. For parse() on valid text, the text must come back unchanged
 * along with the expected path; on invalid text, parse() must give nothing. For fileURLWithPath(),
 * the path must encode to the expected text, and its path must match both read directly and after
 * reparsing that text. Each row's description names its test case through
 * testkit::kDescriptionName. A last test runs every byte value through the encode-then-parse round
 * trip.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/support/rows.hpp"

namespace platform {
namespace {

using testkit::PrintTo;

using namespace std::string_literals;

// A path of nullopt expects a URL with no hierarchical path, as in "mailto:x@y" or "x:"; an empty
// string expects an empty path instead.
struct ParseRow {
  std::string description;
  std::string text;
  std::optional<std::string> path;
};

class UrlParseTest : public testing::TestWithParam<ParseRow> {};

TEST_P(UrlParseTest, GivesThePathAndKeepsTheText) {
  const ParseRow& row = GetParam();
  std::optional<Url> url = Url::parse(row.text);
  // Stops the case before url is dereferenced; every row of this suite is valid text.
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path(), row.path);
  EXPECT_EQ(url->absoluteString(), row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlParseTest,
    testing::Values(
        ParseRow{"FileUrl", "file:///Library/LaunchAgents/a.plist",
                 "/Library/LaunchAgents/a.plist"},
        ParseRow{"FileUrlWithHost", "file://host/a", "/a"},
        ParseRow{"TrailingSlashDropped", "file:///a/b/", "/a/b"},
        ParseRow{"OnlyOneTrailingSlashDropped", "file:///a//", "/a/"},
        ParseRow{"RootKept", "file:///", "/"},
        ParseRow{"LeadingDoubleSlashKept", "file:////a", "//a"},
        ParseRow{"EmptySegmentsKept", "file:///a//b", "/a//b"},
        ParseRow{"DotSegmentsKept", "file:///a/./b/../c", "/a/./b/../c"},
        ParseRow{"EscapesDecoded", "file:///a%20b/%C3%A9%3f", "/a b/\xC3\xA9?"},
        ParseRow{"EscapedSlashIsPartOfAName", "file:///a%2Fb%2f", "/a/b/"},
        ParseRow{"EscapedNulDecodesToNul", "file:///a%00b", "/a\0b"s},
        ParseRow{"EscapedInvalidUtf8DecodedAsBytes", "file:///%FF", "/\xFF"},
        ParseRow{"QueryAndFragmentLeftOut", "http://host/a/b?q=1#f", "/a/b"},
        ParseRow{"HttpWithoutPathIsEmpty", "http://host", ""},
        ParseRow{"HttpQueryWithoutPathIsEmpty", "http://host?q#f", ""},
        ParseRow{"HttpRoot", "http://host/", "/"}, ParseRow{"Ipv6Host", "http://[::1]:80/x", "/x"},
        ParseRow{"OtherSchemeWithAbsolutePath", "x:/a", "/a"},
        ParseRow{"MailtoHasNoPath", "mailto:x@y", std::nullopt},
        ParseRow{"UrnHasNoPath", "urn:a:b", std::nullopt},
        ParseRow{"SchemeAloneHasNoPath", "x:", std::nullopt},
        ParseRow{"FileUrlWithRelativePath", "file:a/b", "a/b"},
        ParseRow{"FileSchemeIgnoresCase", "FILE:a", "a"}, ParseRow{"FileSchemeAlone", "file:", ""},
        ParseRow{"RelativeReference", "a/b/", "a/b"},
        ParseRow{"AbsolutePathReference", "/a/b", "/a/b"},
        ParseRow{"NetworkPathReference", "//host/a", "/a"}, ParseRow{"EmptyReference", "", ""}),
    testkit::kDescriptionName);

struct InvalidRow {
  std::string description;
  std::string text;
};

class UrlParseInvalidTest : public testing::TestWithParam<InvalidRow> {};

TEST_P(UrlParseInvalidTest, GivesNothing) { EXPECT_FALSE(Url::parse(GetParam().text).has_value()); }

// Each text breaks URI syntax, by an unescaped space, NUL or non-ASCII byte, a malformed or cut
// escape, an unclosed IPv6 bracket or a second "#".
INSTANTIATE_TEST_SUITE_P(
    Invalid, UrlParseInvalidTest,
    testing::Values(InvalidRow{"Space", "file:///a b"}, InvalidRow{"NulByte", "file:///a\0b"s},
                    InvalidRow{"BadEscape", "file:///a%zz"}, InvalidRow{"CutEscape", "file:///a%2"},
                    InvalidRow{"NonAsciiByte", "file:///\xC3\xA9"},
                    InvalidRow{"UnclosedIpv6Host", "http://[::1/x"},
                    InvalidRow{"SecondFragment", "a#b#c"},
                    // Fails after the parser has built some segments: nothing may leak.
                    InvalidRow{"FailsLate", "http://host/a/b/c d"}),
    testkit::kDescriptionName);

struct FileRow {
  std::string description;
  std::string path;
  std::string text;
  std::string pathBack;
};

class FileUrlTest : public testing::TestWithParam<FileRow> {};

TEST_P(FileUrlTest, EncodesThePathAndGivesItBack) {
  const FileRow& row = GetParam();
  Url url = Url::fileURLWithPath(row.path);
  EXPECT_EQ(url.absoluteString(), row.text);
  EXPECT_EQ(url.path(), row.pathBack);
  // Reparsing checks that the encoding and pathOf() agree. For "file:a/b", which has no authority
  // and no leading "/", the path is kept only because the scheme is file.
  std::optional<Url> reparsed = Url::parse(url.absoluteString());
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed->path(), row.pathBack);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileUrlTest,
    testing::Values(
        FileRow{"Plain", "/Library/LaunchAgents/a.plist", "file:///Library/LaunchAgents/a.plist",
                "/Library/LaunchAgents/a.plist"},
        FileRow{"Delimiters", "/a b/c?d#e%f[g]", "file:///a%20b/c%3Fd%23e%25f%5Bg%5D",
                "/a b/c?d#e%f[g]"},
        FileRow{"AllowedPunctuationKept", "/a:b@c!$&'()*+,;=-._~", "file:///a:b@c!$&'()*+,;=-._~",
                "/a:b@c!$&'()*+,;=-._~"},
        FileRow{"NonAscii", "/\xC3\xA9", "file:///%C3%A9", "/\xC3\xA9"},
        FileRow{"Nul", "/a\0b"s, "file:///a%00b", "/a\0b"s}, FileRow{"Root", "/", "file:///", "/"},
        FileRow{"TrailingSlashDropped", "/a/", "file:///a/", "/a"},
        FileRow{"LeadingDoubleSlash", "//a", "file:////a", "//a"},
        FileRow{"Relative", "a/b", "file:a/b", "a/b"},
        FileRow{"RelativeWithColon", "a:b", "file:a:b", "a:b"}, FileRow{"Empty", "", "file:", ""}),
    testkit::kDescriptionName);

TEST(FileUrlTest, EveryByteComesBack) {
  for (int byte = 0; byte < 256; ++byte) {
    // The byte sits between "/x" and "y", so no trailing "/" is ever dropped: byte 47 gives
    // "/x/y", byte 37 is written as "%25" and decodes back to "%", and byte 0 stays in the string
    // because of the s suffix.
    const std::string path = "/x"s + static_cast<char>(byte) + "y";
    Url url = Url::fileURLWithPath(path);
    EXPECT_EQ(url.path(), path) << "byte " << byte;
    std::optional<Url> reparsed = Url::parse(url.absoluteString());
    ASSERT_TRUE(reparsed.has_value()) << "byte " << byte;
    EXPECT_EQ(reparsed->path(), path) << "byte " << byte;
  }
}

}  // namespace
}  // namespace platform
