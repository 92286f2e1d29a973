// Test support: a scratch folder, and a certification authority made afresh for the tests, with
// the signing identities that the code-signing tests need, all as PEM files.
#pragma once

#include <string>
#include <string_view>

#include "platform/codesign/sign.hpp"
#include "platform/codesign/signature_format.hpp"

namespace codesign {

inline constexpr std::string_view kTestIdentifier = "com.example.JobManager";
inline constexpr std::string_view kTestCommonName = "Example Code Signer";
inline constexpr std::string_view kTestRequirement =
    "identifier com.example.JobManager and anchor platform generic and "
    "certificate leaf[subject.CN] = \"Example Code Signer\"";

// A fresh folder under the test's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // path() - The folder's path joined with `name`, or the folder itself for an empty name.
  std::string path(std::string_view name = {}) const;

 private:
  std::string path_;
};

// readFile() - The whole file at `path`; fails the test when it cannot be read.
std::string readFile(const std::string& path);

// writeFile() - Replaces the file at `path` with `bytes` and gives it `mode`.
void writeFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// The key and certificate files of one signer, and the intermediates it needs.
struct TestSigner {
  std::string keyPath;
  std::string certificatePath;
  std::string chainPath;  // empty when the leaf is issued by the root itself

  // options() - Signing options for this signer and `identifier`.
  SigningOptions options(std::string_view identifier = kTestIdentifier) const;
};

// EC P-256 keys and certificates, written into `folder`: a root (the anchor), an intermediate
// under it, a foreign root, and leaves that differ from the good one in one respect each.
struct TestPki {
  explicit TestPki(const ScratchFolder& folder);

  std::string anchorPath;         // the root: the platform's code-signing root in the tests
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

// signedWithManifest() - `payload` with a signature by `signer` over exactly `manifest`, which
// need not describe the payload: for signatures that the signing tool would never write.
std::string signedWithManifest(std::string_view payload, const Manifest& manifest,
                               const TestSigner& signer);

// sha256() - The SHA-256 of `bytes`.
Digest sha256(std::string_view bytes);

}  // namespace codesign
