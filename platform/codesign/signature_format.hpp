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

namespace codesign {

inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
inline constexpr std::size_t kInfoBlockSize = 12;
inline constexpr std::size_t kTrailerSize = kInfoBlockSize + kSignatureMarker.size();

// Longer signatures are refused unread: a real one, with a few certificates, is a few KiB.
inline constexpr std::uint32_t kMaxSignatureSize = 1 << 20;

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

}  // namespace codesign
