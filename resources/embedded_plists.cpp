#include "resources/embedded_plists.hpp"

// Each list becomes an allocated ELF section whose name is a C identifier, so that the linker
// provides __start_<name> and __stop_<name> and the running helper reads its own copy.
// clang-format off
__asm__(".pushsection info_plist,\"a\",@progbits\n"
        ".incbin \"" INFO_PLIST_PATH "\"\n"
        ".popsection\n"
        ".pushsection launchd_plist,\"a\",@progbits\n"
        ".incbin \"" LAUNCHD_PLIST_PATH "\"\n"
        ".popsection\n");
// clang-format on

extern "C" {
extern const char __start_info_plist[];
extern const char __stop_info_plist[];
extern const char __start_launchd_plist[];
extern const char __stop_launchd_plist[];
}

namespace resources {

std::string_view infoPlist() {
  return {__start_info_plist, static_cast<std::size_t>(__stop_info_plist - __start_info_plist)};
}

std::string_view launchdPlist() {
  return {__start_launchd_plist,
          static_cast<std::size_t>(__stop_launchd_plist - __start_launchd_plist)};
}

}  // namespace resources
