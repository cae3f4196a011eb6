/*
 * Formats bytes and numbers as hexadecimal digits in the chosen letter case.
 */
#include "durev/Bytes.h"

namespace Bytes {

namespace {
const char* Digits(HexCase letters) noexcept {
  return letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
}
}  // namespace

void AppendHex(std::string& out, const void* data, size_t size, HexCase letters) {
  const char* digits = Digits(letters);
  const auto* p = static_cast<const uint8_t*>(data);
  out.reserve(out.size() + 2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
}

std::string HexNumber(uint64_t v, int digits, HexCase letters) {
  const char* d = Digits(letters);
  std::string out(digits > 0 ? size_t(digits) : 0, '0');
  // Fills from the right, four bits per digit, and drops bits beyond the width. For example, v =
  // 0x1A gives "001A" with 4 digits and "A" with 1 digit.
  for (size_t i = out.size(); i-- > 0; v >>= 4) out[i] = d[v & 15];
  return out;
}

}  // namespace Bytes
