/*
 * Implements the helpers shared by the archive tests: repeatable test bytes, whole-file disk reads
 * and writes, archive creation, error-layer queries, an RSA user key pair and an in-memory stream.
 * Disk failures come from the program's own pread and pwrite. These consult one global armed
 * state, which a DiskFault sets in its constructor and clears in its destructor. ShouldFail
 * matches a call's descriptor to the armed path through its /proc/self/fd link. A second DiskFault
 * replaces the file armed by the first, and destroying either one disarms both.
 */
#include "tests/safearchive/ArchiveTestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "durev/Impl.h"
#include "durev/Object.h"
#include "encryption/Rsa.h"

namespace SafeArchiveTest {

// Each byte is the low 8 bits of a 64-bit xorshift state (shifts 13, 7, 17) stepped once per byte,
// so the same size and seed always give the same bytes. With seed 0 the state starts at 1 rather
// than 0, a state xorshift would never leave.
Binary PatternBytes(uint32_t size, uint32_t seed) {
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<uint8_t>(x);
  }
  return b;
}

// Truncates any existing file, so the disk file ends up holding exactly content.
void WriteDiskFile(const std::string& path, const Binary& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
  // Checked only after the write, so a failed open and a failed write both show up here as a
  // stream error.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads every byte in binary mode, with no newline translation, until end of file.
Binary ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Binary::FromString(s);
}

bool DiskFileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Throws rather than returning null, so callers can use the result directly.
FacePtr<SafeArchive::FileArchive> NewArchive() {
  auto archive = Object::Create<SafeArchive::FileArchive>(SafeArchive::kFileArchiveClsid);
  if (!archive) throw std::runtime_error("no file archive class");
  return archive;
}

FacePtr<SafeArchive::FileArchive> CreateArchive(const std::string& path,
                                                const BaseString& password) {
  auto archive = NewArchive();
  // Passes an empty list of user keys, so the password is the archive's only way in.
  archive->Open(Wide(path), {}, password, true, {SafeArchive::CipherAes, 256});
  return archive;
}

std::string OuterText(const Error& e) {
  const auto& layers = e.GetLayers();
  // The last layer counts as the outermost; an error with no layers gives an empty string.
  return layers.empty() ? std::string() : layers.back().text.ToUtf8();
}

bool HasText(const Error& e, const BaseString& text) {
  for (const auto& l : e.GetLayers())
    if (l.text == text) return true;
  return false;
}

bool HasTextCode(const Error& e, const std::string& textCode) {
  // rfind with position 0 is a prefix test: the textCode "abc" matches a layer whose code is
  // "abcdef".
  for (const auto& l : e.GetLayers())
    if (l.textCode.rfind(textCode, 0) == 0) return true;
  return false;
}

// --- failure injection ------------------------------------------------------
//
// Method: the test program defines pread and pwrite itself. The framework
// library's disk files call them through the dynamic linker, which finds the
// program's definitions first; these forward to the C library's unless the
// call touches the armed file beyond the armed offset. The file is recognised
// by the path its descriptor resolves to, so the test needs no access to the
// descriptor.

namespace {

// The one armed fault, shared by DiskFault and the pread and pwrite replacements. Every field
// except failures is used under mutex; failures is atomic so Failures() can read it without the
// lock.
struct Armed {
  std::mutex mutex;
  bool active = false;
  DiskFault::Kind kind = DiskFault::Read;
  std::string path;
  uint64_t after = 0;
  std::atomic<int> failures{0};
} g_armed;

// Decides, under the lock, whether a call of this kind whose range ends at end must fail. Only
// ranges ending strictly beyond after qualify: with after 4096, a 100-byte read at offset 4000
// (end 4100) fails and one at 3996 (end 4096) passes. Each failure adds to the count.
bool ShouldFail(DiskFault::Kind kind, int fd, uint64_t end) {
  std::lock_guard lock(g_armed.mutex);
  if (!g_armed.active || g_armed.kind != kind || end <= g_armed.after) return false;
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not write a terminator, so one byte is kept free for the one added below. A
  // descriptor whose link cannot be read is never failed.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  const std::string& armed = g_armed.path;
  if (armed.back() == '/') {
    // Any file right in the folder, with or without a name.
    const std::string_view t(target);
    // The target must start with the folder and contain no further slash, so a file in a subfolder
    // is left alone.
    if (t.rfind(armed, 0) != 0 || t.find('/', armed.size()) != std::string_view::npos) return false;
  } else if (armed != target) {
    return false;
  }
  ++g_armed.failures;
  return true;
}

// RTLD_NEXT finds the next definition after this program's own, which is the C library's, and the
// result is cast to the caller's function type.
template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// path must contain a '/', since substr(npos) would throw. The folder is resolved so it matches
// the fully resolved path that readlink reports. The last component, with its leading slash, is
// kept as given, so a path ending in '/' stays a folder pattern. If realpath fails, the folder is
// kept as written.
DiskFault::DiskFault(Kind kind, const std::string& path, uint64_t after) {
  char resolved[PATH_MAX];
  std::lock_guard lock(g_armed.mutex);
  g_armed.kind = kind;
  // The file may not exist yet (an extraction target): resolve its folder.
  const std::string folder = path.substr(0, path.rfind('/'));
  g_armed.path = (realpath(folder.c_str(), resolved) ? std::string(resolved) : folder) +
                 path.substr(path.rfind('/'));
  g_armed.after = after;
  // Reset on each arming, so Failures counts only calls failed since this constructor.
  g_armed.failures = 0;
  g_armed.active = true;
}

// Clears only active, so later calls pass straight through to the C library.
DiskFault::~DiskFault() {
  std::lock_guard lock(g_armed.mutex);
  g_armed.active = false;
}

int DiskFault::Failures() const { return g_armed.failures.load(); }

}  // namespace SafeArchiveTest

