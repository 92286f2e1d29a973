/*
 * Checks the request record's contract. A record is made only with a kind, and each setter shares
 * its object rather than copying it, then lets go of the old one. The destructor releases the
 * fields in declaration order. The two factories set the kind, apply the character limit to the
 * job definition and give null when a subclass constructor throws. URL field tests run once per
 * field through member pointers, and limit tests run once per row of texts built around
 * kPlistStringCharacterLimit.
 */
#include "action/priviledged_action.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "action/record_test_support.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/text.hpp"

namespace action {
namespace {

using testkit::PrintTo;

// Records are shared objects made only with a kind: no plain initializer, no copies, no
// equality of their own.
static_assert(!std::is_default_constructible_v<PriviledgedAction>);
static_assert(!std::is_copy_constructible_v<PriviledgedAction>);
static_assert(!std::is_move_constructible_v<PriviledgedAction>);
static_assert(!std::is_copy_assignable_v<PriviledgedAction>);
static_assert(!std::is_move_assignable_v<PriviledgedAction>);
// Records have no operator== of their own; the tests compare the shared_ptrs that hold objects,
// which compares identity.
static_assert(!std::equality_comparable<PriviledgedAction>);
// The constructor is explicit, so a bare kind never turns into a record where one is expected.
static_assert(!std::is_convertible_v<PriviledgedType, PriviledgedAction>);

using testing_support::textOf;
using testing_support::urlFrom;

using testkit::repeated;

// All four kinds, so each per-kind loop covers the whole enum.
const PriviledgedType kKinds[] = {PriviledgedType::save, PriviledgedType::saveAndLoad,
                                  PriviledgedType::remove, PriviledgedType::quit};

TEST(PriviledgedActionTest, DesignatedInitializerSetsTheDefaults) {
  for (PriviledgedType kind : kKinds) {
    // A stack record works, since construction in place needs neither a copy nor a move.
    PriviledgedAction record(kind);
    EXPECT_EQ(record.type(), kind);
    EXPECT_TRUE(record.presentError());
    EXPECT_EQ(record.url(), nullptr);
    EXPECT_EQ(record.deleteURL(), nullptr);
    EXPECT_EQ(record.testURL(), nullptr);
    EXPECT_EQ(record.plistString(), nullptr);
  }
}

// Values beside and far from 0..3. 4 is one past quit, while -1 and the minimum become 2^64−1 and
// 2^63 under the unsigned comparison in priviledgedTypeFromRaw, so every one is refused.
const std::int64_t kNotKinds[] = {4, -1, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};

TEST(PriviledgedActionTest, RefusesAKindCastFromAnotherInteger) {
  for (std::int64_t raw : kNotKinds) {
    // A static_cast to an enum with a fixed std::int64_t underlying type is defined for any int64
    // value, which is how a value outside the four can reach a record.
    const auto notAKind = static_cast<PriviledgedType>(raw);
    // Braces make a temporary: with parentheses the statement inside the macro would declare a
    // variable named notAKind instead of calling the constructor. The raw value is streamed into
    // the failure message.
    EXPECT_THROW(PriviledgedAction{notAKind}, std::invalid_argument) << raw;

    PriviledgedAction record(PriviledgedType::saveAndLoad);
    EXPECT_THROW(record.setType(notAKind), std::invalid_argument) << raw;
    // checkedKind throws before the assignment, so the earlier kind stays.
    EXPECT_EQ(record.type(), PriviledgedType::saveAndLoad);
  }
}

TEST(PriviledgedActionTest, SetTypeChangesOnlyTheType) {
  auto url = urlFrom("file:///a");
  auto text = textOf("text");
  for (PriviledgedType kind : kKinds) {
    // Starting from quit and looping over every kind, quit included, checks both a change and a
    // set to the same value.
    PriviledgedAction record(PriviledgedType::quit);
    record.setPresentError(false);
    record.setUrl(url);
    record.setDeleteURL(url);
    record.setTestURL(url);
    record.setPlistString(text);
    record.setType(kind);
    EXPECT_EQ(record.type(), kind);
    EXPECT_EQ(rawValue(record.type()), rawValue(kind));
    // Every other field keeps what was set above; the object fields are compared by pointer, so
    // they must still be the very same objects.
    EXPECT_FALSE(record.presentError());
    EXPECT_EQ(record.url(), url);
    EXPECT_EQ(record.deleteURL(), url);
    EXPECT_EQ(record.testURL(), url);
    EXPECT_EQ(record.plistString(), text);
  }
}

struct FlagRow {
  std::string description;
  int argument;
  bool stored;
};

class PresentErrorTest : public testing::TestWithParam<FlagRow> {};

TEST_P(PresentErrorTest, StoresExactlyTrueOrFalse) {
  PriviledgedAction record(PriviledgedType::save);
  // The int argument converts to bool at the call, so the record never sees the int itself.
  record.setPresentError(GetParam().argument);
  EXPECT_EQ(record.presentError(), GetParam().stored);
  // Read back through int, the stored flag is exactly 1 or 0.
  EXPECT_EQ(static_cast<int>(record.presentError()), GetParam().stored ? 1 : 0);
}

// 256 has a zero low byte, so its row tells a conversion to bool, which yields true, apart from a
// cut to one byte; 2 and -1 cover other non-zero values.
INSTANTIATE_TEST_SUITE_P(Flags, PresentErrorTest,
                         testing::Values(FlagRow{"Zero", 0, false}, FlagRow{"One", 1, true},
                                         FlagRow{"Two", 2, true}, FlagRow{"MinusOne", -1, true},
                                         FlagRow{"TwoHundredFiftySix", 256, true}),
                         testkit::kDescriptionName);

// The four object fields behave alike; each row reaches one of them.
struct FieldRow {
  std::string description;
  // Pointers to one field's getter and setter. Their signatures fit only the URL fields, so
  // plistString, whose type differs, has its own tests below.
  std::shared_ptr<const platform::Url> (PriviledgedAction::*get)() const;
  void (PriviledgedAction::*set)(std::shared_ptr<const platform::Url>);
};

class UrlFieldTest : public testing::TestWithParam<FieldRow> {
 protected:
  // Calls the row's getter on the fixture's record through the member pointer; the result is a new
  // share of the field's object.
  std::shared_ptr<const platform::Url> get() const { return (record_.*GetParam().get)(); }
  void set(std::shared_ptr<const platform::Url> url) { (record_.*GetParam().set)(std::move(url)); }

