// Property sets in memory and their export blob (docs/PROPERTIES-EXPORT.md):
//   "DRPX"  u32 version (1)  u32 count
//   count x { u8 kind, u32 name bytes, name (UTF-16LE), value }
//   value: string u32 bytes + UTF-16LE | number u32 | binary u32 bytes + bytes | handle u64
// All integers little-endian, nothing aligned, names unique.
#include "durev/Properties.h"

#include <cstring>
#include <set>

#include "durev/Bytes.h"
#include "durev/Error.h"

namespace {

constexpr char kMagic[4] = {'D', 'R', 'P', 'X'};
constexpr uint32_t kVersion = 1;

// Fixed-width little-endian writers for the export format, independent of host byte order.
void Put32(Binary& out, uint32_t v) {
  uint8_t b[4];
  Bytes::StoreLe32(b, v);
  out.Append(b, 4);
}
void Put64(Binary& out, uint64_t v) {
  uint8_t b[8];
  Bytes::StoreLe64(b, v);
  out.Append(b, 8);
}
void PutUtf16(Binary& out, const BaseString& s) {
  // The prefix counts bytes, not code units: "ab" is written as 04 00 00 00 61 00 62 00.
  Put32(out, uint32_t(s.size() * 2));
  std::vector<uint8_t> bytes(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    bytes[2 * i] = uint8_t(s[i]);
    bytes[2 * i + 1] = uint8_t(s[i] >> 8);
  }
  out.Append(bytes.data(), uint32_t(bytes.size()));
}

// A bounded reader over hostile input: every length is checked against what
// is left before anything is allocated.
class BlobReader {
 public:
  // Each read consumes bytes from the front; Take throws before moving when too few are left, so
  // nothing reads past the blob.
  explicit BlobReader(const Binary& b) : p_(b.GetData()), left_(b.GetSize()) {}
  const uint8_t* Take(uint32_t n, const char* what) {
    if (n > left_) Fail(what);
    const uint8_t* p = p_;
    p_ += n;
    left_ -= n;
    return p;
  }
  uint8_t U8(const char* what) { return *Take(1, what); }
  uint32_t U32(const char* what) {
    return Bytes::LoadLe32(Take(4, what));
  }
  uint64_t U64(const char* what) { return Bytes::LoadLe64(Take(8, what)); }
  BaseString Utf16(const char* what) {
    const uint32_t n = U32(what);
    // UTF-16 code units are two bytes, so an odd length cannot be a string.
    if (n % 2 != 0) Fail(what);
    const uint8_t* b = Take(n, what);
    std::u16string s(n / 2, u'\0');
    for (uint32_t i = 0; i < n / 2; ++i) s[i] = char16_t(b[2 * i] | b[2 * i + 1] << 8);
    return BaseString(std::move(s));
  }
  uint32_t Left() const noexcept { return left_; }
  // Every parse failure becomes a Malformed error naming the field that failed.
  [[noreturn]] static void Fail(const char* what) {
    throw Error::Internal("shared", ErrorCode::Malformed, "prop-import(%s)", what);
  }

 private:
  const uint8_t* p_;
  uint32_t left_;
};

}  // namespace

// Caller holds mutex_. A name present with another type throws instead of returning null, so a
// TryGet of the wrong type raises rather than returning false.
const Properties::Item* Properties::Find(const BaseString& name, Type wanted) const {
  auto it = items_.find(name);
  if (it == items_.end()) return nullptr;
  if (it->second.type != wanted) {
    throw Error::Internal("shared", ErrorCode::Internal, "prop-type(%s,%d)", name.ToUtf8().c_str(),
                          int(it->second.type));
  }
  return &it->second;
}

bool Properties::TryGetString(const BaseString& name, BaseString& out) const {
  std::lock_guard lock(mutex_);
  const Item* item = Find(name, String);
  if (item) out = item->string;
  return item != nullptr;
}

bool Properties::TryGetNumber(const BaseString& name, uint32_t& out) const {
  std::lock_guard lock(mutex_);
  const Item* item = Find(name, Number);
  if (item) out = item->number;
  return item != nullptr;
}

bool Properties::TryGetBinary(const BaseString& name, Binary& out) const {
  std::lock_guard lock(mutex_);
  const Item* item = Find(name, BinaryData);
  if (item) out = item->binary;
  return item != nullptr;
}

bool Properties::TryGetHandle(const BaseString& name, uint64_t& out) const {
  std::lock_guard lock(mutex_);
  const Item* item = Find(name, Handle);
  if (item) out = item->handle;
  return item != nullptr;
}

// out is written only on a hit, so a missing name returns fallback unchanged.
BaseString Properties::GetString(const BaseString& name, const BaseString& fallback) const {
  BaseString out = fallback;
  TryGetString(name, out);
  return out;
}

uint32_t Properties::GetNumber(const BaseString& name, uint32_t fallback) const {
  uint32_t out = fallback;
  TryGetNumber(name, out);
  return out;
}

