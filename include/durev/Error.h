// Error: the one exception type. It carries an ordered list of layers, the
// first pushed (innermost cause) at index 0 and the last pushed (outermost
// context) at the end. Internal layers carry a printf-style text code and the
// tag of the subsystem that raised them. An Error holds a lock on the module
// that made it for as long as it lives.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "durev/BaseString.h"
#include "durev/ModuleLock.h"

namespace ErrorCode {
inline constexpr uint32_t Internal = 0xE7210001;      // an internal layer
inline constexpr uint32_t Cancelled = 0xE7210002;     // cancelled by the user, empty text
inline constexpr uint32_t Interrupted = 0xE7210003;   // thread interrupted while waiting
inline constexpr uint32_t Malformed = 0xE7210004;     // malformed message or data stream
inline constexpr uint32_t NoServer = 0xE7210005;      // no server of a given name
inline constexpr uint32_t Refused = 0xE7210006;       // refused client, write to read-only file
inline constexpr uint32_t ArchiveCorrupted = 0xE7580064;
inline constexpr uint32_t AuthenticationFailed = 0xE7580065;
inline constexpr uint32_t ArchiveClosed = 0xE7580067;
inline constexpr uint32_t ArchiveIo = 0xE7580068;
}  // namespace ErrorCode

class Error : public std::exception {
 public:
  struct Layer {
    uint32_t code = 0;
    BaseString text;        // user-visible text (may be empty)
    std::string textCode;   // internal layers: formatted text code
    std::string moduleTag;  // internal layers: raising subsystem
    friend bool operator==(const Layer&, const Layer&) = default;
  };

  Error() noexcept : lock_(&Module::ThisLock()) { lock_->Lock(); }
  Error(uint32_t code, const BaseString& text) : Error() { AddLayer(code, text); }
  Error(const Error& o) : std::exception(o), layers_(o.layers_), lock_(o.lock_) { lock_->Lock(); }
  Error& operator=(const Error& o) {
    layers_ = o.layers_;
    what_.clear();
    return *this;
  }
  ~Error() override { lock_->Unlock(); }

  // An error whose only layer is internal: Error::Internal("memory", 0xE7210001, "io-fof-sl").
  static Error Internal(const char* moduleTag, uint32_t code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  Error& AddLayer(uint32_t code, const BaseString& text, bool dummy = false);
  Error& AddInternalErrorLayerV(const char* format, uint32_t code, const char* moduleTag,
                                va_list args) __attribute__((format(printf, 2, 0)));
  Error& AddInternalErrorLayer(const char* format, uint32_t code, const char* moduleTag, ...)
      __attribute__((format(printf, 2, 5)));

  bool HasCode(uint32_t code) const noexcept;
  // Code of the outermost layer (0 for an empty error).
  uint32_t GetCode() const noexcept { return layers_.empty() ? 0 : layers_.back().code; }
  size_t GetLayerCount() const noexcept { return layers_.size(); }
  const std::vector<Layer>& GetLayers() const noexcept { return layers_; }
  std::vector<Layer>& GetLayers() noexcept { return layers_; }
  std::string GetTextCode(size_t index) const;
  BaseString GetDescription(size_t index) const;
  // Every layer, outermost first, one per line: "0xE7580064 text" or
  // "0xE7210001 [tag] text-code".
  BaseString Format() const;
  void Clear() noexcept { layers_.clear(); what_.clear(); }

  const char* what() const noexcept override;

 private:
  std::vector<Layer> layers_;
  mutable std::string what_;
  ModuleLock* lock_;
};