  // gtest builds a new fixture for each test, so every test starts with empty fields on a fresh
  // save record.
  PriviledgedAction record_{PriviledgedType::save};
};

TEST_P(UrlFieldTest, SharesTheObjectWithoutCopying) {
  auto url = urlFrom("https://example.com/a?b#c");
  set(url);
  EXPECT_EQ(get(), url);
  // Two shares, the test's and the field's. The temporary returned by get() above is gone by now,
  // and a copied Url would have left a count of 1.
  EXPECT_EQ(url.use_count(), 2);
}

TEST_P(UrlFieldTest, WhatAGetterReturnedOutlivesANewAssignment) {
  auto first = urlFrom("file:///first");
  std::weak_ptr<const platform::Url> watch = first;
  set(std::move(first));
  // A second share, taken before the field is overwritten.
  std::shared_ptr<const platform::Url> got = get();
  set(urlFrom("file:///second"));
  // The setter gave up the record's share of the first object, but the share in got keeps it
  // alive.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(got->path(), "/first");
  EXPECT_EQ(get()->path(), "/second");
  got.reset();
  // Once got is reset nothing holds the first object, which shows the record kept no share of its
  // own.
  EXPECT_TRUE(watch.expired());
}

// set(get()) passes a copy of the held pointer, so during the swap the argument holds its own
// share and the object cannot end in between.
TEST_P(UrlFieldTest, AssigningTheHeldObjectKeepsItAlive) {
  auto url = urlFrom("file:///a");
  std::weak_ptr<const platform::Url> watch = url;
  set(std::move(url));
  set(get());
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(get(), watch.lock());
  // Only the record's share is left: the argument's copy ended with the setter, and the
  // temporaries from get() and lock() on the line above are gone.
  EXPECT_EQ(watch.use_count(), 1);
}

TEST_P(UrlFieldTest, AssigningNullGivesUpTheObject) {
  auto url = urlFrom("file:///a");
  std::weak_ptr<const platform::Url> watch = url;
  set(std::move(url));
  set(nullptr);
  // The swap moved the only share into the setter's parameter, which drops it on return, so the
  // object ends with the call.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(get(), nullptr);
}

// Three rows, one per URL field.
INSTANTIATE_TEST_SUITE_P(Fields, UrlFieldTest,
                         testing::Values(FieldRow{"Url", &PriviledgedAction::url,
                                                  &PriviledgedAction::setUrl},
                                         FieldRow{"DeleteUrl", &PriviledgedAction::deleteURL,
                                                  &PriviledgedAction::setDeleteURL},
                                         FieldRow{"TestUrl", &PriviledgedAction::testURL,
                                                  &PriviledgedAction::setTestURL}),
                         testkit::kDescriptionName);

TEST(PlistStringTest, IsSharedSoLaterChangesShowThrough) {
  PriviledgedAction record(PriviledgedType::save);
  // A non-const string that the record shares as const: record and test point at one object, and
  // the test can still change it.
  auto text = std::make_shared<std::string>("<plist/>");
  record.setPlistString(text);
  text->append(" changed");
  // Compares pointers across the const conversion: the record holds the same object, not a copy
  // taken at the setter call.
  EXPECT_EQ(record.plistString(), text);
  EXPECT_EQ(*record.plistString(), "<plist/> changed");
}

TEST(PlistStringTest, SetterStoresATextOverTheLimitWhole) {
  PriviledgedAction record(PriviledgedType::save);
  // A text well over the limit. setPlistString applies no limit; only initWithUrl does.
  auto text = textOf(repeated("a", kPlistStringCharacterLimit + 1000));
  record.setPlistString(text);
  EXPECT_EQ(record.plistString(), text);
}

TEST(PlistStringTest, AssigningTheHeldTextKeepsItAndNullGivesItUp) {
  PriviledgedAction record(PriviledgedType::save);
  auto text = textOf("text");
  std::weak_ptr<const std::string> watch = text;
  record.setPlistString(std::move(text));
  // The argument is a copy of the held pointer, so the text survives the swap; the null assignment
  // below then drops the last share.
  record.setPlistString(record.plistString());
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*record.plistString(), "text");
  record.setPlistString(nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(record.plistString(), nullptr);
}

// Objects whose end is written into a log, to see when and in what order a record lets go.
class TeardownLog {
 public:
  // The deleter writes the field's name and then deletes the object, so ends_ lists objects in the
  // order their last shares go. It captures this, so the log must outlive every pointer it hands
  // out, which the tests ensure by declaring it first.
  std::shared_ptr<const platform::Url> url(std::string name) {
    return {new platform::Url(platform::Url::fileURLWithPath("/" + name)),
            [this, name](const platform::Url* object) {
              ends_.push_back(name);
              delete object;
            }};
  }
  // Same as url(), for a job definition text.
  std::shared_ptr<const std::string> text(std::string name) {
    return {new std::string(name), [this, name](const std::string* object) {
              ends_.push_back(name);
              delete object;
            }};
  }
  const std::vector<std::string>& ends() const { return ends_; }

