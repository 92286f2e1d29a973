/*
 * Tests fileSatisfies on executables made by the signing tool's own code and then damaged on
 * purpose. SignedFileTest builds one scratch folder, one test PKI and one 200 KiB payload for the
 * whole suite; each test signs afresh, changes bytes, writes the result and checks it against the
 * test requirement. split and join take a signed file apart into payload and CMS and put it back
 * with a trailer that matches the CMS's new size. The tables cover signers, identifiers, anchors,
 * framing, size limits and crafted manifests. Other tests measure how much is read before a
 * refusal, and how descriptors are treated.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "platform/codesign/sign.hpp"
#include "platform/codesign/signature_format.hpp"
#include "tests/support/crafted_signature.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/test_pki.hpp"

namespace codesign {
namespace {

using namespace testkit;
using testkit::PrintTo;

// Selects, through signer(), the member of the test PKI with the same name.
enum class Who {
  kGood,
  kDirect,
  kOtherName,
  kForeignRoot,
  kNoCodeSigning,
  kNoDigitalSignature,
  kNoKeyUsage,
  kTwoCommonNames
};
// The anchor file that anchor() passes: the test root, the intermediate, or a path in the scratch
// folder that is never created.
enum class Anchor { kRoot, kIntermediate, kMissing };

// The parts of a signed file, as its trailer states them.
struct Parts {
  std::string payload;
  std::string cms;
};

// The trailer is the last kTrailerSize bytes, and its CMS length fixes the cut: a 204800-byte
// payload with a 3000-byte signature gives a file of 204800 + 3000 + kTrailerSize bytes, cut at
// 204800. A trailer that does not parse fails the expectation and counts as length zero, so
// everything before the trailer is payload.
Parts split(const std::string& file) {
  auto cmsSize = parseTrailer(file.substr(file.size() - kTrailerSize));
  EXPECT_TRUE(cmsSize.has_value());
  std::size_t payloadSize = file.size() - kTrailerSize - cmsSize.value_or(0);
  return {file.substr(0, payloadSize), file.substr(payloadSize, cmsSize.value_or(0))};
}

// The trailer is made from the CMS's current size, so a damage that grows or shrinks the CMS still
// yields consistent framing.
std::string join(const Parts& parts) {
  return parts.payload + parts.cms + encodeTrailer(static_cast<std::uint32_t>(parts.cms.size()));
}

// `file` with certificates added to its signature, which stays valid: `count` plain ones.
void addCertificates(std::string& file, std::size_t count, std::string_view commonName = "Extra") {
  // Adds the certificates with zero padding. An ASSERT in a helper returns only from the helper,
  // so on an empty result the file stays unchanged but the test is still marked failed.
  Parts parts = split(file);
  parts.cms = withExtraCertificates(parts.cms, count, 0, commonName);
  ASSERT_FALSE(parts.cms.empty());
  file = join(parts);
}

// `file` with one certificate added to its signature, padded so that the signature is exactly
// `size` bytes long.
void padSignatureTo(std::string& file, std::size_t size) {
  const Parts parts = split(file);
  std::string cms;
  // Each try corrects the padding by what the last one missed. A fresh certificate's ECDSA
  // signature varies in length by a byte or two, so it may take a few tries more.
  std::size_t padding = size - parts.cms.size() - 400;
  for (int attempt = 0; attempt < 50 && cms.size() != size; ++attempt) {
    cms = withExtraCertificates(parts.cms, 1, padding);
    padding += size - cms.size();
  }
  // Fifty tries without an exact fit fail the test rather than letting it check a size next to the
  // limit.
  ASSERT_EQ(cms.size(), size);
  file = join({parts.payload, cms});
}

// Signs with the signing tool's own code, then lets each test break what it wants.
class SignedFileTest : public testing::Test {
 protected:
  // The PKI keeps its files in the scratch folder, so it is made after the folder. The payload
  // bytes come from each index, so they do not all share one value.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    pki_ = std::make_unique<TestPki>(*folder_);
    payload_.resize(200 * 1024);
    for (std::size_t i = 0; i < payload_.size(); ++i) {
      payload_[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
  }
  // The PKI is released before the folder that holds its files.
  static void TearDownTestSuite() {
    pki_.reset();
    folder_.reset();
  }

  // The return after the switch is reached only by a value outside the enumerators; it falls back
  // to the good signer.
  static const TestSigner& signer(Who who) {
    switch (who) {
      case Who::kGood:
        return pki_->good;
      case Who::kDirect:
        return pki_->direct;
      case Who::kOtherName:
        return pki_->otherName;
      case Who::kForeignRoot:
        return pki_->foreignRoot;
      case Who::kNoCodeSigning:
        return pki_->noCodeSigning;
      case Who::kNoDigitalSignature:
        return pki_->noDigitalSignature;
      case Who::kNoKeyUsage:
        return pki_->noKeyUsage;
      case Who::kTwoCommonNames:
        return pki_->twoCommonNames;
    }
    return pki_->good;
  }

  // For kMissing, no file is ever written at the path, so loading the anchor has to fail.
  static std::string anchor(Anchor which) {
    switch (which) {
      case Anchor::kRoot:
        return pki_->anchorPath;
      case Anchor::kIntermediate:
        return pki_->intermediatePath;
      case Anchor::kMissing:
        return folder_->path("no-such-anchor.pem");
    }
    return {};
  }

  // The bytes of the payload signed by `who` as `identifier`.
  static std::string signedPayload(Who who, std::string_view identifier = kTestIdentifier) {
    // Every call reuses the same two paths: the payload is written with mode 0755 and signed into
    // "signed", which is then read back whole.
    const std::string input = folder_->path("payload");
    const std::string output = folder_->path("signed");
    writeFile(input, payload_, 0755);
    auto failure = signExecutable(signer(who).options(identifier), input, output);
    EXPECT_EQ(failure, std::nullopt);
    return readFile(output);
  }

  // Whether the file with `bytes` satisfies the test requirement under `anchorPath`.
  static bool satisfies(const std::string& bytes, const std::string& anchorPath) {
    // Every check writes to the same "checked" path and opens it again; the test requirement text
    // is taken to compile.
    const std::string path = folder_->path("checked");
    writeFile(path, bytes);
    UniqueFd fd = openReadOnly(path);
    EXPECT_TRUE(fd.valid());
    return fileSatisfies(fd.get(), *Requirement::compile(kTestRequirement), anchorPath);
  }

  static inline std::unique_ptr<ScratchFolder> folder_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::string payload_;
};

// The defaults describe the good signer, the test identifier, the root anchor and no damage,
// expected to be refused; each row overrides only what it changes, and passing rows set expected.
struct FileRow {
  std::string description;
  Who signer = Who::kGood;
  std::string identifier = std::string(kTestIdentifier);
  Anchor anchor = Anchor::kRoot;
  std::function<void(std::string& file)> damage = [](std::string&) {};
  bool expected = false;
};

class FileSatisfiesTest : public SignedFileTest, public testing::WithParamInterface<FileRow> {};

// Each row signs afresh, so no damage carries over into the next row.
TEST_P(FileSatisfiesTest, AnswersAsExpected) {
  const FileRow& row = GetParam();
  std::string file = signedPayload(row.signer, row.identifier);
  row.damage(file);
  EXPECT_EQ(satisfies(file, anchor(row.anchor)), row.expected);
}

// Only five rows pass: signed via the intermediate, signed directly under the root, certificates
// at the limit, signature at the size limit, and the signature at the exact byte limit. Every
// other row changes one thing and must be refused.
INSTANTIATE_TEST_SUITE_P(
    Files, FileSatisfiesTest,
    testing::Values(
        FileRow{.description = "SignedViaIntermediate", .expected = true},
        FileRow{.description = "SignedDirectlyUnderRoot", .signer = Who::kDirect, .expected = true},
        FileRow{.description = "OtherIdentifier", .identifier = "com.example.Other"},
        FileRow{.description = "OtherCommonName", .signer = Who::kOtherName},
        FileRow{.description = "ForeignRoot", .signer = Who::kForeignRoot},
        FileRow{.description = "NoCodeSigningUsage", .signer = Who::kNoCodeSigning},
        FileRow{.description = "NoDigitalSignatureUsage", .signer = Who::kNoDigitalSignature},
        FileRow{.description = "TwoCommonNames", .signer = Who::kTwoCommonNames},
        FileRow{.description = "NoKeyUsage", .signer = Who::kNoKeyUsage},
        // The signature names the wanted signer in a certificate, but is made by another.
        FileRow{.description = "OtherCommonNameCarryingTheWantedName",
                .signer = Who::kOtherName,
                .damage = [](std::string& file) { addCertificates(file, 1, kTestCommonName); }},
        // Without partial chains an intermediate is no anchor, even for its own leaves.
        FileRow{.description = "AnchorIsTheIntermediate", .anchor = Anchor::kIntermediate},
        FileRow{.description = "AnchorMissing", .anchor = Anchor::kMissing},
        FileRow{.description = "Unsigned",
                .damage = [](std::string& file) { file = split(file).payload; }},
        FileRow{.description = "PayloadByteChanged",
                .damage = [](std::string& file) { file[1000] ^= 1; }},
        FileRow{.description = "PayloadByteAppended",
                .damage =
                    [](std::string& file) {
                      // The trailer is rebuilt for the same CMS, so the framing stays sound and
                      // only the payload differs from what was signed.
                      Parts parts = split(file);
                      parts.payload.push_back('\0');
                      file = join(parts);
                    }},
        FileRow{.description = "SignatureTruncated",
                .damage =
                    [](std::string& file) {
                      // The last CMS byte is dropped and the trailer is rebuilt to match, so the
                      // signature itself is broken, not the framing.
                      Parts parts = split(file);
                      parts.cms.pop_back();
                      file = join(parts);
                    }},
        FileRow{.description = "SignatureGarbled",
                .damage =
                    [](std::string& file) {
                      // Flips one bit in the middle byte of the CMS; the length stays the same.
                      Parts parts = split(file);
                      parts.cms[parts.cms.size() / 2] ^= 0x20;
                      file = join(parts);
                    }},
        FileRow{.description = "ByteAfterTheSignature",
                .damage =
                    [](std::string& file) {
                      // The rebuilt trailer counts the extra byte, so the declared signature ends
                      // in a stray byte after the CMS.
                      Parts parts = split(file);
                      parts.cms.push_back('\0');
                      file = join(parts);
                    }},
        // The signature holds the leaf and the intermediate.
        FileRow{.description = "CertificatesAtTheLimit",
                .damage =
                    [](std::string& file) { addCertificates(file, kMaxSignatureCertificates - 2); },
                .expected = true},
        FileRow{
            .description = "OneCertificateTooMany",
            .damage =
                [](std::string& file) { addCertificates(file, kMaxSignatureCertificates - 1); }},
        FileRow{.description = "SignatureAtTheSizeLimit",
                .damage = [](std::string& file) { padSignatureTo(file, kMaxSignatureSize); },
                .expected = true},
        FileRow{.description = "SignatureOneByteOverTheSizeLimit",
                .damage = [](std::string& file) { padSignatureTo(file, kMaxSignatureSize + 1); }},
        FileRow{.description = "SignatureLengthBeyondFile",
                .damage =
                    [](std::string& file) {
                      // The declared length is the file's old size, larger than everything before
                      // the trailer, so the signature would begin before the file's first byte.
                      Parts parts = split(file);
                      file = parts.payload + parts.cms +
                             encodeTrailer(static_cast<std::uint32_t>(file.size()));
                    }},
        FileRow{.description = "SignatureLengthOneShort",
                .damage =
                    [](std::string& file) {
                      // The cut moves one byte late: the payload gains the CMS's first byte and
                      // the CMS loses it.
                      Parts parts = split(file);
                      file = parts.payload + parts.cms +
                             encodeTrailer(static_cast<std::uint32_t>(parts.cms.size() - 1));
                    }},
        FileRow{.description = "SignatureLengthZero",
                .damage =
                    [](std::string& file) {
                      // With a length of zero, the whole CMS reads as payload and there is no
                      // signature.
                      Parts parts = split(file);
                      file = parts.payload + parts.cms + encodeTrailer(0);
                    }},
        FileRow{.description = "ByteAfterMarker",
                .damage = [](std::string& file) { file.push_back('\n'); }},
        FileRow{
            .description = "OnlyTheTrailer",
            .damage = [](std::string& file) { file = file.substr(file.size() - kTrailerSize); }},
        FileRow{.description = "EmptyFile", .damage = [](std::string& file) { file.clear(); }}),
    testkit::kDescriptionName);

// Signatures that the signing tool would never write, by the right certificate.
struct ManifestRow {
  // Rows are built by position: description, change, expected.
  std::string description;
  std::function<void(Manifest&)> change;  // applied to the manifest that describes the payload
  bool expected = false;
};

class CraftedManifestTest : public SignedFileTest,
                            public testing::WithParamInterface<ManifestRow> {};

TEST_P(CraftedManifestTest, AnswersAsExpected) {
  // The manifest first describes the payload exactly; a row's change then alters one field before
  // the good signer signs it. This bypasses the signing tool's own checks.
  Manifest manifest{std::string(kTestIdentifier), payload_.size(), sha256(payload_)};
  GetParam().change(manifest);
  std::string file = signedWithManifest(payload_, manifest, pki_->good);
  EXPECT_EQ(satisfies(file, pki_->anchorPath), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, CraftedManifestTest,
    testing::Values(
        ManifestRow{"DescribesThePayload", [](Manifest&) {}, true},
        ManifestRow{"DeclaresOneByteMore", [](Manifest& manifest) { ++manifest.payloadLength; }},
        ManifestRow{"DeclaresOneByteLess", [](Manifest& manifest) { --manifest.payloadLength; }},
        ManifestRow{"OtherDigest", [](Manifest& manifest) { manifest.payloadDigest[0] ^= 1; }},
        ManifestRow{"OtherIdentifier",
                    [](Manifest& manifest) { manifest.identifier = "com.example.Other"; }}),
    testkit::kDescriptionName);

// How many bytes this process has read so far, as the kernel counts them.
std::uint64_t bytesReadSoFar() {
  // Reads the kernel's rchar count, which adds up the bytes that read-like calls such as pread
  // return. A missing key fails the expectation and gives zero; from_chars stops at the newline
  // after the number.
  const std::string io = readSmallFile("/proc/self/io", 4096).value_or("");
  constexpr std::string_view kKey = "rchar: ";
  std::string_view text = io;
  std::size_t at = text.find(kKey);
  EXPECT_NE(at, std::string_view::npos);
  std::uint64_t count = 0;
  if (at != std::string_view::npos) {
    text.remove_prefix(at + kKey.size());
    std::from_chars(text.data(), text.data() + text.size(), count);
  }
  return count;
}

// A file whose payload is a hole of kPayloadSize bytes, signed with a manifest that describes it.
// Hashing it reads the whole payload; a check that refuses before hashing reads a few KiB.
struct HashRow {
  std::string description;
  Who signer = Who::kGood;
  std::string identifier = std::string(kTestIdentifier);
  std::string addedCertificateName = {};  // a certificate of this name added, when not empty
  bool expected = false;
};

class PayloadHashTest : public SignedFileTest, public testing::WithParamInterface<HashRow> {
 protected:
  // 32 << 20 is 33554432 bytes (32 MiB), so a refusal may read at most kPayloadSize / 32, which is
  // 1 MiB.
  static constexpr std::uint64_t kPayloadSize = 32 << 20;
};

TEST_P(PayloadHashTest, ReadsThePayloadOnlyForAWantedSigner) {
  const HashRow& row = GetParam();
  // Static, so the 32 MiB of zeros is hashed once for all rows.
  static const Digest zeros = sha256(std::string(kPayloadSize, '\0'));
  // Signing an empty payload leaves only the CMS and the trailer, whose manifest still states a 32
  // MiB payload of zeros; that payload is supplied below as a hole.
  std::string tail =
      signedWithManifest("", {row.identifier, kPayloadSize, zeros}, signer(row.signer));
  if (!row.addedCertificateName.empty()) addCertificates(tail, 1, row.addedCertificateName);

  const std::string path = folder_->path("sparse");
  {
    // ftruncate makes the first kPayloadSize bytes a hole that reads as zeros, and the tail goes
    // right after it; the scope closes the writer before the file is opened again.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::ftruncate(out.get(), kPayloadSize), 0);
    ASSERT_EQ(::pwrite(out.get(), tail.data(), tail.size(), kPayloadSize),
              static_cast<ssize_t>(tail.size()));
  }
  UniqueFd fd = openReadOnly(path);
  ASSERT_TRUE(fd.valid());
  // The count is taken only around the single call, so the signing and writing above do not add to
  // it.
  const std::uint64_t before = bytesReadSoFar();
  EXPECT_EQ(fileSatisfies(fd.get(), *Requirement::compile(kTestRequirement), pki_->anchorPath),
            row.expected);
  const std::uint64_t read = bytesReadSoFar() - before;
  if (row.expected) {
    EXPECT_GE(read, kPayloadSize);
  } else {
    EXPECT_LT(read, kPayloadSize / 32);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signers, PayloadHashTest,
    testing::Values(HashRow{.description = "WantedSigner", .expected = true},
                    HashRow{.description = "OtherCommonName", .signer = Who::kOtherName},
                    HashRow{.description = "OtherIdentifier", .identifier = "com.example.Other"},
                    // Passes a look at the names in the signature; only verifying it refuses.
                    HashRow{.description = "OtherCommonNameCarryingTheWantedName",
                            .signer = Who::kOtherName,
                            .addedCertificateName = std::string(kTestCommonName)}),
    testkit::kDescriptionName);

// An offset of 77 is moved away from zero: the check must still read from the start, by position,
// and leave the offset at 77.
TEST_F(SignedFileTest, ReadsFromTheStartAndLeavesTheFileOffsetAlone) {
  const std::string path = folder_->path("offset");
  writeFile(path, signedPayload(Who::kGood));
  UniqueFd fd = openReadOnly(path);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 77, SEEK_SET), 77);
  EXPECT_TRUE(fileSatisfies(fd.get(), *Requirement::compile(kTestRequirement), pki_->anchorPath));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 77);
}

TEST_F(SignedFileTest, RefusesADescriptorThatIsNoRegularFile) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // A pipe's buffer takes these 4096 bytes with no reader, so the write returns. The pipe is
  // refused as no regular file, and so is descriptor -1.
  ASSERT_TRUE(writeAll(writer.get(), signedPayload(Who::kGood).substr(0, 4096)));
  EXPECT_FALSE(
      fileSatisfies(reader.get(), *Requirement::compile(kTestRequirement), pki_->anchorPath));
  EXPECT_FALSE(fileSatisfies(-1, *Requirement::compile(kTestRequirement), pki_->anchorPath));
}

}  // namespace
}  // namespace codesign
