// The check of an executable's appended signature over arbitrary file bytes: the trailer, the
// CMS signature and its chain to a fixed test anchor, the signed manifest and the payload's
// hash. The seeds are genuinely signed under that anchor (its key is kept nowhere), so that
// mutations start from signatures that pass and reach every step of the check.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/codesign/codesign.hpp"
#include "platform/codesign/signature_format.hpp"

namespace {

constexpr const char* kAnchorPath = SIGNATURE_ANCHOR_PATH;

// What the seeds are signed as, and the same signer under another common name.
constexpr std::string_view kRequirement =
    "identifier com.example.JobManager and anchor platform generic and "
    "certificate leaf[subject.CN] = \"Example Code Signer\"";
constexpr std::string_view kOtherRequirement =
    "identifier com.example.JobManager and anchor platform generic and "
    "certificate leaf[subject.CN] = \"Other Code Signer\"";

codesign::Requirement compiledOrStop(std::string_view text) {
  auto requirement = codesign::Requirement::compile(text);
  fuzz::require(requirement.has_value(), "the fixed requirements compile");
  return *requirement;
}

// One file in memory for the whole run, its content replaced for each input.
int scratchFile() {
  static const int fd = ::memfd_create("fuzz-signature", MFD_CLOEXEC);
  fuzz::require(fd >= 0, "a memory file can be made");
  return fd;
}

void replaceContent(int fd, std::string_view bytes) {
  fuzz::require(::ftruncate(fd, 0) == 0, "the memory file can be emptied");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t written =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    fuzz::require(written > 0, "the memory file can be written");
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The formats alone: what parses is exactly what encoding gives back.
  if (size >= codesign::kTrailerSize) {
    const std::string_view trailer = bytes.substr(size - codesign::kTrailerSize);
    if (const auto cmsSize = codesign::parseTrailer(trailer)) {
      fuzz::require(codesign::encodeTrailer(*cmsSize) == trailer, "a trailer round-trips");
    }
  }
  if (const auto manifest = codesign::parseManifest(bytes)) {
    fuzz::require(codesign::encodeManifest(*manifest) == bytes, "a manifest round-trips");
  }

  // The whole check, on the bytes as a file.
  const int fd = scratchFile();
  replaceContent(fd, bytes);
  fuzz::require(::lseek(fd, 0, SEEK_SET) == 0, "the file offset can be set");
  static const codesign::Requirement requirement = compiledOrStop(kRequirement);
  static const codesign::Requirement other = compiledOrStop(kOtherRequirement);
  const bool satisfies = codesign::fileSatisfies(fd, requirement, kAnchorPath);
  fuzz::require(::lseek(fd, 0, SEEK_CUR) == 0, "the check leaves the file offset alone");
  if (satisfies) {
    fuzz::require(!codesign::fileSatisfies(fd, other, kAnchorPath),
                  "a file that satisfies one signer's requirement fails another signer's");
  }
  return 0;
}
