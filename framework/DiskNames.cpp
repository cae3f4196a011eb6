#include "durev/DiskNames.h"

#include "durev/Utf.h"

namespace DiskNames {

namespace {

constexpr char16_t kByteBase = 0xF000;

}  // namespace

BaseString FromDisk(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    size_t len;
    if (!Utf::DecodeUtf8At(bytes, i, cp, len)) {
      // Not UTF-8: this one byte (always 0x80 or above) stands for itself.
      out += static_cast<char16_t>(kByteBase + p[i]);
      ++i;
      continue;
    }
    if (cp == u'\\') {
      out += static_cast<char16_t>(kByteBase + '\\');
    } else if (cp <= 0xFFFF && IsMappedUnit(static_cast<char16_t>(cp))) {
      // A name that holds a code point of the mapping itself: its three bytes
      // go one by one, so that reading it back gives these very bytes.
      for (size_t k = 0; k < len; ++k) out += static_cast<char16_t>(kByteBase + p[i + k]);
    } else {
      Utf::AppendUtf16(out, cp);
    }
    i += len;
  }
  return BaseString(std::move(out));
}

std::string ToDisk(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (IsMappedUnit(s[i])) {
      out += static_cast<char>(s[i++] - kByteBase);
    } else {
      Utf::AppendUtf8(out, Utf::NextUtf16(s, i));
    }
  }
  return out;
}

std::string Printable(std::string_view bytes, bool escapeBackslash) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto octal = [&out](unsigned char b) {
    out += '\\';
    out += static_cast<char>('0' + (b >> 6));
    out += static_cast<char>('0' + ((b >> 3) & 7));
    out += static_cast<char>('0' + (b & 7));
  };
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    size_t len;
    if (!Utf::DecodeUtf8At(bytes, i, cp, len)) {
      octal(p[i]);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      if (cp >= 7 && cp <= 13) {  // \a \b \t \n \v \f \r
        out += '\\';
        out += "abtnvfr"[cp - 7];
      } else {
        octal(static_cast<unsigned char>(cp));
      }
    } else if (cp >= 0x80 && cp <= 0x9F) {
      for (size_t k = 0; k < len; ++k) octal(p[i + k]);
    } else if (cp == '\\' && escapeBackslash) {
      out += "\\\\";
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string PrintableWide(std::u16string_view wide, bool escapeBackslash) {
  return Printable(ToDisk(wide), escapeBackslash);
}

}  // namespace DiskNames
