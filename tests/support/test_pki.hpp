// Test signing authorities made afresh for the tests: EC P-256 keys and certificates as PEM
// files, in the layout the code-signing unit tests use and in the one the sandbox uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/codesign/sign.hpp"
#include "platform/codesign/signature_format.hpp"
#include "tests/support/scratch_folder.hpp"

namespace testkit {

inline constexpr std::string_view kTestIdentifier = "com.example.JobManager";
inline constexpr std::string_view kTestCommonName = "Example Code Signer";
inline constexpr std::string_view kTestRequirement =
    "identifier com.example.JobManager and anchor platform generic and "
    "certificate leaf[subject.CN] = \"Example Code Signer\"";

// The key and certificate files of one signer, and the intermediates it needs.
struct TestSigner {
  std::string keyPath;
  std::string certificatePath;
  std::string chainPath;  // empty when the leaf is issued by the root itself

  // options() - Signing options for this signer and `identifier`.
  codesign::SigningOptions options(std::string_view identifier = kTestIdentifier) const;
};

// Written into a folder: a root (the anchor), an intermediate under it, a foreign root, and
// leaves that differ from the good one in one respect each. Subjects carry O=Example Test.
struct TestPki {
  explicit TestPki(const std::filesystem::path& folder);
  explicit TestPki(const ScratchFolder& folder) : TestPki(folder.path()) {}

  std::string anchorPath;         // the root: the tests' anchor in place of kPlatformRootPath
  std::string intermediatePath;   // a CA under the root, itself not an anchor
  TestSigner good;                // code-signing leaf "Example Code Signer" via the intermediate
  TestSigner direct;              // the same name and usages, issued by the root itself
  TestSigner otherName;           // "Other Code Signer" via the intermediate
  TestSigner foreignRoot;         // "Example Code Signer" under another root of the same name
  TestSigner noCodeSigning;       // extended key usage e-mail protection instead of code signing
  TestSigner noDigitalSignature;  // key usage without digital signature
  TestSigner noKeyUsage;          // no key usage extension at all
  TestSigner twoCommonNames;      // subject with "Example Code Signer" twice
};

// makeSandboxAuthority() - The sandbox's authority in `folder` (which must exist), valid for
// ten years, subjects of a common name alone, every leaf issued by its root directly:
// anchor.key/.pem the root; client.key/.pem a code-signing leaf of `clientCommonName`;
// other-cn.key/.pem one of another name under the same root; foreign-anchor.key/.pem another
// root, and foreign.key/.pem a leaf of `clientCommonName` under it. Keys are mode 0600.
void makeSandboxAuthority(const std::filesystem::path& folder, std::string_view clientCommonName);

// signedWithManifest() - `payload` with a signature by `signer` over exactly `manifest`, which
// need not describe the payload: for signatures that the signing tool would never write.
std::string signedWithManifest(std::string_view payload, const codesign::Manifest& manifest,
                               const TestSigner& signer);

// sha256() - The SHA-256 of `bytes`.
codesign::Digest sha256(std::string_view bytes);

}  // namespace testkit
