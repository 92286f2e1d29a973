// Signing: the payload is copied and hashed in one pass, the manifest signed as CMS, and the
// signature and trailer appended.
#include "platform/codesign/sign.hpp"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/codesign/file_io.hpp"
#include "platform/codesign/openssl_ptr.hpp"
#include "platform/codesign/signature_format.hpp"

namespace codesign {
namespace {

// Upper bound on a key, certificate or chain PEM file read through pemBio.
constexpr std::size_t kMaxPemFileSize = 1 << 20;
constexpr std::size_t kCopyChunkSize = 1 << 16;

// Text for the current errno, meaningful only right after a failing system call.
std::string lastError() { return std::system_category().message(errno); }

BioPtr pemBio(const std::string& path) {
  auto pem = readSmallFile(path, kMaxPemFileSize);
  if (!pem) return nullptr;
  // A read-only memory BIO would borrow the text, which ends here: copy it into the BIO instead.
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The whole text must go in one write; a short write would leave a truncated PEM, so it counts
  // as failure.
  if (!bio || BIO_write(bio.get(), pem->data(), static_cast<int>(pem->size())) !=
                  static_cast<int>(pem->size())) {
    return nullptr;
  }
  return bio;
}

KeyPtr loadKey(const std::string& path) {
  BioPtr bio = pemBio(path);
  if (!bio) return nullptr;
  // Null when the file cannot be read or holds no PEM private key that OpenSSL can parse.
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertificatePtr loadCertificate(const std::string& path) {
  BioPtr bio = pemBio(path);
  if (!bio) return nullptr;
  return CertificatePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// All certificates in the PEM file at `path`; nothing when it holds none or cannot be read.
CertificateStackPtr loadCertificates(const std::string& path) {
  BioPtr bio = pemBio(path);
  CertificateStackPtr certificates(sk_X509_new_null());
  if (!bio || !certificates) return nullptr;
  // Reads until PEM_read_bio_X509 returns null at the end of the text. A pushed certificate is
  // owned by the stack; one that fails to push is freed here.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (sk_X509_push(certificates.get(), certificate) == 0) {
      X509_free(certificate);
      return nullptr;
    }
  }
  // A readable file with no certificate is a failure, unlike an empty chainPath, which
  // signExecutable turns into an empty stack.
  if (sk_X509_num(certificates.get()) == 0) return nullptr;
  return certificates;
}

// A file beside the output, removed again unless it is renamed into the output's place.
class TemporaryFile {
 public:
  // mkostemp replaces the six X characters in place, so path_ holds the real name afterwards. On
  // failure fd_ stays invalid and valid() reports it.
  explicit TemporaryFile(const std::string& target) : path_(target + ".XXXXXX") {
    fd_ = UniqueFd(::mkostemp(path_.data(), O_CLOEXEC));
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Only a file still open here is removed; renameTo clears fd_, so a renamed file is kept.
  ~TemporaryFile() {
    if (fd_.valid()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // renameTo() - Flushes the file to disk and renames it to `target`; false on failure.
  [[nodiscard]] bool renameTo(const std::string& target) {
    // fsync comes before rename, so the new name never points at data not yet on disk. On failure
    // fd_ stays open and the destructor removes the temporary file.
    if (::fsync(fd_.get()) != 0 || ::rename(path_.c_str(), target.c_str()) != 0) return false;
    fd_ = UniqueFd();
    return true;
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

bool carriesSignature(int fd, std::uint64_t size) {
  if (size < kSignatureMarker.size()) return false;
  // A signed file ends with the marker, so a file shorter than the marker cannot carry one.
  auto tail = readAt(fd, size - kSignatureMarker.size(), kSignatureMarker.size());
  return tail && *tail == kSignatureMarker;
}

struct Payload {
  std::uint64_t length = 0;
  Digest digest{};
};

// Copies `input`, from its current offset to its end, to `output`; nothing on failure.
std::optional<Payload> copyAndHash(int input, int output) {
  DigestContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string buffer(kCopyChunkSize, '\0');
  Payload payload;
  while (true) {
    // read is retried when interrupted; a return of 0 ends the copy.
    ssize_t got = retryOnInterrupt([&] { return ::read(input, buffer.data(), buffer.size()); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    if (EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1 ||
        !writeAll(output, chunk)) {
      return std::nullopt;
    }
    // Counts only bytes that were both hashed and written, so the length matches the copied
    // payload exactly.
    payload.length += chunk.size();
  }
  unsigned int size = 0;
  // A digest size other than that of Digest is refused, rather than leaving part of the array
  // zero.
  if (EVP_DigestFinal_ex(context.get(), payload.digest.data(), &size) != 1 ||
      size != payload.digest.size()) {
    return std::nullopt;
  }
  return payload;
}

// The DER CMS SignedData that encapsulates `manifest`, signed by `certificate` with `key` and
// carrying `certificate` and `chain`.
std::optional<std::string> signManifest(const std::string& manifest, X509* certificate,
                                        EVP_PKEY* key, STACK_OF(X509) * chain) {
  BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  if (!content) return std::nullopt;
  // CMS_BINARY keeps the manifest bytes untranslated. Without CMS_DETACHED the manifest is carried
  // inside the SignedData, where it can be read back.
  CmsPtr cms(CMS_sign(certificate, key, chain, content.get(), CMS_BINARY));
  if (!cms) return std::nullopt;
  // Works in two passes. With a null output pointer, i2d only returns the length; the second pass
  // writes and advances cursor, and must produce exactly that many bytes.
  int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_CMS_ContentInfo(cms.get(), &cursor) != size) return std::nullopt;
  return der;
}

}  // namespace

std::optional<std::string> signExecutable(const SigningOptions& options,
                                          const std::string& inputPath,
                                          const std::string& outputPath) {
  OpenSslErrorsCleared errorsCleared;
  if (!isValidIdentifier(options.identifier)) {
    return "the identifier is not a reverse-DNS name: " + options.identifier;
  }
  KeyPtr key = loadKey(options.keyPath);
  if (!key) return "cannot read a private key from " + options.keyPath;
  CertificatePtr certificate = loadCertificate(options.certificatePath);
  if (!certificate) return "cannot read a certificate from " + options.certificatePath;
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return "the private key does not belong to the certificate";
  }
  // An empty chainPath gives an empty chain. release() hands the loaded stack over, and a null
  // result from either branch is reported just below.
  CertificateStackPtr chain(options.chainPath.empty()
                                ? sk_X509_new_null()
                                : loadCertificates(options.chainPath).release());
  if (!chain) return "cannot read certificates from " + options.chainPath;
  // The leaf counts too: a chain of 3 intermediates puts 4 certificates in the signature.
  if (1 + static_cast<std::size_t>(sk_X509_num(chain.get())) > kMaxSignatureCertificates) {
    return "a signature carries at most " + std::to_string(kMaxSignatureCertificates) +
           " certificates, the leaf included";
  }

  UniqueFd input = openReadOnly(inputPath);
  if (!input.valid()) return "cannot open " + inputPath + ": " + lastError();
  struct stat status;
  if (::fstat(input.get(), &status) != 0) return "cannot examine " + inputPath + ": " + lastError();
  // Only a regular file is signed, so st_size below is the length of its contents.
  if (!S_ISREG(status.st_mode)) return inputPath + " is not a regular file";
  // Refusing a signed input means a signature is never appended after an existing one.
  if (carriesSignature(input.get(), static_cast<std::uint64_t>(status.st_size))) {
    return inputPath + " already carries a signature";
  }

  // Created beside outputPath, so the final rename stays within one file system.
  TemporaryFile output(outputPath);
  if (!output.valid()) return "cannot create a file beside " + outputPath + ": " + lastError();
  auto payload = copyAndHash(input.get(), output.fd());
  if (!payload) return "cannot copy " + inputPath + ": " + lastError();

  // The output is laid out as the payload, then the DER CMS, then a trailer that records the CMS
  // size. The signed manifest binds the identifier, the payload length and the payload's SHA-256
  // digest.
  auto cms = signManifest(encodeManifest({options.identifier, payload->length, payload->digest}),
                          certificate.get(), key.get(), chain.get());
  if (!cms) return "signing failed";
  if (cms->size() > kMaxSignatureSize) return "the signature is too large";
  // Masking st_mode with 0777 keeps the read, write and execute bits but drops setuid, setgid and
  // sticky. On any failure outputPath is left untouched and the temporary file is removed by its
  // destructor.
  if (!writeAll(output.fd(), *cms + encodeTrailer(static_cast<std::uint32_t>(cms->size()))) ||
      ::fchmod(output.fd(), status.st_mode & 0777) != 0 || !output.renameTo(outputPath)) {
    return "cannot write " + outputPath + ": " + lastError();
  }
  return std::nullopt;
}

}  // namespace codesign
