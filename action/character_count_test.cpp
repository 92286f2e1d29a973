/*
 * Checks characterCount() against a table of texts, one test instance per row, each comparing the
 * count with the expected number of user-perceived characters. The rows cover ASCII, combining
 * marks, characters outside the Basic Multilingual Plane, CR LF, Hangul jamo, regional indicators,
 * joiner sequences and ill-formed UTF-8. In the ill-formed rows, each maximal subpart counts once
 * and breaks any joining across it.
 */
#include "action/character_count.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/rows.hpp"

namespace action {
namespace {

using testkit::PrintTo;

using namespace std::string_literals;

struct CountRow {
  std::string description;
  std::string text;
  std::size_t count;
};

class CharacterCountTest : public testing::TestWithParam<CountRow> {};

TEST_P(CharacterCountTest, CountsUserPerceivedCharacters) {
  EXPECT_EQ(characterCount(GetParam().text), GetParam().count);
}

// In "a\xE2\x82" "b" the lead E2 wants two continuations: 82 fits but 'b' does not, so E2 82 is
// one bad sequence and the total is 3. The literal is split so that b is not read into the hex
// escape. In "\xED\xA0\x80" the lead ED caps the next byte at 9F, so ED, A0 and 80 each fail
// alone, giving 3. The s suffix keeps the NUL inside "a\0b", and the row expects 3.
INSTANTIATE_TEST_SUITE_P(
    Texts, CharacterCountTest,
    testing::Values(CountRow{"Empty", "", 0}, CountRow{"Ascii", "abc", 3},
                    CountRow{"NulByte", "a\0b"s, 3}, CountRow{"CombiningMark", "e\u0301", 1},
                    CountRow{"SeveralCombiningMarks", "e\u0301\u0302\u0323x", 2},
                    CountRow{"CombiningMarkAtStart", "\u0301a", 2},
                    CountRow{"OutsideBmp", "\U0001F600\U0001D11E", 2}, CountRow{"CrLf", "\r\n", 1},
                    CountRow{"LfCr", "\n\r", 2}, CountRow{"CrCrLf", "\r\r\n", 2},
                    CountRow{"HangulJamoSyllable", "\u1100\u1161\u11A8", 1},
                    CountRow{"TwoHangulJamoSyllables", "\u1100\u1161\u1100\u1161", 2},
                    CountRow{"HangulSyllableWithTrailingJamo", "\uAC00\u11A8", 1},
                    CountRow{"RegionalIndicatorPair", "\U0001F1EB\U0001F1F7", 1},
                    CountRow{"ThreeRegionalIndicators", "\U0001F1EB\U0001F1F7\U0001F1E9", 2},
                    CountRow{"EmojiZwjSequence", "\U0001F468\u200D\U0001F469", 1},
                    CountRow{"LoneContinuationByte", "\x80", 1},
                    CountRow{"ImpossibleBytes", "\xFF\xFE", 2},
                    CountRow{"CutSequenceIsOne",
                             "a\xE2\x82"
                             "b",
                             3},
                    CountRow{"OverlongNul", "\xC0\x80", 2},
                    CountRow{"EncodedSurrogate", "\xED\xA0\x80", 3},
                    CountRow{"AboveLargestCodePoint", "\xF4\x90\x80\x80", 4},
                    CountRow{"BadBytesJoinNothing", "e\xFF\u0301", 3},
                    CountRow{"BadBytesBetweenCrAndLf", "\r\xFF\n", 3},
                    // A bad byte ends the pairing of regional indicators: a closed pair before
                    // it does not keep the next two apart, and an open one does not reach past.
                    CountRow{"RegionalIndicatorPairsAroundBadByte",
                             "\U0001F1EB\U0001F1F7\xFF\U0001F1E9\U0001F1EA", 3},
                    CountRow{"OpenRegionalIndicatorEndsAtBadByte",
                             "a\U0001F1EB\xFF"
                             "b\U0001F1F7",
                             5}),
    testkit::kDescriptionName);

}  // namespace
}  // namespace action
