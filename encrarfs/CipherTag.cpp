/*
 * Converts between an encryption method and the 32-byte text tag: writing picks a prefix by
 * cipher, appends the key length in decimal when nonzero and pads with spaces, while parsing
 * strips the padding and trailing digits to recover both. The remaining functions derive, from the
 * cipher, the vector length, key factory class id and raw key format.
 */
#include "encrarfs/CipherTag.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "encrarfs/Format.h"

namespace Io::EncrArFs {
namespace {

constexpr std::string_view kPlainPrefix = "VARN-PLAIN";
constexpr std::string_view kBlowfishPrefix = "VARN-BLOWFISH-";
constexpr std::string_view kAesPrefix = "VARN-AES-";

}  // namespace

CipherTagBytes WriteCipherTag(const EncryptionMethod& method) {
  std::string text;
  switch (method.cipher) {
    case CipherNone: text = kPlainPrefix; break;
    case CipherBlowfish: text = kBlowfishPrefix; break;
    // Every cipher other than none and Blowfish gets the AES prefix.
    default: text = kAesPrefix; break;
  }
  if (method.keyLength != 0) text += std::to_string(int32_t(method.keyLength));
  // Pads with spaces (or truncates); bytes of the zeroed tag past kCipherTagLength stay NUL.
  text.resize(kCipherTagLength, ' ');
  CipherTagBytes tag{};
  std::memcpy(tag.data(), text.data(), kCipherTagLength);
  return tag;
}

EncryptionMethod ParseCipherTag(const uint8_t* tag) {
  size_t length = 0;
  while (length < 32 && tag[length] != 0) ++length;
  std::string_view text(reinterpret_cast<const char*>(tag), length);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  size_t digits = text.size();
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  uint64_t keyLength = 0;
  for (size_t i = digits; i < text.size(); ++i) {
    keyLength = keyLength * 10 + uint64_t(text[i] - '0');
    // Checked after each digit, so the uint64 never overflows.
    if (keyLength > 0xFFFFFFFFu) return {CipherUnknown, 0};
  }
  const std::string_view prefix = text.substr(0, digits);
  EncryptionMethod method{CipherUnknown, 0};
  if (prefix == kPlainPrefix) method.cipher = CipherNone;
  else if (prefix == kBlowfishPrefix) method.cipher = CipherBlowfish;
  else if (prefix == kAesPrefix) method.cipher = CipherAes;
  else return method;
  method.keyLength = uint32_t(keyLength);
  return method;
}

uint32_t VectorLength(const EncryptionMethod& method) {
  switch (method.cipher) {
    case CipherBlowfish: return 8;
    case CipherAes: return method.keyLength / 8;
    default: return 0;
  }
}

const char16_t* CipherClassId(uint32_t cipher) {
  // Any cipher but Blowfish, including none, gets the AES id.
  return cipher == CipherBlowfish ? u"CID_Encryption::Blowfish" : u"CID_Encryption::AES";
}

uint32_t RawKeyFormat(uint32_t cipher) { return cipher == CipherBlowfish ? 0x100100 : 0x300100; }

}  // namespace Io::EncrArFs
