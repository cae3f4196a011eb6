#include "durev/DiskNames.h"

namespace DiskNames {

namespace {

constexpr char16_t kByteBase = 0xF000;

// The code point of the valid UTF-8 sequence at p[i], with its length in len;
// false when the bytes there are not one (overlong forms, surrogates and
// values above U+10FFFF included).
bool DecodeAt(const unsigned char* p, size_t n, size_t i, char32_t& cp, size_t& len) {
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
  if (i + len > n) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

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
    if (!DecodeAt(p, n, i, cp, len)) {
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
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return BaseString(std::move(out));
}

std::string ToDisk(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (IsMappedUnit(s[i])) {
      out += static_cast<char>(s[i] - kByteBase);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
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
    if (!DecodeAt(p, n, i, cp, len)) {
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
