/*
 * Builds throwaway certificates and CMS signed data in memory with OpenSSL for tests.
 * makeCertificate makes every certificate, either self-signed or issued under another.
 * craftedSignatureBlock signs a manifest from encodeManifest with a fresh leaf under a fresh
 * authority, and withExtraCertificates parses DER CMS and adds self-signed certificates outside
 * the signed content. A failed OpenSSL step throws std::runtime_error through require, except a
 * parse failure in withExtraCertificates, which returns an empty string.
 */
#include "tests/support/crafted_signature.hpp"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/codesign/openssl_ptr.hpp"
#include "platform/codesign/signature_format.hpp"

namespace codesign {
namespace {

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING_free>>;

// Each failure becomes one runtime_error whose message names the step that failed, prefixed with
// "crafting a signature: ".
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("crafting a signature: ") + what);
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The context carries issuer and subject, so the "hash" value of the subject key identifier is
  // computed from this certificate's public key; no configuration database is given, so each value
  // must be complete in itself.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "an extension");
}

// A certificate for `key` named `commonName`, issued by `issuer` with `issuerKey`, or
// self-signed when `issuer` is null.
CertificatePtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuerKey, bool authority, std::size_t paddingSize) {
  // Shared by every call in the process and counting up from 1, so no two certificates made here
  // share a serial number.
  static long serial = 1;
  CertificatePtr certificate(X509_new());
  require(certificate != nullptr, "a certificate");
  X509* raw = certificate.get();
  X509_set_version(raw, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial++);
  // Valid from an hour before now until a day after now.
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 24 * 3600);
  X509_set_pubkey(raw, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(raw), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, making it self-signed.
  X509* signer = issuer ? issuer : raw;
  X509_set_issuer_name(raw, X509_get_subject_name(signer));
  addExtension(raw, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(raw, signer, NID_key_usage, "critical,keyCertSign");
  } else {
    addExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(raw, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(raw, signer, NID_ext_key_usage, "codeSigning");
  }
  // The padding extension is created non-critical (critical flag 0) and holds `paddingSize` bytes
  // of 'p', so paddingSize 1000 makes the DER roughly 1000 bytes longer.
  if (paddingSize > 0) {
    // A private-use object identifier that nothing interprets.
    ObjectPtr object(OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1));
    OctetStringPtr value(ASN1_OCTET_STRING_new());
    std::string padding(paddingSize, 'p');
    require(object && value &&
                ASN1_OCTET_STRING_set(value.get(),
                                      reinterpret_cast<const unsigned char*>(padding.data()),
                                      static_cast<int>(padding.size())) == 1,
            "padding");
    ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, value.get()));
    require(extension && X509_add_ext(raw, extension.get(), -1) == 1, "padding");
  }
  // An issued certificate is signed with the issuer's key, a self-signed one with its own, both
  // over SHA-256.
  require(X509_sign(raw, issuer ? issuerKey : key, EVP_sha256()) > 0, "signing a certificate");
  return certificate;
}

// i2d allocates the DER with OpenSSL, so the bytes are copied into a string before OPENSSL_free.
std::string toDer(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  int size = i2d_CMS_ContentInfo(cms, &der);
  require(size > 0, "encoding");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

std::string craftedSignatureBlock(std::string_view commonName, std::string_view identifier,
                                  std::uint64_t payloadLength, std::size_t certificateCount) {
  // Two is the smallest count: the leaf and its authority.
  require(certificateCount >= 2, "a leaf and its issuer");
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "a key");
  // One key serves every certificate: the checker never gets as far as any signature in them.
  CertificatePtr authority =
      makeCertificate("Crafted Authority", key.get(), nullptr, nullptr, true, 0);
  CertificatePtr leaf =
      makeCertificate(std::string(commonName), key.get(), authority.get(), key.get(), false, 0);
  CertificateStackPtr chain(sk_X509_new_null());
  require(chain != nullptr, "a stack");
  require(sk_X509_push(chain.get(), authority.get()) > 0, "a stack");
  // The extra reference gives the stack its own hold on the authority, since `authority` is still
  // needed and freed on its own.
  X509_up_ref(authority.get());
  // Counting starts at 2 because the leaf and authority are already counted: certificateCount 4
  // adds "Crafted 2" and "Crafted 3".
  for (std::size_t i = 2; i < certificateCount; ++i) {
    CertificatePtr extra = makeCertificate("Crafted " + std::to_string(i), key.get(),
                                           authority.get(), key.get(), false, 0);
    require(sk_X509_push(chain.get(), extra.get()) > 0, "a stack");
    // Released only after the push succeeded, because the stack now owns that certificate.
    extra.release();
  }

  // The manifest is the signed content; its digest is all zero.
  std::string manifest = encodeManifest({std::string(identifier), payloadLength, Digest{}});
  BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  // Without CMS_DETACHED the manifest is embedded, and CMS_BINARY keeps its bytes from line-ending
  // translation.
  CmsPtr cms(CMS_sign(leaf.get(), key.get(), chain.get(), content.get(), CMS_BINARY));
  require(cms != nullptr, "signing");
  return toDer(cms.get());
}

std::string withExtraCertificates(std::string_view cms, std::size_t count, std::size_t paddingSize,
                                  std::string_view commonName) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(cms.data());
  CmsPtr parsed(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cms.size())));
  // Input that is not DER CMS yields an empty string rather than an exception.
  if (!parsed) return {};
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "a key");
  for (std::size_t i = 0; i < count; ++i) {
    // Serial numbers tell certificates of the same name apart.
    CertificatePtr extra =
        makeCertificate(std::string(commonName), key.get(), nullptr, nullptr, true, paddingSize);
    require(CMS_add1_cert(parsed.get(), extra.get()) == 1, "adding a certificate");
  }
  return toDer(parsed.get());
}

}  // namespace codesign
