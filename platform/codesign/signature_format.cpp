#include "platform/codesign/signature_format.hpp"

#include <algorithm>

namespace codesign {
namespace {

constexpr std::string_view kManifestMagic = "codesign manifest 1\n";
constexpr unsigned char kIdTypePkcs7 = 2;

// The longest identifier a manifest may carry; far beyond any reverse-DNS name in use.
constexpr std::size_t kMaxIdentifierSize = 1024;

void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Reads fields front to back from a byte string; any read past the end fails for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::string_view> take(std::size_t size) {
    if (size > rest_.size()) return std::nullopt;
    std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
  }

  std::optional<std::uint64_t> takeBigEndian(std::size_t bytes) {
    auto field = take(bytes);
    if (!field) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *field) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// One DER element: its tag, and its value without tag and length.
struct Element {
  unsigned char tag = 0;
  std::string_view value;
  std::string_view whole;  // tag, length and value
};

// Walks the elements of one constructed value in order, refusing anything it cannot bound:
// indefinite lengths, tags of more than one byte, lengths of more than four bytes.
class DerWalker {
 public:
  explicit DerWalker(std::string_view bytes) : rest_(bytes) {}

  // next() - The next element; nothing at the end or on a malformed one, after which the walker
  // stays at the end.
  std::optional<Element> next() {
    if (rest_.size() < 2 || (static_cast<unsigned char>(rest_[0]) & 0x1f) == 0x1f) {
      return fail();
    }
    Element element;
    element.tag = static_cast<unsigned char>(rest_[0]);
    std::size_t header = 2;
    std::size_t length = static_cast<unsigned char>(rest_[1]);
    if (length & 0x80) {
      const std::size_t lengthBytes = length & 0x7f;
      if (lengthBytes == 0 || lengthBytes > 4 || rest_.size() < 2 + lengthBytes) return fail();
      length = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) {
        length = (length << 8) | static_cast<unsigned char>(rest_[2 + i]);
      }
      header += lengthBytes;
    }
    if (length > rest_.size() - header) return fail();
    element.whole = rest_.substr(0, header + length);
    element.value = rest_.substr(header, length);
    rest_.remove_prefix(header + length);
    return element;
  }

  // nextWithTag() - The next element when it has `tag`, else nothing and the walker at the end.
  std::optional<Element> nextWithTag(unsigned char tag) {
    auto element = next();
    if (!element || element->tag != tag) return fail();
    return element;
  }

  // peekTag() - The tag of the next element, or nothing at the end.
  std::optional<unsigned char> peekTag() const {
    if (rest_.empty()) return std::nullopt;
    return static_cast<unsigned char>(rest_[0]);
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::optional<Element> fail() {
    rest_ = {};
    return std::nullopt;
  }

  std::string_view rest_;
};

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kContextConstructed0 = 0xa0;
constexpr unsigned char kContextConstructed1 = 0xa1;

// 1.2.840.113549.1.7.2, signed data, as its DER value.
constexpr std::string_view kSignedDataOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";

// The subject name, tag and length included, of the X.509 certificate whose DER SEQUENCE holds
// `certificate`.
std::optional<std::string_view> certificateSubject(std::string_view certificate) {
  DerWalker outer(certificate);
  auto tbs = outer.nextWithTag(kSequence);
  if (!tbs) return std::nullopt;
  DerWalker fields(tbs->value);
  if (fields.peekTag() == kContextConstructed0 && !fields.next()) return std::nullopt;  // version
  if (!fields.nextWithTag(kInteger) || !fields.nextWithTag(kSequence) ||   // serial, algorithm
      !fields.nextWithTag(kSequence) || !fields.nextWithTag(kSequence)) {  // issuer, validity
    return std::nullopt;
  }
  auto subject = fields.nextWithTag(kSequence);
  if (!subject) return std::nullopt;
  return subject->whole;
}

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierSize) return false;
  std::size_t labelSize = 0;
  for (char c : identifier) {
    if (c == '.') {
      if (labelSize == 0) return false;
      labelSize = 0;
    } else if (isLabelCharacter(c)) {
      ++labelSize;
    } else {
      return false;
    }
  }
  return labelSize != 0;
}

std::string encodeManifest(const Manifest& manifest) {
  std::string out(kManifestMagic);
  appendBigEndian(out, manifest.identifier.size(), 4);
  out += manifest.identifier;
  appendBigEndian(out, manifest.payloadLength, 8);
  out.append(reinterpret_cast<const char*>(manifest.payloadDigest.data()), kDigestSize);
  return out;
}

