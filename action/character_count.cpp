#include "action/character_count.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace action {
namespace {

// One step of UTF-8 decoding: a scalar value and its length, or the length of an ill-formed
// sequence (its maximal subpart, at least one byte).
struct Decoded {
  std::int32_t codePoint;  // -1 for an ill-formed sequence
  std::size_t length;
};

Decoded decodeOne(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};

  // The continuation bytes that may follow, and the range of the first of them, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t continuations = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::int32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {-1, 1};
  }

  for (std::size_t i = 1; i <= continuations; ++i) {
    if (i >= text.size()) return {-1, i};
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return {-1, i};
    codePoint = (codePoint << 6) | (byte & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {codePoint, continuations + 1};
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  std::int32_t previous = -1;  // the last code point, or -1 at the start and after bad bytes
  std::int32_t state = 0;      // the break rules' state, carried across the whole text
  while (!text.empty()) {
    const Decoded decoded = decodeOne(text);
    text.remove_prefix(decoded.length);
    if (decoded.codePoint < 0) {
      ++count;
      previous = -1;
      // The rules allow a fresh state after any break, and there is one after bad bytes.
      state = 0;
      continue;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, decoded.codePoint, &state)) {
      ++count;
    }
    previous = decoded.codePoint;
  }
  return count;
}

}  // namespace action
