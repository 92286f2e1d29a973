// A URL as the request record holds it: the text of a URI reference and the file-system path
// that it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An immutable URL. Its text is kept exactly as given, whatever the scheme; the path is worked
// out once, when the URL is made.
class Url {
 public:
  // fileURLWithPath() - A file URL whose path() is `path` byte for byte (less a trailing "/"),
  // every byte that may not stand in a path percent-encoded. A relative path stays relative: it
  // is not resolved against the working folder.
  [[nodiscard]] static Url fileURLWithPath(std::string_view path);

  // parse() - The URL written as `text` (an RFC 3986 URI reference, absolute or relative);
  // nothing for text that is not one.
  [[nodiscard]] static std::optional<Url> parse(std::string_view text);

  // path() - The percent-decoded path, with one trailing "/" dropped unless the path is "/"
  // alone; "" for an empty path (as in "http://host"); nothing for a URL with no hierarchical
  // path: a scheme other than "file" followed by neither "//" nor "/" (as "mailto:x@y" or
  // "urn:a:b"). An encoded NUL ("%00") decodes to a NUL byte like any other byte: the path says
  // what the URL says, and whoever uses it as a file-system path must refuse it. Returned by
  // value, so that it outlives the URL.
  [[nodiscard]] std::optional<std::string> path() const { return path_; }

  // absoluteString() - The URL's text, unchanged.
  [[nodiscard]] const std::string& absoluteString() const { return text_; }

 private:
  Url(std::string text, std::optional<std::string> path)
      : text_(std::move(text)), path_(std::move(path)) {}

  std::string text_;
  std::optional<std::string> path_;
};

}  // namespace platform
