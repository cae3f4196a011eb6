/*
 * Implements Binary, a handle to reference-counted byte storage that copies share until one of
 * them writes. The copy constructor and copy assignment only raise a count. Reserve and SetSize go
 * through Reallocate when the storage is shared. Fill and Append reach it through SetSize or
 * GetWritableData, so the writer ends up with storage of its own. Part makes a view that points
 * into the same bytes, counts as shared and holds a reference to the storage those bytes lie in;
 * Sub makes a separate copy instead. When the last reference goes, the bytes are wiped before the
 * storage is freed.
 */
#include "durev/Binary.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <strings.h>

// A null pointer or a zero size does nothing. explicit_bzero is used so the clearing cannot be
// dropped as a dead store before the memory is freed.
void SecureWipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

// A storage holds its bytes right after itself; a part (Binary::Part) is a
// storage of its own whose bytes lie inside another one, which it holds a
// reference to. Parts always name a storage with bytes of its own.
struct Binary::Storage {
  // Counts the Binary handles pointing at this storage, plus, for storage with bytes of its own,
  // each part made from it. Whoever takes the count to 0 frees the storage.
  std::atomic<uint32_t> refs;
  // For a part this equals the part's size, because a part owns no bytes.
  uint32_t capacity;
  uint32_t size;
  // For storage with bytes of its own this points right after the header; for a part it points
  // into the whole's bytes.
  uint8_t* bytes;
  Storage* whole;  // for a part, the storage its bytes lie in; else null
  uint8_t* Bytes() noexcept { return bytes; }
};

namespace {
// The largest size a uint32_t can hold. Totals are summed in 64 bits and checked against this
// value.
constexpr uint64_t kMaxSize = 0xFFFFFFFFull;
}

Binary::Binary(uint32_t size) {
  if (size == 0) return;
  Reallocate(size, false);
  s_->size = size;
}

Binary::Binary(const void* data, uint32_t size) {
  if (size == 0) return;
  Reallocate(size, false, false);
  std::memcpy(s_->Bytes(), data, size);
  s_->size = size;
}

Binary Binary::ForOverwrite(uint32_t size) {
  Binary b;
  if (size == 0) return b;
  b.Reallocate(size, false, false);
  b.s_->size = size;
  return b;
}

Binary Binary::Join(std::span<const Binary> pieces) {
  // A single piece is shared rather than copied. Zero pieces give a total of 0 and so an empty
  // Binary.
  if (pieces.size() == 1) return pieces.front();
  uint64_t total = 0;
  for (const Binary& piece : pieces) total += piece.GetSize();
  if (total > kMaxSize) throw std::bad_alloc();
  Binary whole = ForOverwrite(uint32_t(total));
  uint8_t* out = whole.s_ ? whole.s_->Bytes() : nullptr;
  for (const Binary& piece : pieces) {
    // An empty piece is skipped because its data is null, and out itself is null when the total is
    // 0.
    if (piece.IsEmpty()) continue;
    std::memcpy(out, piece.GetData(), piece.GetSize());
    out += piece.GetSize();
  }
  return whole;
}

Binary::Binary(const Binary& other) noexcept : s_(other.s_) {
  if (s_) s_->refs.fetch_add(1, std::memory_order_relaxed);
}

Binary& Binary::operator=(const Binary& other) noexcept {
  // The count is raised before Release, so self-assignment cannot drop the last reference and free
  // the storage being assigned.
  if (other.s_) other.s_->refs.fetch_add(1, std::memory_order_relaxed);
  Release();
  s_ = other.s_;
  return *this;
}

Binary& Binary::operator=(Binary&& other) noexcept {
  if (this != &other) {
    Release();
    s_ = other.s_;
    other.s_ = nullptr;
  }
  return *this;
}

Binary::~Binary() { Release(); }

void Binary::Release() noexcept {
  if (!s_) return;
  Storage* s = std::exchange(s_, nullptr);
  // acq_rel ordering lets the thread that drops the count to 0 see every write made through other
  // handles before it wipes and frees the bytes.
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (Storage* whole = s->whole) {
    // The last reference to a part: it lets go of the storage its bytes lie in.
    std::free(s);
    s = whole;
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  }
  SecureWipe(s->Bytes(), s->capacity);
  std::free(s);
}

uint32_t Binary::GetSize() const noexcept { return s_ ? s_->size : 0; }
uint32_t Binary::GetCapacity() const noexcept { return s_ ? s_->capacity : 0; }
const uint8_t* Binary::GetData() const noexcept { return s_ ? s_->Bytes() : nullptr; }
bool Binary::IsShared() const noexcept {
  // A part always counts as shared, so writing through it first copies its bytes out and leaves
  // the whole's bytes untouched.
  return s_ && (s_->whole != nullptr || s_->refs.load() > 1);
}

bool Binary::SharesWith(const Binary& other) const noexcept {
  if (!s_ || !other.s_) return false;
  // Compares the storage the bytes lie in. A part and its whole share, and so do two parts of one
  // whole.
  return (s_->whole ? s_->whole : s_) == (other.s_->whole ? other.s_->whole : other.s_);
}

