/*
 * Converts between code points and UTF-8 or UTF-16: a strict UTF-8 decoder, two encoders, and a
 * UTF-16 reader that replaces lone surrogates.
 */
#include "durev/Utf.h"

namespace Utf {

// Requires i < bytes.size(), since the lead byte is read unchecked; on false, cp and len are not
// meaningful.
bool DecodeUtf8At(std::string_view bytes, size_t i, char32_t& cp, size_t& len) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const unsigned char c = p[i];
  if (c < 0x80) {
    cp = c, len = 1;
    return true;
  }
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F, len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F, len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07, len = 4;
  } else {
    return false;
  }
  // A sequence cut off by the end of the view fails instead of reading past it.
  if (len > n - i) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF: C0 80 decodes to 0 with len 2,
  // below kMin[2] = 0x80, so it fails.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Writes the shortest form: U+00E9 gives 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    // U+1F600 becomes 0xF600, giving the high unit 0xD83D and the low unit 0xDE00.
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Requires i < s.size(); advances i by two units for a valid surrogate pair, otherwise by one.
char32_t NextUtf16(std::u16string_view s, size_t& i) noexcept {
  const char32_t unit = s[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (s[i++] - 0xDC00);
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return 0xFFFD;
  return unit;
}

}  // namespace Utf
