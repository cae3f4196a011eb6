// Binary: a counted byte buffer shared by reference count. Copies share the
// storage; writing through GetWritableData or SetSize first unshares it, so a
// piece handed to someone else never changes under them. The bytes are
// overwritten with zeros before the storage is freed, and room gained by
// growing is zero-filled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class Binary {
 public:
  Binary() noexcept = default;
  // A zero-filled buffer of `size` bytes.
  explicit Binary(uint32_t size);
  Binary(const void* data, uint32_t size);
  // A buffer of `size` bytes whose content is left unspecified, for a writer
  // that overwrites all of it before anyone reads it (a cipher writing its
  // output in place): it saves the zero fill of a large buffer.
  static Binary ForOverwrite(uint32_t size);
  static Binary FromString(std::string_view s) {
    return Binary(s.data(), static_cast<uint32_t>(s.size()));
  }
  // The pieces one after the other in one buffer; a single piece is returned
  // as it is (shared, not copied). std::bad_alloc when the whole would exceed
  // the largest size.
  static Binary Join(std::span<const Binary> pieces);

  Binary(const Binary& other) noexcept;
  Binary(Binary&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  Binary& operator=(const Binary& other) noexcept;
  Binary& operator=(Binary&& other) noexcept;
  ~Binary();

  uint32_t GetSize() const noexcept;
  uint32_t GetCapacity() const noexcept;
  bool IsEmpty() const noexcept { return GetSize() == 0; }
  const uint8_t* GetData() const noexcept;
  // True when another Binary shares this storage, or this is a Part.
  bool IsShared() const noexcept;
  // Same storage as `other`, or parts of one storage (used to prove that
  // nothing was copied).
  bool SharesWith(const Binary& other) const noexcept;

  // Unshares the storage and returns its bytes for writing.
  uint8_t* GetWritableData();
  // Sets the size; keep=false may drop the old bytes (new bytes read as zero).
  void SetSize(uint32_t size, bool keep = true);
  // Makes room for `capacity` bytes without changing the size.
  void Reserve(uint32_t capacity);
  // Drops the content (size 0), wiping storage that only this Binary held.
  void Clear() noexcept;
  // Copies size bytes starting at offset into dst; false when out of range.
  bool CopyTo(void* dst, uint32_t offset, uint32_t size) const noexcept;
  void Fill(uint8_t byte, uint32_t offset, uint32_t count);
  // Orders like memcmp, shorter first on a common prefix.
  int RawCompare(const void* data, uint32_t size) const noexcept;
  void Append(const void* data, uint32_t size);
  void Append(const Binary& other) { Append(other.GetData(), other.GetSize()); }
  // A new Binary holding a copy of [offset, offset + size) (clipped).
  Binary Sub(uint32_t offset, uint32_t size) const;
  // [offset, offset + size) (clipped) without copying: the part shares this
  // Binary's storage, keeping all of it alive (and unwiped) while it lives.
  // Like any shared storage, writing through the part first copies it.
  Binary Part(uint32_t offset, uint32_t size) const;

  std::string_view AsStringView() const noexcept {
    return {reinterpret_cast<const char*>(GetData()), GetSize()};
  }
  friend bool operator==(const Binary& a, const Binary& b) noexcept {
    return a.RawCompare(b.GetData(), b.GetSize()) == 0;
  }

 private:
  struct Storage;
  void Release() noexcept;
  void Reallocate(uint32_t capacity, bool keep, bool zeroFill = true);
  Storage* s_ = nullptr;
};

// Overwrites memory so the compiler cannot drop the store.
void SecureWipe(void* data, size_t size) noexcept;
