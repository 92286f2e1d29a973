// Checking an appended signature with OpenSSL's CMS and X.509 verification.
#include "platform/codesign/verify.hpp"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "platform/codesign/file_io.hpp"
#include "platform/codesign/openssl_ptr.hpp"
#include "platform/codesign/signature_format.hpp"

namespace codesign {
namespace {

// A PEM certificate is a few KiB; anything much larger at the anchor path is not one.
constexpr std::size_t kMaxAnchorFileSize = 1 << 16;
constexpr std::size_t kHashChunkSize = 1 << 16;

struct SignedFile {
  std::uint64_t payloadLength = 0;
  std::string cms;  // DER
};

// Splits the regular file open as `fd` into its payload length and its appended CMS.
std::optional<SignedFile> readSignedFile(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < kTrailerSize) return std::nullopt;

  auto trailer = readAt(fd, size - kTrailerSize, kTrailerSize);
  if (!trailer) return std::nullopt;
  auto cmsSize = parseTrailer(*trailer);
  if (!cmsSize || *cmsSize == 0 || *cmsSize > kMaxSignatureSize || *cmsSize > size - kTrailerSize) {
    return std::nullopt;
  }

  SignedFile file;
  file.payloadLength = size - kTrailerSize - *cmsSize;
  auto cms = readAt(fd, file.payloadLength, *cmsSize);
  if (!cms) return std::nullopt;
  file.cms = std::move(*cms);
  return file;
}

// A store that trusts the certificate at `anchorPath` (the first, when the file holds several)
// and nothing else. Chains are checked for purpose "any": OpenSSL's S/MIME signing purpose, which
// CMS_verify asks for, refuses a code-signing leaf, so the leaf's purpose is checked separately.
StorePtr anchorStore(const std::string& anchorPath) {
  auto pem = readSmallFile(anchorPath, kMaxAnchorFileSize);
  if (!pem) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return nullptr;
  CertificatePtr anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  StorePtr store(X509_STORE_new());
  if (!anchor || !store || X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
    return nullptr;
  }
  return store;
}

// The one common name of `subject` in UTF-8; nothing when it has none or several.
std::optional<std::string> onlyCommonName(const X509_NAME* subject) {
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) {
    return std::nullopt;
  }
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

bool isCodeSigningCertificate(X509* certificate) {
  const std::uint32_t flags = X509_get_extension_flags(certificate);
  return (flags & EXFLAG_INVALID) == 0 && (flags & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0 &&
         (flags & EXFLAG_KUSAGE) != 0 &&
         (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0;
}

struct SignedContent {
  std::string manifest;    // the encapsulated content, not yet parsed
  std::string commonName;  // the signer's
};

// Frees a stack whose certificates belong to someone else.
struct BorrowedStackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Verifies `der` as CMS signed data by one code-signing certificate chained to `store`.
std::optional<SignedContent> verifiedContent(const std::string& der, X509_STORE* store) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms || cursor != end) return std::nullopt;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data ||
      CMS_is_detached(cms.get()) != 0 ||
      sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return std::nullopt;
  }

  BioPtr content(BIO_new(BIO_s_mem()));
  if (!content || CMS_verify(cms.get(), nullptr, store, nullptr, content.get(), CMS_BINARY) != 1) {
    return std::nullopt;
  }

  std::unique_ptr<STACK_OF(X509), BorrowedStackDeleter> signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return std::nullopt;
  X509* leaf = sk_X509_value(signers.get(), 0);
  if (!isCodeSigningCertificate(leaf)) return std::nullopt;
  auto commonName = onlyCommonName(X509_get_subject_name(leaf));
  if (!commonName) return std::nullopt;

  char* data = nullptr;
  long size = BIO_get_mem_data(content.get(), &data);
  if (size < 0) return std::nullopt;
  return SignedContent{std::string(data, static_cast<std::size_t>(size)), std::move(*commonName)};
}

// The SHA-256 of the first `length` bytes of `fd`, read a chunk at a time.
std::optional<Digest> payloadDigest(int fd, std::uint64_t length) {
  DigestContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  for (std::uint64_t offset = 0; offset < length;) {
    auto chunk =
        readAt(fd, offset,
               static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunkSize, length - offset)));
    if (!chunk || EVP_DigestUpdate(context.get(), chunk->data(), chunk->size()) != 1) {
      return std::nullopt;
    }
    offset += chunk->size();
  }
  Digest digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

bool satisfiesAny(const Signer& signer, std::span<const Requirement> requirements) {
  return std::any_of(requirements.begin(), requirements.end(), [&](const Requirement& requirement) {
    return signerSatisfies(signer, requirement);
  });
}

// True when the unverified DER `cms` could be a signature that satisfies one of `requirements`
// for a payload of `payloadLength` bytes. OpenSSL decodes each certificate's public key, a tenth
// of a millisecond or more, so this looks only at the DER structure, the manifest and the
// certificates' subject names: a signature with too many parts, or with no certificate and
// identifier that a requirement names, is refused before any certificate is decoded.
bool couldSatisfy(const std::string& cms, std::uint64_t payloadLength,
                  std::span<const Requirement> requirements) {
  auto outline = outlineSignedData(cms);
  if (!outline || !outline->content || outline->certificates == 0 ||
      outline->certificates > kMaxSignatureCertificates || outline->revocationLists != 0 ||
      outline->signerInfos != 1) {
    return false;
  }
  auto manifest = parseManifest(*outline->content);
  if (!manifest || manifest->payloadLength != payloadLength) return false;
  for (std::string_view der : outline->subjects) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    NamePtr subject(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size())));
    if (!subject) return false;
    auto commonName = onlyCommonName(subject.get());
    if (commonName && satisfiesAny({manifest->identifier, *commonName}, requirements)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Signer> verifiedSigner(int fd, const std::string& anchorPath,
                                     std::span<const Requirement> requirements) {
  OpenSslErrorsCleared errorsCleared;
  auto file = readSignedFile(fd);
  if (!file || !couldSatisfy(file->cms, file->payloadLength, requirements)) return std::nullopt;
  StorePtr store = anchorStore(anchorPath);
  if (!store) return std::nullopt;
  auto content = verifiedContent(file->cms, store.get());
  if (!content) return std::nullopt;
  auto manifest = parseManifest(content->manifest);
  if (!manifest || manifest->payloadLength != file->payloadLength) return std::nullopt;
  Signer signer{std::move(manifest->identifier), std::move(content->commonName)};
  // Hashing is what a large file makes costly: only a signer that is wanted pays for it.
  if (!satisfiesAny(signer, requirements)) return std::nullopt;
  auto digest = payloadDigest(fd, file->payloadLength);
  if (!digest || *digest != manifest->payloadDigest) return std::nullopt;
  return signer;
}

bool signerSatisfies(const Signer& signer, const Requirement& requirement) {
  return signer.identifier == requirement.identifier() &&
         signer.commonName == requirement.leafCommonName();
}

bool fileSatisfies(int fd, const Requirement& requirement, const std::string& anchorPath) {
  try {
    return verifiedSigner(fd, anchorPath, std::span(&requirement, 1)).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace codesign
