// Signing an executable for the code-signing stand-in: what the signing tool does.
#pragma once

#include <optional>
#include <string>

namespace codesign {

struct SigningOptions {
  std::string keyPath;          // PEM private key of the signing certificate
  std::string certificatePath;  // PEM signing (leaf) certificate
  std::string chainPath;        // PEM intermediate certificates to include; empty for none
  std::string identifier;       // the signing identifier, a reverse-DNS name
};

// signExecutable() - Writes to `outputPath` a copy of `inputPath` with a signature by `options`
// appended, with the input's permission bits, through a temporary file renamed into place. An
// input that already carries a signature is refused. Nothing on success, else what went wrong.
[[nodiscard]] std::optional<std::string> signExecutable(const SigningOptions& options,
                                                        const std::string& inputPath,
                                                        const std::string& outputPath);

}  // namespace codesign
