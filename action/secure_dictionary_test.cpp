/*
 * Tests how PriviledgedAction::secureDictionary turns a record into a plist dictionary. "type" is
 * always an integer and "presentError" is always a boolean. "path", "deletePath", "testPath" and
 * "plistString" appear only when the record holds that field, and the URL entries appear only when
 * the URL has a path. Records are built either from a kind plus setters, or through initWithUrl
 * and initWithDeleteURL, and most tests compare the whole dictionary so that any extra entry
 * fails. The last test shows each call takes a fresh snapshot of the record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "action/priviledged_action.hpp"
#include "action/record_test_support.hpp"
#include "tests/support/rows.hpp"

namespace action {
namespace {

using testkit::PrintTo;

using namespace std::string_literals;

using testing_support::textOf;
using testing_support::urlFrom;

// Pairs each kind with the integer that "type" must hold for it, and description names the
// generated test.
struct KindRow {
  std::string description;
  PriviledgedType kind;
  std::int64_t raw;
};

class BareRecordTest : public testing::TestWithParam<KindRow> {};

// A record built from a kind alone writes exactly these two entries, and presentError starts out
// true.
TEST_P(BareRecordTest, HasExactlyTypeAndPresentError) {
  PriviledgedAction record(GetParam().kind);
  EXPECT_EQ(record.secureDictionary(), (plist::Dictionary{{"type", plist::Value(GetParam().raw)},
                                                          {"presentError", plist::Value(true)}}));
}

// The raw values 0 to 3 pin the numbering of save, saveAndLoad, remove and quit, so reordering the
// kinds breaks these rows.
INSTANTIATE_TEST_SUITE_P(Kinds, BareRecordTest,
                         testing::Values(KindRow{"Save", PriviledgedType::save, 0},
                                         KindRow{"SaveAndLoad", PriviledgedType::saveAndLoad, 1},
                                         KindRow{"Remove", PriviledgedType::remove, 2},
                                         KindRow{"Quit", PriviledgedType::quit, 3}),
                         testkit::kDescriptionName);

// This test checks the variant alternatives rather than equality alone, so a "type" stored as any
// other alternative fails, and the false shows that setPresentError reaches the output.
TEST(SecureDictionaryTest, TypeIsAnIntegerAndPresentErrorABoolean) {
  PriviledgedAction record(PriviledgedType::remove);
  record.setPresentError(false);
  plist::Dictionary dictionary = record.secureDictionary();
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(dictionary.at("type").storage()));
  ASSERT_TRUE(std::holds_alternative<bool>(dictionary.at("presentError").storage()));
  EXPECT_FALSE(std::get<bool>(dictionary.at("presentError").storage()));
  EXPECT_EQ(dictionary.size(), 2u);
}

// initWithUrl makes a save record (type 0) whose "path" is the URL's path, here
// "/Library/LaunchAgents/a.plist", and whose "plistString" is the text.
TEST(SecureDictionaryTest, SaveRecordFromInitWithUrl) {
  auto record = PriviledgedAction::initWithUrl(urlFrom("file:///Library/LaunchAgents/a.plist"),
                                               textOf("<plist/>"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->secureDictionary(),
            (plist::Dictionary{{"type", plist::Value(std::int64_t{0})},
                               {"presentError", plist::Value(true)},
                               {"path", plist::Value("/Library/LaunchAgents/a.plist")},
                               {"plistString", plist::Value("<plist/>")}}));
}

// Text one character over kPlistStringCharacterLimit still yields a record and a "path", but no
// "plistString" entry.
TEST(SecureDictionaryTest, TextOverTheLimitFromInitWithUrlIsNotWritten) {
  auto record = PriviledgedAction::initWithUrl(
      urlFrom("file:///a"), textOf(std::string(kPlistStringCharacterLimit + 1, 'a')));
  ASSERT_NE(record, nullptr);
  plist::Dictionary dictionary = record->secureDictionary();
  EXPECT_FALSE(dictionary.contains("plistString"));
  EXPECT_EQ(dictionary.at("path"), plist::Value("/a"));
}

// initWithDeleteURL makes a remove record (type 2) that writes only "deletePath" besides the two
// fixed entries.
TEST(SecureDictionaryTest, RemoveRecordFromInitWithDeleteUrl) {
  auto record =
      PriviledgedAction::initWithDeleteURL(urlFrom("file:///Library/LaunchAgents/a.plist"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->secureDictionary(),
            (plist::Dictionary{{"type", plist::Value(std::int64_t{2})},
                               {"presentError", plist::Value(true)},
                               {"deletePath", plist::Value("/Library/LaunchAgents/a.plist")}}));
}

// The kind does not filter the URL entries, so a remove record still writes "path" next to
// "deletePath" and "testPath".
TEST(SecureDictionaryTest, AllThreeUrlsOnARemoveRecord) {
  PriviledgedAction record(PriviledgedType::remove);
  record.setUrl(urlFrom("file:///u"));
  record.setDeleteURL(urlFrom("file:///d"));
  record.setTestURL(urlFrom("file:///t"));
  EXPECT_EQ(record.secureDictionary(), (plist::Dictionary{{"type", plist::Value(std::int64_t{2})},
                                                          {"presentError", plist::Value(true)},
                                                          {"path", plist::Value("/u")},
                                                          {"deletePath", plist::Value("/d")},
                                                          {"testPath", plist::Value("/t")}}));
}

// What each URL field writes, for URLs with and without a path.
struct PathRow {
  std::string description;
  std::string url;
  // std::nullopt means none of the three path keys may appear.
  std::optional<std::string> entry;
};

class PathEntryTest : public testing::TestWithParam<PathRow> {};

// All three URL fields get the same URL, so each row shows the three keys are derived the same
// way.
TEST_P(PathEntryTest, WritesThePathOnlyWhenThereIsOne) {
  const PathRow& row = GetParam();
  PriviledgedAction record(PriviledgedType::save);
  record.setUrl(urlFrom(row.url));
  record.setDeleteURL(urlFrom(row.url));
  record.setTestURL(urlFrom(row.url));
  record.setPlistString(textOf("text"));
  plist::Dictionary expected{{"type", plist::Value(std::int64_t{0})},
                             {"presentError", plist::Value(true)},
                             {"plistString", plist::Value("text")}};
  if (row.entry) {
    for (const char* key : {"path", "deletePath", "testPath"}) {
      expected.emplace(key, plist::Value(*row.entry));
    }
  }
  EXPECT_EQ(record.secureDictionary(), expected);
}

INSTANTIATE_TEST_SUITE_P(Urls, PathEntryTest,
                         testing::Values(PathRow{"FileUrl", "file:///a/b", "/a/b"},
                                         PathRow{"NotStandardized", "file:///a/../b/./c/",
                                                 "/a/../b/./c"},
                                         PathRow{"Decoded", "file:///a%20b", "/a b"},
                                         PathRow{"NulKept", "file:///a%00b", "/a\0b"s},
                                         PathRow{"OtherScheme", "https://example.com/a?q", "/a"},
                                         PathRow{"EmptyPath", "http://host", ""},
                                         PathRow{"NoPath", "mailto:x@y", std::nullopt}),
                         testkit::kDescriptionName);

// An empty text is still written, so "plistString" tracks whether text is set, not its length.
TEST(SecureDictionaryTest, EmptyTextIsWrittenEmpty) {
  PriviledgedAction record(PriviledgedType::save);
  record.setPlistString(textOf(""));
  EXPECT_EQ(record.secureDictionary().at("plistString"), plist::Value(""));
}

// Text set through setPlistString is written in full at four times the limit, so the limit only
// takes effect in initWithUrl.
TEST(SecureDictionaryTest, TextSetDirectlyIsWrittenWhateverItsLength) {
  PriviledgedAction record(PriviledgedType::save);
  const std::string text(4 * kPlistStringCharacterLimit, 'a');
  record.setPlistString(textOf(text));
  EXPECT_EQ(record.secureDictionary().at("plistString"), plist::Value(text));
}

TEST(SecureDictionaryTest, HoldsTheFieldsAsTheyWereAtTheCall) {
  PriviledgedAction record(PriviledgedType::save);
  auto text = std::make_shared<std::string>("first");
  record.setPlistString(text);
  record.setUrl(urlFrom("file:///a"));
  const plist::Dictionary first = record.secureDictionary();
  EXPECT_EQ(record.secureDictionary(), first);

  // `first` keeps "/a" and "first" after both changes, while the next call sees "/b" and "second".
  // So the dictionary holds copies, and the record reads the shared string at each call.
  record.setUrl(urlFrom("file:///b"));
  *text = "second";
  const plist::Dictionary second = record.secureDictionary();
  EXPECT_EQ(first.at("path"), plist::Value("/a"));
  EXPECT_EQ(first.at("plistString"), plist::Value("first"));
  EXPECT_EQ(second.at("path"), plist::Value("/b"));
  EXPECT_EQ(second.at("plistString"), plist::Value("second"));
}

}  // namespace
}  // namespace action