// A missing name gives an empty Binary; callers cannot tell it from a stored empty value.
Binary Properties::GetBinary(const BaseString& name) const {
  Binary out;
  TryGetBinary(name, out);
  return out;
}

uint64_t Properties::GetHandle(const BaseString& name, uint64_t fallback) const {
  uint64_t out = fallback;
  TryGetHandle(name, out);
  return out;
}

void Properties::Put(const BaseString& name, Item item) {
  std::lock_guard lock(mutex_);
  StoreOne(name, &item);  // first: a store that fails leaves the set unchanged
  // Insert or replace: a setter may change the type stored under a name.
  items_[name] = std::move(item);
}

void Properties::SetString(const BaseString& name, const BaseString& value) {
  Item item;
  item.type = String;
  item.string = value;
  Put(name, std::move(item));
}

void Properties::SetNumber(const BaseString& name, uint32_t value) {
  Item item;
  item.type = Number;
  item.number = value;
  Put(name, std::move(item));
}

void Properties::SetBinary(const BaseString& name, const Binary& value) {
  Item item;
  item.type = BinaryData;
  item.binary = value;
  Put(name, std::move(item));
}

void Properties::SetHandle(const BaseString& name, uint64_t value) {
  Item item;
  item.type = Handle;
  item.handle = value;
  Put(name, std::move(item));
}

bool Properties::Delete(const BaseString& name) {
  std::lock_guard lock(mutex_);
  // Only a present name reaches StoreOne, so deleting an absent name stores nothing and returns
  // false.
  if (items_.find(name) == items_.end()) return false;
  StoreOne(name, nullptr);
  items_.erase(name);
  return true;
}

Properties::Type Properties::GetType(const BaseString& name) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(name);
  return it == items_.end() ? None : it->second.type;
}

std::vector<BaseString> Properties::EnumProperties() const {
  std::lock_guard lock(mutex_);
  std::vector<BaseString> names;
  names.reserve(items_.size());
  for (auto& [name, item] : items_) names.push_back(name);
  return names;
}

void Properties::Clear() {
  std::lock_guard lock(mutex_);
  // The store is emptied before the map, mirroring Put's order.
  StoreAll({});
  items_.clear();
}

// The std::map order makes the output depend only on the contents. A Number "n" = 5 becomes the
// kind byte, 02 00 00 00 6E 00, then 05 00 00 00: 11 bytes.
Binary Properties::Export() const {
  std::lock_guard lock(mutex_);
  Binary out;
  out.Append(kMagic, 4);
  Put32(out, kVersion);
  Put32(out, uint32_t(items_.size()));
  for (auto& [name, item] : items_) {
    const uint8_t kind = uint8_t(item.type);
    out.Append(&kind, 1);
    PutUtf16(out, name);
    switch (item.type) {
      case String: PutUtf16(out, item.string); break;
      case Number: Put32(out, item.number); break;
      case BinaryData:
        Put32(out, item.binary.GetSize());
        out.Append(item.binary);
        break;
      case Handle: Put64(out, item.handle); break;
      case None: break;
    }
  }
  return out;
}

void Properties::Import(const Binary& blob) {
  BlobReader in(blob);
  // Magic and version are checked before the count is read or anything is built.
  if (std::memcmp(in.Take(4, "magic"), kMagic, 4) != 0) BlobReader::Fail("magic");
  if (in.U32("version") != kVersion) BlobReader::Fail("version");
  const uint32_t count = in.U32("count");
  // The smallest record is 9 bytes: a count beyond that cannot be honest.
  if (count > in.Left() / 9) BlobReader::Fail("count");
  // Records go into a local map, so a blob that fails anywhere leaves the current set untouched.
  Items items;
  for (uint32_t i = 0; i < count; ++i) {
    Item item;
    const uint8_t kind = in.U8("kind");
    BaseString name = in.Utf16("name");
    switch (kind) {
      case String: item.string = in.Utf16("string"); break;
      case Number: item.number = in.U32("number"); break;
      case BinaryData: {
        const uint32_t n = in.U32("binary");
        item.binary = Binary(in.Take(n, "binary"), n);
        break;
      }
      case Handle: item.handle = in.U64("handle"); break;
      // Any kind other than the four value types throws, so the cast below only sees those.
      default: BlobReader::Fail("kind");
    }
    item.type = Type(kind);
    // Names must be unique; a second record with the same name rejects the whole blob.
    if (!items.emplace(std::move(name), std::move(item)).second) BlobReader::Fail("duplicate");
  }
  // The count must cover the blob exactly: leftover bytes make it malformed.
  if (in.Left() != 0) BlobReader::Fail("trailing");
  std::lock_guard lock(mutex_);
  // The store is updated before the swap, so a store that throws leaves the set in memory as it
  // was.
  StoreAll(items);
  items_.swap(items);
}
