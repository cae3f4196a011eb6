// Disk names and archive names. A Linux file name is any bytes but '/' and
// NUL; an archive name is UTF-16 and may not hold '\' (the archive's path
// separator). One reversible mapping joins the two, the one Cygwin uses for
// what Windows cannot hold: a byte that is not part of valid UTF-8 becomes the
// private-use code point U+F000 + byte (U+F080..U+F0FF), a '\' becomes U+F05C,
// and a name that already holds one of those code points keeps it exact by
// mapping its UTF-8 bytes one by one. Everything else is plain UTF-8 <-> UTF-16.
// Use these wherever a path or name meets the operating system.
#pragma once
#include <string>
#include <string_view>

#include "durev/BaseString.h"

namespace DiskNames {

// The archive form of a disk path or name ('/' stays '/').
BaseString FromDisk(std::string_view bytes);
// The disk form of a path or name: exactly the bytes FromDisk was given. Code
// units that FromDisk never makes (an unpaired surrogate) become U+FFFD.
std::string ToDisk(std::u16string_view wide);

// Bytes as a terminal may show them: control characters (C0, DEL and the C1
// range) and bytes that are not UTF-8 become escapes in the way of
// `ls --quoting-style=escape` ("\n", "\t", "\033", "\377"); the rest, valid
// UTF-8, stays. With escapeBackslash a '\' becomes "\\", so that the escapes
// stay unambiguous (names); messages leave it alone.
std::string Printable(std::string_view bytes, bool escapeBackslash);
// Printable(ToDisk(wide), escapeBackslash).
std::string PrintableWide(std::u16string_view wide, bool escapeBackslash);

// True when the code unit stands for one disk byte (or '\') in the mapping.
constexpr bool IsMappedUnit(char16_t c) { return c == 0xF05C || (c >= 0xF080 && c <= 0xF0FF); }

}  // namespace DiskNames
