/*
 * Builds throwaway certificate authorities with OpenSSL for signing tests. Each party is a fresh
 * P-256 key with an X.509 v3 certificate, self-signed or issued by another party, and is written
 * out as a key file and a PEM certificate. TestPki lays out a root, an intermediate and a second
 * root with the same name, plus leaves that differ in issuer, chain, key usage and common names.
 * makeSandboxAuthority lays out two roots whose leaves they issue directly. signedWithManifest
 * appends to a payload a CMS signature over an encoded manifest, then a trailer giving its size.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/codesign/openssl_ptr.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using codesign::BioPtr;
using codesign::CertificatePtr;
using codesign::CertificateStackPtr;
using codesign::CmsPtr;
using codesign::KeyPtr;
using codesign::OpenSslDeleter;

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string toPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher and no passphrase, so readers need none.
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "writing a key");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string toPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate), "writing a certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A key and its certificate.
struct Party {
  KeyPtr key;
  CertificatePtr certificate;
};

// The shape of one certificate: a CA gets fixed key usages, and the two usage fields apply only to
// leaves.
struct LeafOrCa {
  std::vector<std::string> commonNames;
  bool authority = false;
  const char* keyUsage = "critical,digitalSignature";  // null for no key usage extension
  const char* extendedKeyUsage = "codeSigning";
};

// What every certificate of one authority shares.
struct Style {
  const char* organization;  // nullptr for subjects of common names alone
  long validFromSeconds;     // relative to now
  long validForSeconds;      // from now
  bool rootKeyIdentifier;    // whether a self-signed root names its own key as its issuer's
};

// Unit-test certificates start an hour before now and last until a day from now. Sandbox ones
// start now, last 3650 days, and their roots carry no authority key identifier.
constexpr Style kUnitTestStyle{"Example Test", -3600, 24 * 3600, true};
constexpr Style kSandboxStyle{nullptr, 0, 3650L * 24 * 3600, false};

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "an extension");
}

// A random positive serial number of 63 bits, as unlikely as any to repeat under one issuer.
void setRandomSerial(X509* certificate) {
  std::uint64_t serial = 0;
  require(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1,
          "a serial number");
  // The shift clears the top bit so the value stays positive in 63 bits, and setting the low bit
  // keeps it from being zero: 0 becomes 1, and all ones becomes 0x7fffffffffffffff.
  serial = (serial >> 1) | 1;
  require(ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) == 1,
          "a serial number");
}

// A fresh key and a certificate for it, issued by `issuer`, or self-signed when it is null.
Party makeParty(const LeafOrCa& shape, const Party* issuer, const Style& style = kUnitTestStyle) {
  Party party;
  party.key.reset(EVP_EC_gen("P-256"));
  party.certificate.reset(X509_new());
  X509* certificate = party.certificate.get();
  require(party.key && certificate, "a key");
  X509_set_version(certificate, X509_VERSION_3);
  setRandomSerial(certificate);
  X509_gmtime_adj(X509_getm_notBefore(certificate), style.validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), style.validForSeconds);
  X509_set_pubkey(certificate, party.key.get());

  X509_NAME* subject = X509_get_subject_name(certificate);
  if (style.organization != nullptr) {
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(style.organization), -1, -1,
                               0);
  }
  // Each common name is its own entry, so two equal names give a subject with two CN entries.
  for (const std::string& name : shape.commonNames) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  }
  X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  EVP_PKEY* issuerKey = issuer ? issuer->key.get() : party.key.get();
  // The subject must be complete by now, since a self-signed root copies its own subject as its
  // issuer.
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));

  X509V3_CTX context;
  // The context names the issuer certificate so that the authority key identifier can take the
  // issuer's key identifier. For a root that is the certificate itself, which is why the subject
  // key identifier is added first.
  X509V3_set_ctx(&context, issuerCertificate, certificate, nullptr, nullptr, 0);
  addExtension(certificate, &context, NID_subject_key_identifier, "hash");
  if (issuer != nullptr || style.rootKeyIdentifier) {
    addExtension(certificate, &context, NID_authority_key_identifier, "keyid");
  }
  if (shape.authority) {
    addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE");
    if (shape.keyUsage) addExtension(certificate, &context, NID_key_usage, shape.keyUsage);
    addExtension(certificate, &context, NID_ext_key_usage, shape.extendedKeyUsage);
  }
  // Signing comes last, because any change to the certificate afterwards would no longer match the
  // signature.
  require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "signing a certificate");
  return party;
}

TestSigner writeSigner(const fs::path& folder, const std::string& name, const Party& party,
                       const std::string& chainPath) {
  // Writes <name>.key and <name>.pem in `folder`, keys with 0600 and certificates with writeFile's
  // default of 0644; the chain path is kept as given, empty when the leaf has none to send.
  TestSigner signer{(folder / (name + ".key")).string(), (folder / (name + ".pem")).string(),
                    chainPath};
  writeFile(signer.keyPath, toPem(party.key.get()), 0600);
  writeFile(signer.certificatePath, toPem(party.certificate.get()));
  return signer;
}

}  // namespace

codesign::SigningOptions TestSigner::options(std::string_view identifier) const {
  return codesign::SigningOptions{keyPath, certificatePath, chainPath, std::string(identifier)};
}

TestPki::TestPki(const fs::path& folder) {
  const std::string name(kTestCommonName);
  Party root = makeParty({{"Example Platform Root"}, true}, nullptr);
  Party intermediate = makeParty({{"Example Developer CA"}, true}, &root);
  // This second root has the same subject as the real root but its own key, so only the key tells
  // them apart.
  Party foreign = makeParty({{"Example Platform Root"}, true}, nullptr);

  anchorPath = (folder / "anchor.pem").string();
  writeFile(anchorPath, toPem(root.certificate.get()));
  intermediatePath = (folder / "intermediate.pem").string();
  writeFile(intermediatePath, toPem(intermediate.certificate.get()));
  const std::string foreignChainPath = (folder / "foreign.pem").string();
  writeFile(foreignChainPath, toPem(foreign.certificate.get()));

  good = writeSigner(folder, "good", makeParty({{name}}, &intermediate), intermediatePath);
  direct = writeSigner(folder, "direct", makeParty({{name}}, &root), "");
  otherName = writeSigner(folder, "other-name", makeParty({{"Other Code Signer"}}, &intermediate),
                          intermediatePath);
  // The foreign root travels with its leaf, as an impostor would send it.
  foreignRoot =
      writeSigner(folder, "foreign-root", makeParty({{name}}, &foreign), foreignChainPath);
  // Each of the next leaves breaks one rule for a code-signing leaf: email as its extended key
  // usage, key usage without digital signature, no key usage at all, and two common names.
  noCodeSigning = writeSigner(
      folder, "no-code-signing",
      makeParty({{name}, false, "critical,digitalSignature", "emailProtection"}, &intermediate),
      intermediatePath);
  noDigitalSignature = writeSigner(
      folder, "no-digital-signature",
      makeParty({{name}, false, "critical,nonRepudiation", "codeSigning"}, &intermediate),
      intermediatePath);
  noKeyUsage = writeSigner(folder, "no-key-usage",
                           makeParty({{name}, false, nullptr, "codeSigning"}, &intermediate),
                           intermediatePath);
  twoCommonNames = writeSigner(folder, "two-common-names", makeParty({{name, name}}, &intermediate),
                               intermediatePath);
}

void makeSandboxAuthority(const fs::path& folder, std::string_view clientCommonName) {
  const std::string client(clientCommonName);
  std::string other = "Helper Sandbox Other Signer";
  // The two leaves must have different names: for a client named "Helper Sandbox Other Signer",
  // other-cn becomes "Helper Sandbox Other Signer 2".
  if (other == client) other += " 2";
  Party anchor = makeParty({{"Helper Sandbox Test Root"}, true}, nullptr, kSandboxStyle);
  Party foreignAnchor = makeParty({{"Helper Sandbox Foreign Root"}, true}, nullptr, kSandboxStyle);
  // Every leaf is issued directly by its root, so each is written with an empty chain path; the
  // anchor's key is written too.
  writeSigner(folder, "anchor", anchor, "");
  writeSigner(folder, "client", makeParty({{client}}, &anchor, kSandboxStyle), "");
  writeSigner(folder, "other-cn", makeParty({{other}}, &anchor, kSandboxStyle), "");
  writeSigner(folder, "foreign-anchor", foreignAnchor, "");
  writeSigner(folder, "foreign", makeParty({{client}}, &foreignAnchor, kSandboxStyle), "");
}

std::string signedWithManifest(std::string_view payload, const codesign::Manifest& manifest,
                               const TestSigner& signer) {
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  BioPtr certificateBio(BIO_new(BIO_s_mem()));
  std::string keyPem = readFile(signer.keyPath);
  std::string certificatePem = readFile(signer.certificatePath);
  BIO_write(keyBio.get(), keyPem.data(), static_cast<int>(keyPem.size()));
  BIO_write(certificateBio.get(), certificatePem.data(), static_cast<int>(certificatePem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  CertificatePtr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  CertificateStackPtr chain(sk_X509_new_null());
  if (!signer.chainPath.empty()) {
    std::string chainPem = readFile(signer.chainPath);
    BioPtr chainBio(BIO_new(BIO_s_mem()));
    BIO_write(chainBio.get(), chainPem.data(), static_cast<int>(chainPem.size()));
    // A single PEM_read_bio_X509 reads only the first certificate in the chain file.
    sk_X509_push(chain.get(), PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr));
  }

  // CMS_BINARY keeps the manifest bytes exactly as encoded, with no text translation, and without
  // CMS_DETACHED they are carried inside the CMS.
  std::string content = codesign::encodeManifest(manifest);
  BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  CmsPtr cms(CMS_sign(certificate.get(), key.get(), chain.get(), contentBio.get(), CMS_BINARY));
  require(cms != nullptr, "signing a manifest");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the DER buffer, which OPENSSL_free releases once it has
  // been copied.
  int size = i2d_CMS_ContentInfo(cms.get(), &der);
  require(size > 0, "encoding a CMS");
  std::string bytes(payload);
  bytes.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  // The result is the payload, then the DER CMS, then the trailer built from the DER's size: a
  // 50-byte payload with a 1000-byte CMS puts the trailer at byte 1050.
  return bytes + codesign::encodeTrailer(static_cast<std::uint32_t>(size));
}

codesign::Digest sha256(std::string_view bytes) {
  codesign::Digest digest;
  unsigned int size = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1,
          "hashing");
  return digest;
}

}  // namespace testkit
