/*
 * Tests requirementsIn on hand-built property lists, then checks the embedded info and launchd
 * lists against text built from the build's settings macros. The parameterized rows pass
 * testkit::kDescriptionName as their name generator. The last test compares against fully
 * written-out text and skips itself unless HELPER_DEFAULT_SETTINGS is defined.
 */
#include "service/authorized_clients.hpp"

#include <gtest/gtest.h>

#include "platform/plist_xml.hpp"
#include "resources/embedded_plists.hpp"
#include "resources/helper_settings.hpp"
#include "tests/support/rows.hpp"

namespace service {
namespace {

using testkit::PrintTo;

// Wraps `entry` in a minimal dictionary that always holds an unrelated CFBundleIdentifier key.
// Each row then varies only the SMAuthorizedClients entry, and an empty `entry` gives the
// "Missing" case.
std::string infoPlistWith(std::string_view entry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>a.bHelper</string>\n" +
         std::string(entry) + "</dict>\n</plist>\n";
}

// One row: `xml` is fed to requirementsIn, its result must equal `requirements`, and `description`
// names the row.
struct InfoPlistCase {
  std::string description;
  std::string xml;
  std::vector<std::string> requirements;
};

class RequirementsInTest : public testing::TestWithParam<InfoPlistCase> {};

TEST_P(RequirementsInTest, ReadsTheStringsUnderSMAuthorizedClients) {
  EXPECT_EQ(requirementsIn(GetParam().xml), GetParam().requirements);
}

// The rows cover order being kept, an integer between two strings being dropped, an empty array, a
// missing key, a string in place of the array, a root array instead of a dictionary, and
// unparseable text. Each of the last five expects an empty vector.
INSTANTIATE_TEST_SUITE_P(
    InfoPlists, RequirementsInTest,
    testing::Values(
        InfoPlistCase{"One",
                      infoPlistWith("<key>SMAuthorizedClients</key><array>"
                                    "<string>identifier a.b</string></array>"),
                      {"identifier a.b"}},
        InfoPlistCase{"SeveralKeptInOrder",
                      infoPlistWith("<key>SMAuthorizedClients</key><array><string>x</string>"
                                    "<integer>1</integer><string>y</string></array>"),
                      {"x", "y"}},
        InfoPlistCase{"EmptyArray", infoPlistWith("<key>SMAuthorizedClients</key><array/>"), {}},
        InfoPlistCase{"Missing", infoPlistWith(""), {}},
        InfoPlistCase{
            "NotAnArray", infoPlistWith("<key>SMAuthorizedClients</key><string>x</string>"), {}},
        InfoPlistCase{"NotADictionary", "<plist version=\"1.0\"><array/></plist>", {}},
        InfoPlistCase{"Malformed", "<plist", {}}),
    testkit::kDescriptionName);

// The embedded lists are exactly the build's settings, laid out one element per line.
TEST(EmbeddedPlistsTest, InfoPlistNamesHelperAndItsOneClient) {
  // Shared opening of the generated lists, including the DOCTYPE line that the hand-built rows
  // above leave out.
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  std::string requirementXml;
  // Escapes '&', '<' and '>' in the requirement the way the embedded list must hold them. Double
  // quotes stay unescaped, as the default-settings test shows in its literal text.
  for (char c : std::string_view(HELPER_CLIENT_REQUIREMENT)) {
    requirementXml += c == '&'   ? "&amp;"
                      : c == '<' ? "&lt;"
                      : c == '>' ? "&gt;"
                                 : std::string(1, c);
  }
  // HELPER_IDENTIFIER and HELPER_NAME are joined by literal concatenation, so they must be string
  // literals. The escaped requirement is only known at run time, so it is joined with std::string
  // +.
  EXPECT_EQ(resources::infoPlist(),
            header +
                "\t<key>CFBundleIdentifier</key>\n\t<string>" HELPER_IDENTIFIER
                "</string>\n"
                "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
                "\t<key>CFBundleName</key>\n\t<string>" HELPER_NAME
                "</string>\n"
                "\t<key>CFBundleVersion</key>\n\t<string>2674</string>\n"
                "\t<key>SMAuthorizedClients</key>\n\t<array>\n\t\t<string>" +
                requirementXml + "</string>\n\t</array>\n</dict>\n</plist>\n");
  // Parsing gives back the unescaped requirement. This check ties requirementsIn to the raw macro,
  // while the check above ties the file text to its escaped form.
  EXPECT_EQ(authorizedClients(), std::vector<std::string>{HELPER_CLIENT_REQUIREMENT});
  // The helper's identifier is the client's identifier with "Helper" appended; the default
  // settings turn "com.example.JobManager" into "com.example.JobManagerHelper".
  EXPECT_EQ(std::string(HELPER_IDENTIFIER), std::string(HELPER_CLIENT_IDENTIFIER) + "Helper");
}

TEST(EmbeddedPlistsTest, LaunchdPlistHasLabelPressuredExitAndOneService) {
  EXPECT_EQ(resources::launchdPlist(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Label</key>\n\t<string>" HELPER_IDENTIFIER
            "</string>\n"
            "\t<key>EnablePressuredExit</key>\n\t<true/>\n"
            "\t<key>MachServices</key>\n\t<dict>\n"
            "\t\t<key>" HELPER_IDENTIFIER
            "</key>\n\t\t<true/>\n\t</dict>\n"
            "</dict>\n</plist>\n");
  // Compares the parsed value as well as the text. MachServices must parse as a nested dictionary
  // keyed by the same identifier as Label.
  std::optional<plist::Value> parsed = plist::fromXml(resources::launchdPlist());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, plist::Value(plist::Dictionary{
                         {"Label", HELPER_IDENTIFIER},
                         {"EnablePressuredExit", true},
                         {"MachServices", plist::Dictionary{{HELPER_IDENTIFIER, true}}}}));
}

// The default settings written out by hand: a wrong derivation of a name from the settings
// shows here even though the tests above derive their expected text as the build does.
TEST(EmbeddedPlistsTest, DefaultSettingsGiveTheseListsWordForWord) {
#ifndef HELPER_DEFAULT_SETTINGS
  // Under other settings the literal names below could not match, so the test reports itself
  // skipped instead of failing.
  GTEST_SKIP() << "built with other settings than the default client identifier and common name";
#else
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // The same header as the first test, but with every macro expanded by hand.
  EXPECT_EQ(resources::infoPlist(),
            header +
                "\t<key>CFBundleIdentifier</key>\n"
                "\t<string>com.example.JobManagerHelper</string>\n"
                "\t<key>CFBundleInfoDictionaryVersion</key>\n"
                "\t<string>6.0</string>\n"
                "\t<key>CFBundleName</key>\n"
                "\t<string>JobManagerHelper</string>\n"
                "\t<key>CFBundleVersion</key>\n"
                "\t<string>2674</string>\n"
                "\t<key>SMAuthorizedClients</key>\n"
                "\t<array>\n"
                "\t\t<string>identifier com.example.JobManager and anchor platform generic and "
                "certificate leaf[subject.CN] = \"Example Code Signer\"</string>\n"
                "\t</array>\n"
                "</dict>\n</plist>\n");
  EXPECT_EQ(resources::launchdPlist(), header +
                                           "\t<key>Label</key>\n"
                                           "\t<string>com.example.JobManagerHelper</string>\n"
                                           "\t<key>EnablePressuredExit</key>\n"
                                           "\t<true/>\n"
                                           "\t<key>MachServices</key>\n"
                                           "\t<dict>\n"
                                           "\t\t<key>com.example.JobManagerHelper</key>\n"
                                           "\t\t<true/>\n"
                                           "\t</dict>\n"
                                           "</dict>\n</plist>\n");
  // One requirement; the backslashes are C++ escapes, so the stored string holds plain double
  // quotes.
  EXPECT_EQ(authorizedClients(),
            std::vector<std::string>{"identifier com.example.JobManager and anchor platform "
                                     "generic and certificate leaf[subject.CN] = "
                                     "\"Example Code Signer\""});
#endif
}

}  // namespace
}  // namespace service
