// The URL parser over arbitrary text: a URL keeps its text unchanged, and a file URL made from a
// path gives that path back, also after its text is parsed again.
#include "platform/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = platform::Url::parse(text)) {
    fuzz::require(url->absoluteString() == text, "a parsed URL keeps its text");
    (void)url->path();
  }

  // The same bytes taken as a file-system path.
  std::string expected(text);
  if (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  const platform::Url made = platform::Url::fileURLWithPath(text);
  fuzz::require(made.path() == expected, "a file URL's path is the path it was made from");
  const auto parsed = platform::Url::parse(made.absoluteString());
  fuzz::require(parsed.has_value(), "a file URL's text parses");
  fuzz::require(parsed->path() == expected, "a file URL's text names the path it was made from");
  return 0;
}
