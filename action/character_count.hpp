// The length of a text as a reader sees it: user-perceived characters, not bytes or code points.
#pragma once

#include <cstddef>
#include <string_view>

namespace action {

// characterCount() - The number of extended grapheme clusters in the UTF-8 text `text`: a base
// character with the marks that follow it, CR LF, a Hangul syllable spelled in conjoining jamo
// or a character outside the Basic Multilingual Plane each count once. Each ill-formed byte
// sequence (a maximal subpart, as a decoder replacing it with U+FFFD would see it) counts as one
// character of its own, joined to nothing before or after it.
[[nodiscard]] std::size_t characterCount(std::string_view text);

}  // namespace action