 private:
  std::vector<std::string> ends_;
};

TEST(TeardownTest, GivesUpTheObjectsOnceInFieldOrder) {
  TeardownLog log;
  {
    // Inside the block only the record holds each object, so its destruction ends them all.
    auto record = std::make_shared<PriviledgedAction>(PriviledgedType::save);
    // Set in the opposite order, so that neither order of setting shows through.
    record->setPlistString(log.text("plistString"));
    record->setTestURL(log.url("testURL"));
    record->setDeleteURL(log.url("deleteURL"));
    record->setUrl(log.url("url"));
    EXPECT_TRUE(log.ends().empty());
  }
  // Plain member destruction would go in reverse declaration order, plistString first. The
  // destructor's resets give url, deleteURL, testURL, plistString instead, each exactly once.
  EXPECT_EQ(log.ends(), (std::vector<std::string>{"url", "deleteURL", "testURL", "plistString"}));
}

TEST(TeardownTest, DropsOnlyItsOwnShareAndPassesOverEmptyFields) {
  auto url = urlFrom("file:///a");
  auto text = textOf("text");
  {
    PriviledgedAction record(PriviledgedType::save);
    record.setUrl(url);
    record.setPlistString(text);
    // Two shares each, the test's and the record's.
    EXPECT_EQ(url.use_count(), 2);
    EXPECT_EQ(text.use_count(), 2);
  }
  // The record's destruction dropped only its own share, and resetting its empty deleteURL and
  // testURL fields released nothing.
  EXPECT_EQ(url.use_count(), 1);
  EXPECT_EQ(text.use_count(), 1);
}

TEST(InitWithDeleteUrlTest, MakesARemoveRecord) {
  auto url = urlFrom("file:///Library/LaunchAgents/a.plist");
  // The class argument defaults to PriviledgedAction.
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithDeleteURL(url);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type(), PriviledgedType::remove);
  EXPECT_TRUE(record->presentError());
  EXPECT_EQ(record->deleteURL(), url);
  EXPECT_EQ(record->url(), nullptr);
  EXPECT_EQ(record->testURL(), nullptr);
  // Only deleteURL is set; the other object fields keep the constructor's empty values, and
  // presentError its true.
  EXPECT_EQ(record->plistString(), nullptr);
}

TEST(InitWithDeleteUrlTest, TakesNoUrl) {
  // A null URL is stored as given, and the record is still made.
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithDeleteURL(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type(), PriviledgedType::remove);
  EXPECT_EQ(record->deleteURL(), nullptr);
}

TEST(InitWithUrlTest, MakesASaveRecordSharingItsArguments) {
  auto url = urlFrom("file:///Library/LaunchAgents/a.plist");
  auto text = std::make_shared<std::string>("<plist/>");
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithUrl(url, text);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type(), PriviledgedType::save);
  EXPECT_TRUE(record->presentError());
  EXPECT_EQ(record->url(), url);
  // The text is within the limit, so the record keeps the very object passed.
  EXPECT_EQ(record->plistString(), text);
  EXPECT_EQ(record->deleteURL(), nullptr);
  EXPECT_EQ(record->testURL(), nullptr);
}

