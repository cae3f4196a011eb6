// UTF-8 and UTF-16, one code point at a time: the pieces every conversion of
// the framework (BaseString, disk names, archived strings) is built from.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace Utf {

// The code point of the well-formed UTF-8 sequence at bytes[i], with its
// length in len; false when the bytes there are not one (a stray continuation
// byte, a truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF). i must be below bytes.size().
bool DecodeUtf8At(std::string_view bytes, size_t i, char32_t& cp, size_t& len) noexcept;

// Appends cp (at most U+10FFFF, no surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Appends cp (at most U+10FFFF) in UTF-16: a surrogate pair above U+FFFF.
void AppendUtf16(std::u16string& out, char32_t cp);

// The code point at s[i], advancing i past it (two units for a surrogate
// pair); an unpaired surrogate reads as U+FFFD. i must be below s.size().
char32_t NextUtf16(std::u16string_view s, size_t& i) noexcept;

}  // namespace Utf
