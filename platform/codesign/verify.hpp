// Checking an appended signature, apart from matching it against requirements.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/codesign/codesign.hpp"

namespace codesign {

// Who signed an executable, as its valid signature states.
struct Signer {
  std::string identifier;  // from the signed manifest
  std::string commonName;  // the leaf certificate's one subject common name
};

// verifiedSigner() - The signer of the executable open as `fd`, when it satisfies at least one of
// `requirements`, its appended signature is valid CMS by one signer whose chain ends in the
// self-signed root at `anchorPath`, its leaf is a code-signing certificate with exactly one
// subject common name, and its manifest matches the payload's length and SHA-256; nothing
// otherwise. The payload is read and hashed last, only for a signer that passed everything else,
// so refusing any other file costs about the same whatever it holds. Reads with pread, so the
// file offset stays.
std::optional<Signer> verifiedSigner(int fd, const std::string& anchorPath,
                                     std::span<const Requirement> requirements);

// signerSatisfies() - True when `signer` is who `requirement` names.
[[nodiscard]] bool signerSatisfies(const Signer& signer, const Requirement& requirement);

}  // namespace codesign