TEST(InitWithUrlTest, KeepsAUrlOfAnySchemeUnchanged) {
  // A URL that names no file: initWithUrl stores it untouched, and the empty text counts 0
  // characters, within the limit.
  auto url = urlFrom("mailto:x@y");
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithUrl(url, textOf(""));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->url(), url);
  EXPECT_EQ(record->url()->absoluteString(), "mailto:x@y");
}

TEST(InitWithUrlTest, TakesNoUrl) {
  // Even with a null URL, initWithUrl makes the record and keeps the one-character text.
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithUrl(nullptr, textOf("x"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type(), PriviledgedType::save);
  EXPECT_EQ(record->url(), nullptr);
  EXPECT_EQ(*record->plistString(), "x");
}

TEST(InitWithUrlTest, NullTextLeavesTheTextEmpty) {
  auto url = urlFrom("file:///a");
  // A null text skips counting and leaves the field empty, while the URL is still set.
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithUrl(url, nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->url(), url);
  EXPECT_EQ(record->plistString(), nullptr);
}

// The text is built from `times` repetitions of `unit` followed by `suffix`; `stored` says whether
// initWithUrl keeps it.
struct LimitRow {
  std::string description;
  std::string unit;
  std::size_t times;
  std::string suffix;
  bool stored;
};

class TextLimitTest : public testing::TestWithParam<LimitRow> {};

TEST_P(TextLimitTest, KeepsTheTextOnlyWithinTheLimit) {
  const LimitRow& row = GetParam();
  auto url = urlFrom("file:///a");
  auto text = textOf(repeated(row.unit, row.times) + row.suffix);
  std::shared_ptr<PriviledgedAction> record = PriviledgedAction::initWithUrl(url, text);
  ASSERT_NE(record, nullptr);
  // Kept means the same object as passed; refused means an empty field, never a shortened text.
  EXPECT_EQ(record->plistString(), row.stored ? text : nullptr);
  EXPECT_EQ(record->url(), url);
  EXPECT_EQ(record->type(), PriviledgedType::save);
  EXPECT_TRUE(record->presentError());
}

constexpr std::size_t kLimit = kPlistStringCharacterLimit;

INSTANTIATE_TEST_SUITE_P(
    Texts, TextLimitTest,
    testing::Values(LimitRow{"Empty", "", 0, "", true},
                    LimitRow{"AsciiAtLimit", "a", kLimit, "", true},
                    LimitRow{"AsciiPastLimit", "a", kLimit + 1, "", false},
                    LimitRow{"CombiningMarksAtLimit", "e\u0301", kLimit, "", true},
                    LimitRow{"CombiningMarksPastLimit", "e\u0301", kLimit + 1, "", false},
                    LimitRow{"OutsideBmpAtLimit", "\U0001F600", kLimit, "", true},
                    LimitRow{"OutsideBmpPastLimit", "\U0001F600", kLimit + 1, "", false},
                    LimitRow{"CrLfPairsAtLimit", "\r\n", kLimit, "", true},
                    LimitRow{"CrLfPairsPastLimit", "\r\n", kLimit + 1, "", false},
                    LimitRow{"HangulJamoAtLimit", "\u1100\u1161\u11A8", kLimit, "", true},
                    LimitRow{"HangulJamoPastLimit", "\u1100\u1161\u11A8", kLimit + 1, "", false},
                    LimitRow{"InvalidBytesAtLimit", "\xFF", kLimit, "", true},
                    LimitRow{"InvalidBytesPastLimit", "\xFF", kLimit + 1, "", false},
                    LimitRow{"MarkAfterTheLastCharacterJoinsIt", "a", kLimit, "\u0301", true},
                    LimitRow{"InvalidByteAfterTheLimit", "a", kLimit, "\xFF", false},
                    LimitRow{"OneCharacterOfManyMarks", "\u0301", 4 * kLimit, "", true},
                    LimitRow{"FarPastLimit", "a", 4 * kLimit, "", false}),
    testkit::kDescriptionName);

// A subclass whose constructor, its override of the designated initializer, sets the text.
class PresetTextAction : public PriviledgedAction {
 public:
  // Runs as the factories' designated initializer. The base constructor checks the kind, then the
  // body stores a text of its own, and kindGiven keeps the kind the factory passed.
  explicit PresetTextAction(PriviledgedType type) : PriviledgedAction(type), kindGiven(type) {
    setPlistString(std::make_shared<const std::string>("preset"));
  }

  PriviledgedType kindGiven;
};

TEST(SubclassTest, OverrideRunsWithTheInitializersKind) {
  auto url = urlFrom("file:///a");
  std::shared_ptr<PresetTextAction> removeRecord =
      PriviledgedAction::initWithDeleteURL<PresetTextAction>(url);
  ASSERT_NE(removeRecord, nullptr);
  // initWithDeleteURL builds with remove.
  EXPECT_EQ(removeRecord->kindGiven, PriviledgedType::remove);
  EXPECT_EQ(removeRecord->deleteURL(), url);
  // initWithDeleteURL leaves plistString alone, so the constructor's preset stays.
  EXPECT_EQ(*removeRecord->plistString(), "preset");

  std::shared_ptr<PresetTextAction> saveRecord =
      PriviledgedAction::initWithUrl<PresetTextAction>(url, textOf("<plist/>"));
  ASSERT_NE(saveRecord, nullptr);
  EXPECT_EQ(saveRecord->kindGiven, PriviledgedType::save);
  EXPECT_EQ(saveRecord->url(), url);
}

TEST(SubclassTest, TextWithinTheLimitReplacesTheOverridesText) {
  auto text = textOf("<plist/>");
  auto record = PriviledgedAction::initWithUrl<PresetTextAction>(urlFrom("file:///a"), text);
  ASSERT_NE(record, nullptr);
  // initWithUrl replaces the preset with the text it was given.
  EXPECT_EQ(record->plistString(), text);
}

TEST(SubclassTest, TextOverTheLimitLeavesNoText) {
  auto record = PriviledgedAction::initWithUrl<PresetTextAction>(urlFrom("file:///a"),
                                                                 textOf(repeated("a", kLimit + 1)));
  ASSERT_NE(record, nullptr);
  // Over the limit the field is emptied, so the preset does not survive as a fallback.
  EXPECT_EQ(record->plistString(), nullptr);
}

// A subclass whose designated initializer yields nothing: its constructor throws.
class RefusingAction : public PriviledgedAction {
 public:
  // The base part is built and then the body throws; make() catches the exception and returns
  // null.
  explicit RefusingAction(PriviledgedType type) : PriviledgedAction(type) {
    throw std::runtime_error("refused");
  }
};

TEST(SubclassTest, InitializerThatYieldsNothingGivesNullAndStoresNothing) {
  auto url = urlFrom("file:///a");
  auto text = textOf("<plist/>");
  EXPECT_EQ(PriviledgedAction::initWithDeleteURL<RefusingAction>(url), nullptr);
  EXPECT_EQ(PriviledgedAction::initWithUrl<RefusingAction>(url, text), nullptr);
  // Back to one share each: the copies passed to the factories ended with the calls, and no record
  // was made to keep them.
  EXPECT_EQ(url.use_count(), 1);
  EXPECT_EQ(text.use_count(), 1);
}

}  // namespace
}  // namespace action
