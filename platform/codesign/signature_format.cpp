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

}  // namespace codesign
