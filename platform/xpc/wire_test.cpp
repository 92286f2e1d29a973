/*
 * Checks the wire conversion against real sd-bus messages, with one table of rows per
 * parameterized suite. DecodeTest appends raw D-Bus data the way any client might and compares
 * what readDictionary returns, while RefusalTest expects an Error whose text contains a given
 * phrase. EncodeTest writes through appendDictionary, inspects the signature of the written
 * variant, then rewinds and reads the message back. UnencodableTest expects appendDictionary to
 * throw. Every suite builds on WireTest, which gives each test a fresh message and seals it before
 * it is read.
 */
#include "platform/xpc/wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "tests/support/rows.hpp"

namespace xpc::wire {
namespace {

using testkit::PrintTo;

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

// Messages are made on a bus that talks to nobody: sd-bus makes messages only for a started
// bus, and a pipe is enough to start one. A made message is sealed, as if sent, then read.
class WireTest : public testing::Test {
 protected:
  // sd_bus_set_fd takes the pipe's read end as input and its write end as output. The bus only has
  // to start, since nothing is ever sent, and an ASSERT failure here ends the test before its body
  // runs.
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GE(sd_bus_new(&bus_), 0);
    ASSERT_GE(sd_bus_set_fd(bus_, ends[0], ends[1]), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
    ASSERT_GE(sd_bus_message_new_method_call(bus_, &message_, nullptr, "/", "test.Wire", "Run"), 0);
  }
  // The message is released before the bus it was made on.
  void TearDown() override {
    sd_bus_message_unref(message_);
    sd_bus_close_unref(bus_);
  }

  // sealed() - The message as a receiver would read it.
  sd_bus_message* sealed() {
    // Sealing ends appending, and rewinding with complete set to 1 puts the read position back at
    // the first argument, where readDictionary starts. These are EXPECTs rather than ASSERTs
    // because gtest allows ASSERT only in functions that return void.
    EXPECT_GE(sd_bus_message_seal(message_, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(message_, 1), 0);
    return message_;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_message* message_ = nullptr;
};

// Each row appends one a{sv} (or what a client sent in its place) to a message.
using Append = std::function<int(sd_bus_message*)>;

// nestedVariants() - {"deep": <<...<int64 1>...>>} with `count` variants around the integer.
Append nestedVariants(int count) {
  // Each step runs only while every earlier one has succeeded, and the first negative result is
  // returned. Reading counts the dictionary as level 1 and each variant as one more, so `count`
  // variants put the integer's variant at level count + 1. kMaxDepth - 1 variants reach 64 and are
  // read, kMaxDepth variants reach 65 and are refused, and 10'000 are refused at that same point.
  return [count](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', "deep");
    // Opens count - 1 variants, each declared to hold another variant. The append below adds the
    // last one around the integer, so count 3 writes v(v(v(x 1))).
    for (int i = 1; r >= 0 && i < count; ++i) r = sd_bus_message_open_container(m, 'v', "v");
    if (r >= 0) r = sd_bus_message_append(m, "v", "x", std::int64_t{1});
    // Closes the count - 1 variants, then the entry, then the array.
    for (int i = 1; r >= 0 && i < count; ++i) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  };
}

// Wraps the integer in `count` arrays: count 2 gives [[1]]. When written, the k-th array sits at
// level 2k + 1, so 31 arrays fit within kMaxDepth and 32 are refused at 65.
Value nestedValue(int count) {
  Value value = std::int64_t{1};
  for (int i = 0; i < count; ++i) value = Array{value};
  return value;
}

struct DecodeRow {
  std::string description;
  Append append;
  Dictionary expected;
};

class DecodeTest : public WireTest, public testing::WithParamInterface<DecodeRow> {};

TEST_P(DecodeTest, ReadsTheDictionaryAsSent) {
  ASSERT_GE(GetParam().append(message_), 0);
  EXPECT_EQ(readDictionary(sealed()), GetParam().expected);
}

const DecodeRow kDecodeRows[] = {
    {"empty", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }, {}},
    {"every_integer_width_becomes_signed",
     [](sd_bus_message* m) {
       // Each value is the smallest or largest of its width. The 32-bit minimum is spelled
       // -2147483647 - 1 because 2147483648 does not fit an int, so negating that literal would
       // not yield an int32.
       return sd_bus_message_append(m, "a{sv}", 6, "y", "y", 255, "n", "n", -32768, "q", "q", 65535,
                                    "i", "i", std::int32_t{-2147483647 - 1}, "u", "u",
                                    std::uint32_t{4294967295u}, "x", "x", kInt64Min);
     },
     {{"y", std::int64_t{255}},
      {"n", std::int64_t{-32768}},
      {"q", std::int64_t{65535}},
      {"i", std::int64_t{-2147483648LL}},
      {"u", std::int64_t{4294967295LL}},
      {"x", kInt64Min}}},
    {"unsigned_64_within_signed_range_becomes_signed",
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 1, "t", "t", static_cast<std::uint64_t>(kInt64Max));
     },
     {{"t", kInt64Max}}},
    {"unsigned_64_above_signed_range_stays_unsigned",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "t", "t", kUint64Max); },
     {{"t", kUint64Max}}},
    {"real_boolean_string",
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 4, "d", "d", -0.5, "yes", "b", 1, "no", "b", 0, "s",
                                    "s", "caf\u00e9");
     },
     {{"d", -0.5}, {"yes", true}, {"no", false}, {"s", "caf\u00e9"}}},
    {"bytes_become_data",
     [](sd_bus_message* m) {
       // An "ay" takes its length and then its bytes. "none" has length 0 and reads as empty data,
       // not as a missing value.
       return sd_bus_message_append(m, "a{sv}", 2, "data", "ay", 3, 0, 1, 255, "none", "ay", 0);
     },
     {{"data", Data{0, 1, 255}}, {"none", Data{}}}},
    {"arrays_of_any_accepted_type",
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 3, "av", "av", 2, "x", std::int64_t{1}, "s", "a",
                                    "as", "as", 2, "a", "b", "empty", "ai", 0);
     },
     {{"av", Array{std::int64_t{1}, "a"}}, {"as", Array{"a", "b"}}, {"empty", Array{}}}},
    {"string_keyed_dictionaries_of_any_accepted_type",
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 2, "ss", "a{ss}", 1, "k", "v", "sv", "a{sv}", 1,
                                    "inner", "a{sv}", 0);
     },
     {{"ss", Dictionary{{"k", "v"}}}, {"sv", Dictionary{{"inner", Dictionary{}}}}}},
    {"nested_arrays_and_dictionaries",
     [](sd_bus_message* m) {
       // An array of two dictionaries: the first holds "n" as an ax of two integers, and the
       // second is empty.
       return sd_bus_message_append(m, "a{sv}", 1, "list", "aa{sv}", 2, 1, "n", "ax", 2,
                                    std::int64_t{1}, std::int64_t{2}, 0);
     },
     {{"list", Array{Dictionary{{"n", Array{std::int64_t{1}, std::int64_t{2}}}}, Dictionary{}}}}},
    {"variants_unwrap", nestedVariants(3), {{"deep", std::int64_t{1}}}},
    {"nesting_at_the_limit", nestedVariants(kMaxDepth - 1), {{"deep", std::int64_t{1}}}},
};
INSTANTIATE_TEST_SUITE_P(Wire, DecodeTest, testing::ValuesIn(kDecodeRows),
                         testkit::kDescriptionName);

