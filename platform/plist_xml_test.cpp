/*
 * Checks fromXml end to end: a nested document with entities and each scalar kind, the refusal of
 * empty, truncated and non-XML input, and the refusal of any NUL byte.
 */
#include "platform/plist_xml.hpp"

#include <gtest/gtest.h>

namespace plist {
namespace {

TEST(PlistXmlTest, ReadsNestedDocument) {
  std::optional<Value> value = fromXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>a &amp; "b"</string>
	<key>On</key>
	<true/>
	<key>Count</key>
	<integer>7</integer>
	<key>Ratio</key>
	<real>0.5</real>
	<key>Clients</key>
	<array>
		<string>one</string>
		<dict/>
	</array>
</dict>
</plist>
)");
  ASSERT_TRUE(value);
  // Value(7) is signed, matching how convert keeps a small integer.
  EXPECT_EQ(*value,
            Value(Dictionary{{"Label", Value("a & \"b\"")},
                             {"On", Value(true)},
                             {"Count", Value(7)},
                             {"Ratio", Value(0.5)},
                             {"Clients", Value(Array{Value("one"), Value(Dictionary{})})}}));
}

TEST(PlistXmlTest, RefusesWhatIsNotAPropertyList) {
  EXPECT_FALSE(fromXml(""));
  EXPECT_FALSE(fromXml("<plist version=\"1.0\"><dict><key>a</key></dict"));
  EXPECT_FALSE(fromXml("not xml"));
}

TEST(PlistXmlTest, RefusesTextHoldingANulByte) {
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL in their length; a plain C string would end at it, and
  // the NUL would not reach fromXml.
  EXPECT_FALSE(fromXml("<plist version=\"1.0\"><string>a\0b</string></plist>"sv));
  EXPECT_FALSE(fromXml("<plist version=\"1.0\"><dict><key>a\0b</key><true/></dict></plist>"sv));
  // A NUL after a complete document is refused too.
  EXPECT_FALSE(fromXml("<plist version=\"1.0\"><true/></plist>\0"sv));
}

}  // namespace
}  // namespace plist
