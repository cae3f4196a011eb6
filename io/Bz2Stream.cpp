/*
 * Supplies what the bzip2 filters share. A zeroed bz_stream uses an allocator that stores each
 * block's byte count in a 16-byte header, so the free callback can wipe the block before releasing
 * it. A helper throws the error for failed libbz2 calls.
 */
#include "io/Bz2Stream.h"

#include <cstdlib>
#include <cstring>

#include "durev/Binary.h"
#include "durev/Error.h"

namespace Io::Bz2 {

namespace {

// Each block carries its size in front so that it can be wiped when freed.
constexpr size_t kHeader = 16;

void* Allocate(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const size_t n = size_t(items) * size_t(size);
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}

void Free(void*, void* block) {
  if (!block) return;
  // Steps back over the header that Allocate put in front, to read back the size n it recorded.
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  SecureWipe(block, n);
  std::free(p);
}

}  // namespace

bz_stream NewStream() noexcept {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  s.bzalloc = &Allocate;
  s.bzfree = &Free;
  return s;
}

void ThrowCall(const char* what, int rc) {
  throw Error::Internal("bz2", ErrorCode::Internal, "%s(%d)", what, rc);
}

}  // namespace Io::Bz2
