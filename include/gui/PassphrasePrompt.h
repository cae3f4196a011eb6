// Asking the user a passphrase on behalf of another process. The identity
// store's user check may run in a process that cannot reach the user (a
// per-user service with no terminal); it then asks the process whose request
// it serves, through this interface, and the question appears where the user
// waits for the answer.
//
// "CID_Gui::PassphrasePrompt" gives the default of this process: it asks
// where the identity store itself would ask in this process
// (SAFEARCHIVE_PASSPHRASE_FD, SAFEARCHIVE_ASKPASS, else /dev/tty without
// echo; vendor/zembrol/zembrol.h). The interface travels between processes
// (gui/PassphrasePrompt.cpp: 1 Ask, the answer as a wide string).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "durev/Utf.h"

namespace Gui {

inline constexpr const char16_t kPassphrasePromptClsid[] = u"CID_Gui::PassphrasePrompt";

// What Ask answers.
namespace PromptStatus {
inline constexpr uint32_t Answered = 0;
inline constexpr uint32_t Cancelled = 1;   // the user declined
inline constexpr uint32_t NotHandled = 2;  // nothing to ask with here
}  // namespace PromptStatus

// Text that must not linger in memory, such as a passphrase: UTF-16 code
// units whose storage is wiped whenever the text lets go of it (a change, a
// move away, its end). It travels between processes as a wide string.
//
// Bytes come back out as they went in: valid UTF-8 becomes its characters,
// and each byte that is not part of valid UTF-8 becomes the unit
// U+DC00 + byte (an unpaired low surrogate, which no text holds), so that a
// passphrase typed in any encoding reaches the identity store as typed.
class SecretText {
 public:
  SecretText() noexcept = default;
  SecretText(const SecretText& other) { Assign(other.units_); }
  SecretText(SecretText&& other) noexcept : units_(std::move(other.units_)) { other.Clear(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      Clear();
      Assign(other.units_);
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Clear();
      units_ = std::move(other.units_);
      other.Clear();
    }
    return *this;
  }
  ~SecretText() { Clear(); }

  // Takes over units, wiping whatever of them stays behind in the source.
  static SecretText Adopt(std::u16string&& units) noexcept {
    SecretText text;
    text.units_ = std::move(units);
    WipeUnits(units);
    return text;
  }
  static SecretText FromBytes(const void* data, size_t size);

  // The bytes of the text (see above): written to out when they fit in size,
  // and counted either way.
  size_t ToBytes(void* out, size_t size) const noexcept;

  const std::u16string& Units() const noexcept { return units_; }
  bool empty() const noexcept { return units_.empty(); }
  void Clear() noexcept { WipeUnits(units_); }

  // Overwrites the whole storage of s (its capacity, where a short string
  // keeps its units inside the object too) and empties it.
  static void WipeUnits(std::u16string& s) noexcept {
    SecureWipe(s.data(), s.capacity() * sizeof(char16_t));
    s.clear();
  }

 private:
  // Copies v into storage of its exact size (no growth leaves a copy behind).
  void Assign(std::u16string_view v) {
    units_.reserve(v.size());
    units_.assign(v);
  }

  std::u16string units_;
};

inline SecretText SecretText::FromBytes(const void* data, size_t size) {
  const std::string_view bytes(static_cast<const char*>(data), size);
  // Counted first, so that the units are written into storage of their size.
  size_t count = 0;
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    size_t length = 1;
    if (Utf::DecodeUtf8At(bytes, i, cp, length)) {
      count += cp > 0xFFFF ? 2 : 1;
    } else {
      length = 1;
      count += 1;
    }
    i += length;
  }
  SecretText text;
  text.units_.reserve(count);
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    size_t length = 1;
    if (Utf::DecodeUtf8At(bytes, i, cp, length)) {
      Utf::AppendUtf16(text.units_, cp);
    } else {
      length = 1;
      text.units_ += static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(bytes[i]));
    }
    i += length;
  }
  return text;
}

inline size_t SecretText::ToBytes(void* out, size_t size) const noexcept {
  auto* to = static_cast<uint8_t*>(out);
  size_t n = 0;
  auto put = [&](uint32_t byte) {
    if (n < size) to[n] = static_cast<uint8_t>(byte);
    ++n;
  };
  for (size_t i = 0; i < units_.size(); ++i) {
    uint32_t cp = units_[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units_.size() && units_[i + 1] >= 0xDC00 &&
        units_[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units_[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      put(cp - 0xDC00);  // a byte that was not UTF-8
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // no byte of ours: not from FromBytes
    }
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | cp >> 6);
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | cp >> 12);
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | cp >> 18);
      put(0x80 | (cp >> 12 & 0x3F));
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  return n;
}

struct PassphrasePrompt : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::PassphrasePrompt";
  using Base = BaseFace;
  // 1. Asks the user prompt (one line of text). Answered: answer holds what
  // the user typed (never empty); Cancelled: the user declined (an empty
  // answer, end of input, the askpass program failed); NotHandled: there is
  // no way to ask the user here. answer is empty unless Answered.
  virtual uint32_t Ask(const BaseString& prompt, SecretText& answer) = 0;
};

}  // namespace Gui
