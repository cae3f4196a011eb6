// Memory for secrets: containers that wipe what they free, and a key page that
// is locked in RAM and kept out of core dumps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Zembrol {

// Overwrites memory so that the compiler cannot drop the stores.
void Wipe(void* data, size_t size) noexcept;

// Wipes every block before giving it back, so a vector that grows or ends leaves
// no copy of its content in freed memory.
template <class T>
struct WipeAllocator {
  using value_type = T;
  WipeAllocator() noexcept = default;
  template <class U>
  WipeAllocator(const WipeAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipeAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, WipeAllocator<uint8_t>>;

// A fixed-size secret on a page of its own: mlock'ed (never swapped out where the
// limit allows it), excluded from core dumps, wiped and unmapped on destruction.
class LockedKey {
 public:
  static constexpr size_t kSize = 64;
  LockedKey();
  ~LockedKey();
  LockedKey(const LockedKey&) = delete;
  LockedKey& operator=(const LockedKey&) = delete;
  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;
  bool locked_ = false;
};

}  // namespace Zembrol
