// Signature blocks that a hostile peer could append to its executable, made in memory for the
// benchmarks and tests that show what refusing them costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace codesign {

// craftedSignatureBlock() - A DER CMS signed data over the manifest of `identifier` for a
// payload of `payloadLength` bytes (digest all zero), signed by a fresh code-signing leaf whose
// one common name is `commonName`, issued by a fresh self-made authority, and carrying
// `certificateCount` certificates in all (at least 2): the leaf, the authority, and more fresh
// certificates under the authority. Nothing in it chains to any real anchor.
std::string craftedSignatureBlock(std::string_view commonName, std::string_view identifier,
                                  std::uint64_t payloadLength, std::size_t certificateCount);

// withExtraCertificates() - The DER CMS signed data `cms` with `count` more fresh self-signed
// certificates named `commonName`, each carrying an unknown non-critical extension of
// `paddingSize` bytes. The certificates lie outside what is signed, so a valid signature stays
// valid. Empty when `cms` is not CMS.
std::string withExtraCertificates(std::string_view cms, std::size_t count,
                                  std::size_t paddingSize = 0,
                                  std::string_view commonName = "Extra");

}  // namespace codesign
