// The layout of a signed executable:
//   payload | DER CMS SignedData | info block (12 bytes) | "~Module signature appended~\n"
// The info block is { u8 algo = 0, u8 hash = 0, u8 id_type = 2 (PKCS#7), u8 signer_len = 0,
// u8 key_id_len = 0, u8 pad[3] = 0, be32 length of the CMS }. The CMS encapsulates the manifest:
//   "codesign manifest 1\n" | be32 n | n bytes of identifier | be64 payload length | SHA-256
// Every field is length-delimited, so no cut of the bytes can be read as another manifest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace codesign {

inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
inline constexpr std::size_t kInfoBlockSize = 12;
inline constexpr std::size_t kTrailerSize = kInfoBlockSize + kSignatureMarker.size();

// Longer signatures are refused unread. A leaf and an intermediate take about 2 KiB with P-256
// keys; a leaf, an intermediate and the root under 6 KiB with RSA-4096 keys.
inline constexpr std::uint32_t kMaxSignatureSize = 16 << 10;

// Signatures that carry more certificates are refused before any certificate is decoded, which
// costs a tenth of a millisecond or more each. A leaf, two intermediates and the root leave room
// to spare.
inline constexpr std::size_t kMaxSignatureCertificates = 6;

inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<unsigned char, kDigestSize>;

struct Manifest {
  std::string identifier;
  std::uint64_t payloadLength = 0;
  Digest payloadDigest{};
};

// isValidIdentifier() - True for a reverse-DNS name: dot-separated, non-empty labels of ASCII
// letters, digits, '-' and '_'.
[[nodiscard]] bool isValidIdentifier(std::string_view identifier);

// encodeManifest() - The bytes that are signed for `manifest`.
std::string encodeManifest(const Manifest& manifest);

// parseManifest() - The manifest that `bytes` encode exactly, with a valid identifier; nothing
// for anything else, trailing bytes included.
std::optional<Manifest> parseManifest(std::string_view bytes);

// encodeTrailer() - The info block and marker that follow a CMS of `signatureSize` bytes.
std::string encodeTrailer(std::uint32_t signatureSize);

// parseTrailer() - The CMS length that the last kTrailerSize bytes of a file, `trailer`, state;
// nothing when they are not a trailer as encodeTrailer() writes it.
std::optional<std::uint32_t> parseTrailer(std::string_view trailer);

// What a CMS signed data holds, as its DER states it; nothing in it is verified or decoded.
struct SignedDataOutline {
  std::optional<std::string_view> content;  // the encapsulated content's octets, when present
  std::size_t certificates = 0;             // entries in the certificate set, of any kind
  std::vector<std::string_view> subjects;   // the DER subject name of each X.509 certificate
  std::size_t revocationLists = 0;
  std::size_t signerInfos = 0;
};

// outlineSignedData() - The outline of the ContentInfo of type signed data that `der` starts
// with, walking definite-length encodings with one-byte tags and looking at nothing after the
// ContentInfo; nothing when its structure is not that.
std::optional<SignedDataOutline> outlineSignedData(std::string_view der);

}  // namespace codesign