struct RefusalRow {
  std::string description;
  Append append;
  std::string reason;  // part of the error's text
};

class RefusalTest : public WireTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTest, ThrowsError) {
  ASSERT_GE(GetParam().append(message_), 0);
  // A throw of any other type escapes the catch and fails the test, and no throw at all reaches
  // FAIL.
  try {
    (void)readDictionary(sealed());
    FAIL() << "accepted";
  } catch (const Error& refused) {
    EXPECT_NE(std::string(refused.what()).find(GetParam().reason), std::string::npos)
        << refused.what();
  }
}

// The error names each refused type as it appears in the signature being checked. For an empty
// array that is the whole array type, such as "aao", since arrays are checked before their
// elements. For a variant nested in another variant it is the inner "o".
const RefusalRow kRefusalRows[] = {
    {"object_path",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "p", "o", "/a"); },
     "\"o\" is not accepted"},
    {"signature",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "g", "g", "s"); },
     "\"g\" is not accepted"},
    {"struct",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "st", "(ii)", 1, 2); },
     "\"(ii)\" is not accepted"},
    {"integer_keyed_dictionary",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "d", "a{is}", 0); },
     "\"a{is}\" is not accepted"},
    {"empty_array_of_refused_type",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "a", "aao", 0); },
     "\"aao\" is not accepted"},
    {"refused_type_inside_nested_variant",
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 1, "v", "av", 1, "v", "o", "/a");
     },
     "\"o\" is not accepted"},
    {"key_given_twice",
     [](sd_bus_message* m) {
       // D-Bus itself lets a key repeat; only reading refuses it.
       return sd_bus_message_append(m, "a{sv}", 2, "type", "x", std::int64_t{0}, "type", "x",
                                    std::int64_t{1});
     },
     "key \"type\" given twice"},
    {"key_given_twice_in_inner_dictionary",
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 1, "in", "a{ss}", 2, "k", "a", "k", "b");
     },
     "key \"k\" given twice"},
    {"not_a_dictionary", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
     "not one a{sv}"},
    {"nesting_beyond_the_limit", nestedVariants(kMaxDepth), "nested deeper"},
    {"very_deep_nesting", nestedVariants(10'000), "nested deeper"},
};
INSTANTIATE_TEST_SUITE_P(Wire, RefusalTest, testing::ValuesIn(kRefusalRows),
                         testkit::kDescriptionName);

struct EncodeRow {
  std::string description;
  Value value;
  std::string signature;  // of the variant that carries it
  Value readBack;
};

class EncodeTest : public WireTest, public testing::WithParamInterface<EncodeRow> {};

// The variant is inspected before decoding, to see which D-Bus type the kind was written as. The
// read position then returns to the start for the full read.
TEST_P(EncodeTest, WritesOneTypePerKindAndReadsBack) {
  appendDictionary(message_, {{"key", GetParam().value}});
  sd_bus_message* m = sealed();
  ASSERT_GT(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
  ASSERT_GT(sd_bus_message_enter_container(m, 'e', "sv"), 0);
  const char* key = nullptr;
  ASSERT_GT(sd_bus_message_read_basic(m, 's', &key), 0);
  char type = 0;
  const char* contents = nullptr;
  ASSERT_GT(sd_bus_message_peek_type(m, &type, &contents), 0);
  EXPECT_EQ(type, 'v');
  EXPECT_EQ(std::string(contents), GetParam().signature);
  ASSERT_GE(sd_bus_message_rewind(m, 1), 0);
  EXPECT_EQ(readDictionary(m), (Dictionary{{"key", GetParam().readBack}}));
}

// readBack differs from value only where reading chooses a different kind. An unsigned 7 fits the
// signed range, so it comes back signed.
const EncodeRow kEncodeRows[] = {
    {"true", true, "b", true},
    {"false", false, "b", false},
    {"signed", kInt64Min, "x", kInt64Min},
    {"unsigned_above_signed_range", kUint64Max, "t", kUint64Max},
    {"unsigned_within_signed_range_reads_back_signed", std::uint64_t{7}, "t", std::int64_t{7}},
    {"real", 2.5, "d", 2.5},
    {"string", "text", "s", "text"},
    {"empty_string", "", "s", ""},
    {"data", Data{0, 255}, "ay", Data{0, 255}},
    {"empty_data", Data{}, "ay", Data{}},
    {"array", Array{true, "a", Array{}}, "av", Array{true, "a", Array{}}},
    {"dictionary", Dictionary{{"a", Dictionary{{"b", 1}}}}, "a{sv}",
     Dictionary{{"a", Dictionary{{"b", 1}}}}},
    {"nesting_at_the_limit", nestedValue(kMaxDepth / 2 - 1), "av", nestedValue(kMaxDepth / 2 - 1)},
};
INSTANTIATE_TEST_SUITE_P(Wire, EncodeTest, testing::ValuesIn(kEncodeRows),
                         testkit::kDescriptionName);

struct UnencodableRow {
  std::string description;
  Dictionary dictionary;
};

class UnencodableTest : public WireTest, public testing::WithParamInterface<UnencodableRow> {};

TEST_P(UnencodableTest, ThrowsError) {
  EXPECT_THROW(appendDictionary(message_, GetParam().dictionary), Error);
}

// Each row fails at a different point. Dates fail in SignatureOf, also as array elements, and zero
// bytes fail before sd-bus sees them, in keys and values alike. "\xff" on its own is not valid
// UTF-8, which sd-bus refuses. 32 nested arrays need level 65.
const UnencodableRow kUnencodableRows[] = {
    {"date", {{"when", plist::Date{1.0}}}},
    {"date_inside_array", {{"list", Array{1, plist::Date{}}}}},
    {"zero_byte_in_string", {{"text", std::string("a\0b", 3)}}},
    {"zero_byte_in_key", {{std::string("a\0b", 3), 1}}},
    {"invalid_utf8", {{"text", "\xff"}}},
    {"nesting_beyond_the_limit", {{"deep", nestedValue(kMaxDepth / 2)}}},
};
INSTANTIATE_TEST_SUITE_P(Wire, UnencodableTest, testing::ValuesIn(kUnencodableRows),
                         testkit::kDescriptionName);

}  // namespace
}  // namespace xpc::wire