// Gives this Binary sole storage of at least `capacity` bytes, zero-filled past
// the kept content unless the caller will overwrite it (zeroFill false).
void Binary::Reallocate(uint32_t capacity, bool keep, bool zeroFill) {
  // With keep, at most capacity bytes of the old content survive, so a capacity below the size
  // truncates the content.
  const uint32_t keepBytes = keep && s_ ? std::min(s_->size, capacity) : 0;
  auto* n = static_cast<Storage*>(std::malloc(sizeof(Storage) + std::max<uint32_t>(capacity, 1)));
  if (!n) throw std::bad_alloc();
  new (&n->refs) std::atomic<uint32_t>(1);
  n->capacity = capacity;
  n->size = keepBytes;
  n->bytes = reinterpret_cast<uint8_t*>(n + 1);
  n->whole = nullptr;
  // The copy happens before Release because Release may free the old bytes.
  if (keepBytes) std::memcpy(n->Bytes(), s_->Bytes(), keepBytes);
  if (zeroFill) std::memset(n->Bytes() + keepBytes, 0, capacity - keepBytes);
  Release();
  s_ = n;
}

uint8_t* Binary::GetWritableData() {
  if (!s_) return nullptr;
  // Copy-on-write: shared storage, or a part, is replaced by a private copy of the same capacity
  // before the pointer is handed out.
  if (IsShared()) Reallocate(s_->capacity, true);
  return s_->Bytes();
}

void Binary::Reserve(uint32_t capacity) {
  if (s_ && !IsShared() && s_->capacity >= capacity) return;
  const uint32_t size = GetSize();
  // The size is kept, and the new capacity never drops below it.
  Reallocate(std::max(capacity, size), true);
  s_->size = size;
}

void Binary::SetSize(uint32_t size, bool keep) {
  if (size == 0 && !s_) return;
  if (!s_ || IsShared() || s_->capacity < size) {
    uint64_t cap = size;
    // Example: with capacity 100, SetSize(101) gives cap = max(101, 150) = 150. Without keep, or
    // when only unsharing, cap is exactly size.
    if (s_ && keep && size > s_->capacity) {
      // Grow geometrically so repeated appends stay linear.
      cap = std::max<uint64_t>(size, std::min<uint64_t>(kMaxSize, uint64_t(s_->capacity) * 3 / 2));
    }
    const uint32_t old = GetSize();
    // The bytes up to `size` are zeroed below; those past it are zeroed by
    // whatever grows into them later.
    Reallocate(static_cast<uint32_t>(cap), keep, false);
    // Content is kept up to min(old, size). Without keep the size starts at 0, so every byte up to
    // size is zeroed below.
    s_->size = keep ? std::min(old, size) : 0;
  }
  if (size > s_->size) {
    std::memset(s_->Bytes() + s_->size, 0, size - s_->size);
  } else if (size < s_->size) {
    // Bytes cut off by shrinking are wiped rather than just left beyond the size.
    SecureWipe(s_->Bytes() + size, s_->size - size);
  }
  s_->size = size;
}

void Binary::Clear() noexcept { Release(); }

bool Binary::CopyTo(void* dst, uint32_t offset, uint32_t size) const noexcept {
  // The sum is taken in 64 bits so it cannot wrap. For example, offset 0xFFFFFFFF with size 2
  // fails instead of passing as 1.
  if (uint64_t(offset) + size > GetSize()) return false;
  if (size) std::memcpy(dst, GetData() + offset, size);
  return true;
}

void Binary::Fill(uint8_t byte, uint32_t offset, uint32_t count) {
  // Growing past the end zero-fills the gap first; GetWritableData then unshares the storage if
  // needed.
  if (uint64_t(offset) + count > GetSize()) SetSize(offset + count);
  std::memset(GetWritableData() + offset, byte, count);
}

int Binary::RawCompare(const void* data, uint32_t size) const noexcept {
  const uint32_t mine = GetSize();
  const uint32_t n = std::min(mine, size);
  if (n) {
    if (int c = std::memcmp(GetData(), data, n)) return c < 0 ? -1 : 1;
  }
  // Orders like memcmp, then by length, so a prefix sorts first: "ab" against "abc" gives -1.
  return mine < size ? -1 : (mine > size ? 1 : 0);
}

void Binary::Append(const void* data, uint32_t size) {
  if (size == 0) return;
  const uint32_t old = GetSize();
  if (uint64_t(old) + size > kMaxSize) throw std::bad_alloc();
  SetSize(old + size);
  // SetSize has already made the storage private and large enough, so s_ can be written directly.
  std::memcpy(s_->Bytes() + old, data, size);
}

Binary Binary::Sub(uint32_t offset, uint32_t size) const {
  const uint32_t total = GetSize();
  if (offset >= total) return {};
  // An offset at or past the end gives an empty Binary. Otherwise the size is clipped to what
  // remains and those bytes are copied.
  return Binary(GetData() + offset, std::min(size, total - offset));
}

Binary Binary::Part(uint32_t offset, uint32_t size) const {
  const uint32_t total = GetSize();
  if (offset >= total) return {};
  size = std::min(size, total - offset);
  // A part covering everything is simply another reference to this storage.
  if (size == total) return *this;
  auto* n = static_cast<Storage*>(std::malloc(sizeof(Storage)));
  if (!n) throw std::bad_alloc();
  // A part of a part points at the outermost whole, so chains never form and Release needs only
  // one extra step.
  Storage* whole = s_->whole ? s_->whole : s_;
  whole->refs.fetch_add(1, std::memory_order_relaxed);
  new (&n->refs) std::atomic<uint32_t>(1);
  n->capacity = size;
  n->size = size;
  n->bytes = s_->Bytes() + offset;
  n->whole = whole;
  Binary part;
  part.s_ = n;
  return part;
}
