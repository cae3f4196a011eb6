/*
 * Builds Error objects as a stack of layers, each holding a numeric code, an optional text, a
 * printf-formatted message and a module tag. Format walks the layers from the newest to the
 * oldest, one line per layer. what() caches that text until another layer is added.
 */
#include "durev/Error.h"

#include <cstdio>

#include "durev/Bytes.h"

namespace {

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  // Only the copy is consumed here, so args stays usable for a second, full-size pass when the
  // text exceeds 256 bytes.
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // On an encoding error the raw format string is returned.
  if (n < 0) return format;
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One extra byte leaves room for the terminator vsnprintf writes; resize then drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// For example, code 0x1F gives "0x0000001F".
std::string Hex(uint32_t code) { return "0x" + Bytes::HexNumber(code, 8, Bytes::HexCase::Upper); }

}  // namespace

Error Error::Internal(const char* moduleTag, uint32_t code, const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, code, moduleTag, args);
  va_end(args);
  return e;
}

Error& Error::AddLayer(uint32_t code, const BaseString& text, bool) {
  layers_.push_back(Layer{code, text, {}, {}});
  what_.clear();
  return *this;
}

Error& Error::AddInternalErrorLayerV(const char* format, uint32_t code, const char* moduleTag,
                                     va_list args) {
  layers_.push_back(Layer{code, {}, FormatV(format, args), moduleTag ? moduleTag : ""});
  what_.clear();
  return *this;
}

Error& Error::AddInternalErrorLayer(const char* format, uint32_t code, const char* moduleTag, ...) {
  va_list args;
  va_start(args, moduleTag);
  AddInternalErrorLayerV(format, code, moduleTag, args);
  va_end(args);
  return *this;
}

bool Error::HasCode(uint32_t code) const noexcept {
  for (const Layer& l : layers_) {
    if (l.code == code) return true;
  }
  return false;
}

std::string Error::GetTextCode(size_t index) const {
  return index < layers_.size() ? layers_[index].textCode : std::string();
}

BaseString Error::GetDescription(size_t index) const {
  if (index >= layers_.size()) return {};
  const Layer& l = layers_[index];
  // Falls back to the formatted message when the layer has no text.
  if (!l.text.empty()) return l.text;
  return BaseString::FromUtf8(l.textCode);
}

BaseString Error::Format() const {
  std::string out;
  for (size_t i = layers_.size(); i-- > 0;) {
    const Layer& l = layers_[i];
    if (!out.empty()) out += '\n';
    out += Hex(l.code);
    if (!l.moduleTag.empty()) out += " [" + l.moduleTag + "]";
    if (!l.text.empty()) out += " " + l.text.ToUtf8();
    if (!l.textCode.empty()) out += " " + l.textCode;
  }
  return BaseString::FromUtf8(out);
}

const char* Error::what() const noexcept {
  try {
    // The text is built lazily. Any exception from building it is caught because what() is
    // noexcept, and a fixed string is returned instead.
    if (what_.empty()) what_ = Format().ToUtf8();
    return what_.c_str();
  } catch (...) {
    return "Error";
  }
}
