#include "SecureMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cryptopp/misc.h>

namespace Zembrol {

void Wipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) CryptoPP::SecureWipeBuffer(static_cast<uint8_t*>(data), size);
}

LockedKey::LockedKey() {
  const long page = sysconf(_SC_PAGESIZE);
  mapped_ = page > 0 ? static_cast<size_t>(page) : 4096;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  // Both are best effort: RLIMIT_MEMLOCK may be 0, and an old kernel may lack
  // MADV_DONTDUMP. The key is wiped on release either way.
  locked_ = mlock(data_, mapped_) == 0;
  madvise(data_, mapped_, MADV_DONTDUMP);
}

LockedKey::~LockedKey() {
  Wipe(data_, mapped_);
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
}

}  // namespace Zembrol
