/*
 * Tests of the signature format. They cover the manifest's round trip and its refusal of damaged
 * encodings, the trailer's round trip and its refusal of a single changed byte, and the outline of
 * a crafted signature block. The parameterized suites share one pattern: each row damages a fresh
 * valid encoding in one way, and the test expects the parser to refuse it. Test names come from
 * each row's description through testkit::kDescriptionName.
 */
#include "platform/codesign/signature_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/crafted_signature.hpp"
#include "tests/support/rows.hpp"

namespace codesign {
namespace {

using testkit::PrintTo;

// Digest byte i holds i * 7, so every byte differs (byte 3 is 21) and a digest read from the wrong
// offset or order would not compare equal.
Manifest sampleManifest() {
  Manifest manifest{"com.example.JobManager", 1234, {}};
  for (std::size_t i = 0; i < manifest.payloadDigest.size(); ++i) {
    manifest.payloadDigest[i] = static_cast<unsigned char>(i * 7);
  }
  return manifest;
}

TEST(ManifestTest, ReadsBackWhatWasWritten) {
  auto parsed = parseManifest(encodeManifest(sampleManifest()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->identifier, "com.example.JobManager");
  EXPECT_EQ(parsed->payloadLength, 1234u);
  EXPECT_EQ(parsed->payloadDigest, sampleManifest().payloadDigest);
}

struct ManifestRow {
  std::string description;
  std::function<void(std::string&)> damage;  // applied to a valid encoding
};

class MalformedManifestTest : public testing::TestWithParam<ManifestRow> {};

// Every row starts from an intact encoding, so exactly one damage is tested at a time.
TEST_P(MalformedManifestTest, IsRefused) {
  std::string bytes = encodeManifest(sampleManifest());
  GetParam().damage(bytes);
  EXPECT_FALSE(parseManifest(bytes).has_value());
}

// Where the identifier's length field starts: after the 20-byte magic.
constexpr std::size_t kLengthField = 20;

// The identifier length is a be32 at bytes 20 to 23, so kLengthField + 3 is its low byte. Setting
// byte 20 to 0x7f claims about two GiB of identifier, far past the end of the bytes. kLengthField
// + 4 + 3 is the identifier's fourth character, the first '.' of "com.example…", and turning it
// into '/' breaks the reverse-DNS rule while keeping every length intact.
INSTANTIATE_TEST_SUITE_P(
    Damage, MalformedManifestTest,
    testing::Values(ManifestRow{"Empty", [](std::string& bytes) { bytes.clear(); }},
                    ManifestRow{"TrailingByte", [](std::string& bytes) { bytes.push_back('\0'); }},
                    ManifestRow{"LastByteMissing", [](std::string& bytes) { bytes.pop_back(); }},
                    ManifestRow{"OtherMagic", [](std::string& bytes) { bytes[0] ^= 1; }},
                    // One byte more of identifier leaves the record one byte short.
                    ManifestRow{"IdentifierLengthOneLonger",
                                [](std::string& bytes) { bytes[kLengthField + 3] += 1; }},
                    ManifestRow{"IdentifierLengthOneShorter",
                                [](std::string& bytes) { bytes[kLengthField + 3] -= 1; }},
                    ManifestRow{"IdentifierLengthHuge",
                                [](std::string& bytes) { bytes[kLengthField] = '\x7f'; }},
                    ManifestRow{"IdentifierNotReverseDns",
                                [](std::string& bytes) { bytes[kLengthField + 4 + 3] = '/'; }}),
    testkit::kDescriptionName);

// The four distinct bytes 01 02 03 04 show that the length is stored big-endian in the info
// block's last four bytes, after id_type 2 at offset 2.
TEST(TrailerTest, ReadsBackTheSignatureLength) {
  std::string trailer = encodeTrailer(0x01020304);
  ASSERT_EQ(trailer.size(), kTrailerSize);
  EXPECT_EQ(trailer.substr(0, kInfoBlockSize),
            std::string("\0\0\x02\0\0\0\0\0\x01\x02\x03\x04", kInfoBlockSize));
  EXPECT_EQ(parseTrailer(trailer), 0x01020304u);
}

struct TrailerRow {
  std::string description;
  std::size_t index;  // of the byte changed in a valid trailer
  char value;
};

class MalformedTrailerTest : public testing::TestWithParam<TrailerRow> {};

// The trailer states a 100-byte CMS, and each row changes one byte of it.
TEST_P(MalformedTrailerTest, IsRefused) {
  std::string trailer = encodeTrailer(100);
  trailer[GetParam().index] = GetParam().value;
  EXPECT_FALSE(parseTrailer(trailer).has_value());
}

// Offset 7 is the last padding byte. kInfoBlockSize + 1 is the marker's second character, 'M', and
// kTrailerSize - 1 is its final line feed.
INSTANTIATE_TEST_SUITE_P(Damage, MalformedTrailerTest,
                         testing::Values(TrailerRow{"Algorithm", 0, 1}, TrailerRow{"Hash", 1, 1},
                                         TrailerRow{"IdTypeNotPkcs7", 2, 1},
                                         TrailerRow{"SignerNameLength", 3, 1},
                                         TrailerRow{"KeyIdLength", 4, 1},
                                         TrailerRow{"Padding", 7, 1},
                                         TrailerRow{"Marker", kInfoBlockSize + 1, 'm'},
                                         TrailerRow{"MarkerWithoutNewline", kTrailerSize - 1, ' '}),
                         testkit::kDescriptionName);

class SignedDataOutlineTest : public testing::Test {
 protected:
  // The block is built once for the whole suite and only read by its tests.
  static void SetUpTestSuite() {
    block_ = craftedSignatureBlock("Example Code Signer", "com.example.JobManager", 1234, 5);
  }
  static inline std::string block_;
};

TEST_F(SignedDataOutlineTest, FindsThePartsOfASignature) {
  // Bytes after the signature are the caller's to judge.
  const std::string bytes = block_ + "after";
  auto outline = outlineSignedData(bytes);
  ASSERT_TRUE(outline.has_value());
  EXPECT_EQ(outline->certificates, 5u);
  EXPECT_EQ(outline->subjects.size(), 5u);
  EXPECT_EQ(outline->revocationLists, 0u);
  EXPECT_EQ(outline->signerInfos, 1u);
  EXPECT_TRUE(
      std::any_of(outline->subjects.begin(), outline->subjects.end(), [](std::string_view subject) {
        return subject.find("Example Code Signer") != std::string_view::npos;
      }));
  ASSERT_TRUE(outline->content.has_value());
  auto manifest = parseManifest(*outline->content);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->identifier, "com.example.JobManager");
  EXPECT_EQ(manifest->payloadLength, 1234u);
}

// Every proper prefix, from empty to one byte short, must be refused: some definite length then
// reaches past the end of the bytes.
TEST_F(SignedDataOutlineTest, RefusesEveryTruncation) {
  for (std::size_t size = 0; size < block_.size(); ++size) {
    EXPECT_FALSE(outlineSignedData(block_.substr(0, size)).has_value()) << size << " bytes";
  }
}

}  // namespace
}  // namespace codesign
