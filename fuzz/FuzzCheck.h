// What the fuzz targets share: the input cut into a few leading control bytes
// and the rest, and the check that a parser fails only in the ways it may.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <unistd.h>

#include "durev/Binary.h"
#include "durev/Error.h"

namespace FuzzCheck {

// Stops the run: a failure that no input may cause. libFuzzer keeps the input.
[[noreturn]] inline void Fault(const std::string& what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what.c_str());
  std::abort();
}

[[noreturn]] inline void Fault(const std::string& what, const Error& e) {
  Fault(what + ":\n" + Narrow(e.Format().str()));
}

// True when the outermost layer of e has one of the codes, or is an internal
// layer whose text code starts with one of the prefixes.
inline bool IsOneOf(const Error& e, std::initializer_list<uint32_t> codes,
                    std::initializer_list<const char*> textCodes = {}) {
  for (uint32_t code : codes)
    if (e.GetCode() == code) return true;
  if (e.GetLayerCount() == 0) return false;
  const std::string& textCode = e.GetLayers().back().textCode;
  for (const char* prefix : textCodes)
    if (textCode.rfind(prefix, 0) == 0) return true;
  return false;
}

// Runs call and tells whether it returned. An Error that IsOneOf accepts is
// the parser refusing its input; any other Error, or any other exception, is
// a fault.
template <class F>
bool Refusable(const char* what, F&& call, std::initializer_list<uint32_t> codes,
               std::initializer_list<const char*> textCodes = {}) {
  try {
    call();
    return true;
  } catch (const Error& e) {
    if (!IsOneOf(e, codes, textCodes)) Fault(std::string(what) + " failed in a way it may not", e);
  } catch (const std::exception& e) {
    Fault(std::string(what) + " let a foreign exception out: " + e.what());
  }
  return false;
}

// Reads the input front to back; past its end every read yields zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U16() { return Byte() | uint32_t(Byte()) << 8; }
  // Everything not read yet.
  Binary Rest() const { return at_ < size_ ? Binary(data_ + at_, uint32_t(size_ - at_)) : Binary(); }
  size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A folder of this process, removed at exit; on a memory file system when
// there is one, as targets that go through files write one per input. Its
// name is <name>-<process id>-<random>: libFuzzer ends an interrupted run
// without running destructors, and fuzz/build.sh then removes the folder.
class TempFolder {
 public:
  explicit TempFolder(const char* name) {
    const std::string base =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    path_ = base + "/" + name + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(path_.data())) Fault("no temporary folder");
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace FuzzCheck
