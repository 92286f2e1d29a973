// The code-signing stand-in: whether a peer process, or an executable file, is validly signed and
// satisfies a code requirement. An executable carries its signature appended to it; the signer's
// certificate chain must end in the one code-signing root certificate installed on the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace codesign {

// Where the machine's code-signing root certificate (PEM) lives; every chain must end in it.
inline constexpr const char* kPlatformRootPath = "/etc/codesign/root.pem";

// A compiled code requirement: the signing identifier, a chain that ends in the machine's
// code-signing root, and the subject common name of the leaf certificate.
class Requirement {
 public:
  // compile() - The requirement that `text` states; nothing when it is not exactly the three
  // clauses `identifier ID`, `anchor platform generic` and
  // `certificate leaf[subject.CN] = "NAME"`, in any order, joined by "and", with whitespace
  // between all tokens. ID is a reverse-DNS name, bare or in double quotes; NAME is in double
  // quotes, where `\"` and `\\` are the only escapes.
  static std::optional<Requirement> compile(std::string_view text);

  // identifier() - The signing identifier that the requirement names.
  const std::string& identifier() const { return identifier_; }

  // leafCommonName() - The subject common name that the leaf certificate must bear.
  const std::string& leafCommonName() const { return leafCommonName_; }

 private:
  Requirement(std::string identifier, std::string leafCommonName)
      : identifier_(std::move(identifier)), leafCommonName_(std::move(leafCommonName)) {}

  std::string identifier_;
  std::string leafCommonName_;
};

// peerSatisfies() - True when the process at the other end of the connected Unix stream socket
// `socket` runs an executable that is validly signed, with its chain ending in the root
// certificate at `anchorPath`, and that satisfies at least one of `requirements` (requirement
// texts; one that does not compile is satisfied by no one). Every error is false. The
// executable's payload is hashed only when its signature, chain and signer (identifier and leaf
// common name) already satisfy a requirement, so refusing any other peer costs little.
[[nodiscard]] bool peerSatisfies(int socket, const std::vector<std::string>& requirements,
                                 const std::string& anchorPath = kPlatformRootPath);

// fileSatisfies() - The same test for an executable already opened as `fd` (read from offset 0,
// streamed, its payload only once everything else has passed; the descriptor's file offset is
// left alone). Every error is false.
[[nodiscard]] bool fileSatisfies(int fd, const Requirement& requirement,
                                 const std::string& anchorPath = kPlatformRootPath);

}  // namespace codesign
