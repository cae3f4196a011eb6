/*
 * Converts text between UTF-8 and the UTF-16 that a BaseString holds. When reading UTF-8, each
 * byte that does not start a valid sequence becomes one U+FFFD, and decoding resumes at the next
 * byte.
 */
#include "durev/BaseString.h"

#include "durev/Utf.h"

BaseString BaseString::FromUtf8(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char32_t cp;
    size_t len;
    if (Utf::DecodeUtf8At(in, i, cp, len)) {
      Utf::AppendUtf16(out, cp);
      i += len;
    } else {
      out += u'\uFFFD';
      ++i;
    }
  }
  return BaseString(std::move(out));
}

std::string BaseString::ToUtf8() const {
  std::string out;
  out.reserve(s_.size());
  for (size_t i = 0; i < s_.size();) Utf::AppendUtf8(out, Utf::NextUtf16(s_, i));
  return out;
}