std::optional<Manifest> parseManifest(std::string_view bytes) {
  Reader reader(bytes);
  if (reader.take(kManifestMagic.size()) != kManifestMagic) return std::nullopt;
  auto identifierSize = reader.takeBigEndian(4);
  if (!identifierSize) return std::nullopt;
  auto identifier = reader.take(*identifierSize);
  auto payloadLength = reader.takeBigEndian(8);
  auto digest = reader.take(kDigestSize);
  if (!identifier || !payloadLength || !digest || !reader.atEnd()) return std::nullopt;
  if (!isValidIdentifier(*identifier)) return std::nullopt;

  Manifest manifest{std::string(*identifier), *payloadLength, {}};
  std::copy(digest->begin(), digest->end(), manifest.payloadDigest.begin());
  return manifest;
}

std::string encodeTrailer(std::uint32_t signatureSize) {
  std::string out(kInfoBlockSize - 4, '\0');
  out[2] = static_cast<char>(kIdTypePkcs7);
  appendBigEndian(out, signatureSize, 4);
  out += kSignatureMarker;
  return out;
}

std::optional<std::uint32_t> parseTrailer(std::string_view trailer) {
  if (trailer.size() != kTrailerSize || trailer.substr(kInfoBlockSize) != kSignatureMarker) {
    return std::nullopt;
  }
  // Algorithm, hash, signer and key id are unused by PKCS#7 signatures and must be zero.
  std::string_view fixed = trailer.substr(0, kInfoBlockSize - 4);
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    unsigned char expected = i == 2 ? kIdTypePkcs7 : 0;
    if (static_cast<unsigned char>(fixed[i]) != expected) return std::nullopt;
  }
  auto size = Reader(trailer.substr(kInfoBlockSize - 4, 4)).takeBigEndian(4);
  return static_cast<std::uint32_t>(*size);
}

std::optional<SignedDataOutline> outlineSignedData(std::string_view der) {
  auto contentInfo = DerWalker(der).nextWithTag(kSequence);
  if (!contentInfo) return std::nullopt;
  DerWalker info(contentInfo->value);
  auto type = info.nextWithTag(kObjectIdentifier);
  auto explicitContent = info.nextWithTag(kContextConstructed0);
  if (!type || type->value != kSignedDataOid || !explicitContent || !info.atEnd()) {
    return std::nullopt;
  }
  DerWalker explicitWalker(explicitContent->value);
  auto signedData = explicitWalker.nextWithTag(kSequence);
  if (!signedData || !explicitWalker.atEnd()) return std::nullopt;

  SignedDataOutline outline;
  DerWalker fields(signedData->value);
  auto version = fields.nextWithTag(kInteger);
  auto digestAlgorithms = fields.nextWithTag(kSet);
  auto encapsulated = fields.nextWithTag(kSequence);
  if (!version || !digestAlgorithms || !encapsulated) return std::nullopt;

  DerWalker encapsulatedWalker(encapsulated->value);
  if (!encapsulatedWalker.nextWithTag(kObjectIdentifier)) return std::nullopt;
  if (!encapsulatedWalker.atEnd()) {
    auto wrapper = encapsulatedWalker.nextWithTag(kContextConstructed0);
    if (!wrapper || !encapsulatedWalker.atEnd()) return std::nullopt;
    DerWalker wrapperWalker(wrapper->value);
    auto octets = wrapperWalker.nextWithTag(kOctetString);
    if (!octets || !wrapperWalker.atEnd()) return std::nullopt;
    outline.content = octets->value;
  }

  if (fields.peekTag() == kContextConstructed0) {
    auto set = fields.next();
    if (!set) return std::nullopt;
    DerWalker certificates(set->value);
    while (!certificates.atEnd()) {
      auto certificate = certificates.next();
      if (!certificate) return std::nullopt;
      ++outline.certificates;
      if (certificate->tag != kSequence) continue;  // another kind of certificate
      auto subject = certificateSubject(certificate->value);
      if (!subject) return std::nullopt;
      outline.subjects.push_back(*subject);
    }
  }
  if (fields.peekTag() == kContextConstructed1) {
    auto set = fields.next();
    if (!set) return std::nullopt;
    DerWalker lists(set->value);
    while (!lists.atEnd()) {
      if (!lists.next()) return std::nullopt;
      ++outline.revocationLists;
    }
  }
  auto signerInfos = fields.nextWithTag(kSet);
  if (!signerInfos || !fields.atEnd()) return std::nullopt;
  DerWalker signers(signerInfos->value);
  while (!signers.atEnd()) {
    if (!signers.next()) return std::nullopt;
    ++outline.signerInfos;
  }
  return outline;
}

}  // namespace codesign
