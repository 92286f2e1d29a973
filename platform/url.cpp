#include "platform/url.hpp"

#include <uriparser/Uri.h>

#include <memory>

namespace platform {
namespace {

constexpr std::string_view kFileScheme = "file";

// Bytes that stand for themselves in a path: the unreserved characters, the sub-delimiters,
// ":", "@" and "/". Everything else, "%" included, is written as an escape.
bool standsForItselfInPath(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
    return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(byte)) !=
         std::string_view::npos;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (standsForItselfInPath(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHexDigits[byte >> 4];
      encoded += kHexDigits[byte & 0xF];
    }
  }
  return encoded;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes every escape to its byte, NUL included. The text has passed the parser, so every "%"
// starts a well-formed escape; anything else is kept as it stands all the same.
std::string percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view textOf(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// The path of a parsed URI reference. A URI with a scheme has a hierarchical path when it has an
// authority ("//" and a host, possibly empty) or its path starts with "/"; otherwise, as in
// "mailto:x@y", what follows the scheme is opaque and there is no path. A file URL always has
// one, so that a relative path made into a file URL comes back out.
std::optional<std::string> pathOf(const UriUriA& uri) {
  const bool hasScheme = uri.scheme.first != nullptr;
  const bool hasAuthority = uri.hostText.first != nullptr;
  if (hasScheme && !hasAuthority && !uri.absolutePath &&
      !equalsIgnoringCase(textOf(uri.scheme), kFileScheme))
    return std::nullopt;

  // The parser keeps the segments without the "/" between them, and without the leading "/"
  // when an authority comes before it ("file:///a" gives the one segment "a"): put them back.
  // A trailing "/" shows as a last, empty segment.
  std::string raw;
  if (uri.absolutePath || (hasAuthority && uri.pathHead != nullptr)) raw += '/';
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    if (segment != uri.pathHead) raw += '/';
    raw += textOf(segment->text);
  }
  // Only a "/" written as such is dropped, before decoding: an escaped "/" is part of a name.
  if (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  return percentDecode(raw);
}

}  // namespace

Url Url::fileURLWithPath(std::string_view path) {
  std::string text(kFileScheme);
  // An absolute path goes after an empty authority; a relative one right after the scheme.
  text += path.starts_with('/') ? "://" : ":";
  text += percentEncodePath(path);
  std::string kept(path);
  if (kept.size() > 1 && kept.back() == '/') kept.pop_back();
  return Url(std::move(text), std::move(kept));
}

std::optional<Url> Url::parse(std::string_view text) {
  // The parser wants real pointers even for the empty text.
  const char* first = text.empty() ? "" : text.data();
  UriUriA uri;
  if (uriParseSingleUriExA(&uri, first, first + text.size(), nullptr) != URI_SUCCESS) {
    // The parser has already freed whatever it had built.
    return std::nullopt;
  }
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> owner(&uri, uriFreeUriMembersA);
  return Url(std::string(text), pathOf(uri));
}

}  // namespace platform