// The real pread is looked up once, on the first call. A call the armed fault selects returns -1
// with errno EIO and never touches the file.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = SafeArchiveTest::Next<Fn>("pread");
  // The range end is offset plus count: offset 8192 with count 4096 gives 12288, which is compared
  // with the armed limit.
  if (SafeArchiveTest::ShouldFail(SafeArchiveTest::DiskFault::Read, fd,
                                  static_cast<uint64_t>(offset) + count)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

// Same scheme as pread above, for write calls.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static Fn real = SafeArchiveTest::Next<Fn>("pwrite");
  if (SafeArchiveTest::ShouldFail(SafeArchiveTest::DiskFault::Write, fd,
                                  static_cast<uint64_t>(offset) + count)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

namespace SafeArchiveTest {
namespace {

// Serves content_ from offset_ in reads of at most piece_ bytes. Only Read and Skip move offset_
// forward, and Rewind sets it back to 0.
class MemoryStreamImpl final
    : public Object::Impl<MemoryStreamImpl, SafeArchive::FileArchiveStream> {
 public:
  MemoryStreamImpl(Binary content, uint32_t piece, int64_t failAfter)
      : content_(std::move(content)), piece_(piece), failAfter_(failAfter) {}
  uint32_t Read(uint32_t maxCount, Binary& data) override {
    // The third bound stops at the end, where n is 0. With a piece of 0, every Read returns 0
    // without moving.
    const uint32_t n = std::min({maxCount, piece_, content_.GetSize() - offset_});
    // A read fails if it would end beyond failAfter_. With piece 4 and failAfter 10, reads end at
    // 4 and 8, and the third (8 to 12) throws, so 8 bytes are delivered first. A negative
    // failAfter_ turns this off.
    if (failAfter_ >= 0 && offset_ + n > failAfter_) {
      throw Error::Internal("test", ErrorCode::Internal, "injected-read-failure");
    }
    data = content_.Sub(offset_, n);
    offset_ += n;
    return n;
  }
  bool IsEnd() override { return offset_ >= content_.GetSize(); }
  void Rewind() override { offset_ = 0; }
  // Skipping past the end stops at the content's size.
  void Skip(int64_t count) override {
    offset_ = static_cast<uint32_t>(std::min<int64_t>(content_.GetSize(), offset_ + count));
  }
  uint64_t GetPosition() override { return offset_; }

 private:
  Binary content_;
  uint32_t piece_;
  int64_t failAfter_;
  uint32_t offset_ = 0;
};

}  // namespace

// Each call generates a new pair of the given size. Both keys are exported in the same format,
// public first and private second, in the order of UserKeyPair's fields.
UserKeyPair MakeUserKeyPair(uint32_t bits) {
  auto factory = Object::Create<Encryption::AsymFactory>(Encryption::kRsaClassId);
  if (!factory) throw std::runtime_error("no RSA factory");
  FacePtr<Encryption::Key> publicKey, privateKey;
  factory->GenerateKeyPair(bits, publicKey, privateKey, 0);
  return {publicKey.Cast<Encryption::Exportable>()->Export(Encryption::ExportRsaAttributes),
          privateKey.Cast<Encryption::Exportable>()->Export(Encryption::ExportRsaAttributes)};
}

// Each call makes an independent stream that starts at offset 0.
FacePtr<SafeArchive::FileArchiveStream> MemoryStream(const Binary& content, uint32_t piece,
                                                     int64_t failAfter) {
  return MakeObject<MemoryStreamImpl>(content, piece, failAfter);
}

}  // namespace SafeArchiveTest
