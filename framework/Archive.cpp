// The framework binary archive. Layout rules (all positions relative to the
// end of the format word, or to the start of a nested archive):
//   u8            1 byte
//   u32           4 bytes, aligned to 4
//   u64           8 bytes, aligned to 8
//   string        u32 byte count (aligned to 4); when not 0, u32 code page and
//                 the characters including their terminating zero
//   binary        u32 length, then the bytes
//   nested        u32 length L, then (aligned to 8) L bytes of items
//   object ref    u64 identifier, then a string
//   tagged field  u32 field number, u32 value type, then the value's data
//   error         u32 layer count, then per layer (innermost first): u32 code,
//                 string text, string text code, string module tag
// Padding is zero. In the packed format every alignment is 1; in the
// big-endian format every u32 and u64 is byte-swapped (characters are not:
// their code page says how they are stored).
#include "durev/Archive.h"

#include <cstring>

#include "durev/Bytes.h"
#include "durev/Error.h"
#include "durev/Utf.h"
#include "durev/Value.h"

namespace {

[[noreturn]] void Malformed() { throw Error(ErrorCode::Malformed, BaseString()); }

using Bytes::LoadBe32;
using Bytes::LoadLe32;
using Bytes::StoreLe32;

// A big-endian writer may store its format word in its own byte order, so
// both byte orders of that word are taken; 0 for an unknown word.
uint32_t KnownFormat(const uint8_t* word) {
  const uint32_t le = LoadLe32(word);
  if (le == ArchiveFormat::LittleEndian || le == ArchiveFormat::BigEndian ||
      le == ArchiveFormat::Packed) {
    return le;
  }
  if (LoadBe32(word) == ArchiveFormat::BigEndian) return ArchiveFormat::BigEndian;
  return 0;
}

// ---- code pages -----------------------------------------------------------

constexpr uint32_t kUtf16Be = 1201;
constexpr uint32_t kUtf8 = 65001;
constexpr uint32_t kWindows1252 = 1252;
constexpr uint32_t kLatin1 = 28591;
constexpr uint32_t kAscii = 20127;

// 0x80..0x9F of Windows-1252; the five unassigned bytes map to the C1
// control of the same value, as the system converter does.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Strict UTF-8: overlong forms, surrogates and truncated sequences are not
// decodable (the lenient BaseString::FromUtf8 would hide a corrupt stream).
bool DecodeUtf8(const uint8_t* p, size_t n, std::u16string& out) {
  const std::string_view bytes(reinterpret_cast<const char*>(p), n);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len;
    if (!Utf::DecodeUtf8At(bytes, i, cp, len)) return false;
    Utf::AppendUtf16(out, cp);
    i += len;
  }
  return true;
}

// Converts `n` bytes in `codePage` (terminator included) to UTF-16; false when
// the code page is unknown or the bytes do not decode.
bool Decode(uint32_t codePage, const uint8_t* p, uint32_t n, std::u16string& out) {
  if (codePage == ArchiveFormat::CodePageUtf16 || codePage == kUtf16Be) {
    if (n % 2 != 0) return false;
    out.resize(n / 2);
    for (uint32_t i = 0; i < n / 2; ++i) {
      out[i] = codePage == kUtf16Be ? char16_t(p[2 * i] << 8 | p[2 * i + 1])
                                    : char16_t(p[2 * i] | p[2 * i + 1] << 8);
    }
    if (!out.empty() && out.back() == 0) out.pop_back();
    return true;
  }
  if (n > 0 && p[n - 1] == 0) --n;  // the one-byte terminator
  out.reserve(n);
  switch (codePage) {
    case kUtf8:
      return DecodeUtf8(p, n, out);
    case kWindows1252:
      for (uint32_t i = 0; i < n; ++i) {
        out += (p[i] >= 0x80 && p[i] < 0xA0) ? k1252High[p[i] - 0x80] : char16_t(p[i]);
      }
      return true;
    case kLatin1:
      for (uint32_t i = 0; i < n; ++i) out += char16_t(p[i]);
      return true;
    case kAscii:
      for (uint32_t i = 0; i < n; ++i) {
        if (p[i] >= 0x80) return false;
        out += char16_t(p[i]);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- WriteArchive -------------------------------------------------------

WriteArchive::WriteArchive() : WriteArchive(true) {}

WriteArchive::WriteArchive(bool withFormat) : base_(withFormat ? 4 : 0) {
  if (withFormat) {
    data_.Reserve(512);
    StoreLe32(Grow(4), ArchiveFormat::LittleEndian);
  }
}

WriteArchive WriteArchive::Nested() { return WriteArchive(false); }

uint8_t* WriteArchive::Grow(uint32_t n) {
  if (uint64_t(GetSize()) + n > 0xFFFFFFFFull) throw std::bad_alloc();
  const uint32_t old = data_.GetSize();
  data_.SetSize(old + n);
  return data_.GetWritableData() + old;
}

void WriteArchive::Borrow(uint32_t at, const Binary& bytes) {
  if (uint64_t(GetSize()) + bytes.GetSize() > 0xFFFFFFFFull) throw std::bad_alloc();
  borrowed_.push_back(Borrowed{at, bytes});
  borrowedSize_ += bytes.GetSize();
}

void WriteArchive::Align(uint32_t alignment) {
  const uint32_t rel = GetSize() - base_;
  const uint32_t pad = (alignment - rel % alignment) % alignment;
  if (pad) Grow(pad);  // SetSize zero-fills
}

WriteArchive& WriteArchive::WriteU8(uint8_t v) {
  *Grow(1) = v;
  return *this;
}

WriteArchive& WriteArchive::WriteU16(uint16_t v) {
  Align(2);
  uint8_t* p = Grow(2);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  return *this;
}

WriteArchive& WriteArchive::WriteU32(uint32_t v) {
  Align(4);
  StoreLe32(Grow(4), v);
  return *this;
}

WriteArchive& WriteArchive::WriteU64(uint64_t v) {
  Align(8);
  uint8_t* p = Grow(8);
  Bytes::StoreLe64(p, v);
  return *this;
}

WriteArchive& WriteArchive::WriteString(const BaseString& s) {
  if (s.empty()) return WriteU32(0);
  const uint64_t bytes = 2 * (uint64_t(s.size()) + 1);
  if (bytes > 0xFFFFFFF0ull) throw std::bad_alloc();
  WriteU32(uint32_t(bytes));
  WriteU32(ArchiveFormat::CodePageUtf16);
  uint8_t* p = Grow(uint32_t(bytes));
  for (size_t i = 0; i < s.size(); ++i) {
    p[2 * i] = uint8_t(s[i]);
    p[2 * i + 1] = uint8_t(s[i] >> 8);
  }
  // The terminating zero is already there: Grow zero-fills.
  return *this;
}

WriteArchive& WriteArchive::WriteBinary(const Binary& b) {
  WriteU32(b.GetSize());
  if (b.GetSize() < kBorrowAtLeast) return WriteBytes(b.GetData(), b.GetSize());
  Borrow(data_.GetSize(), b);
  return *this;
}

WriteArchive& WriteArchive::WriteBytes(const void* data, uint32_t size) {
  if (size) std::memcpy(Grow(size), data, size);
  return *this;
}

WriteArchive& WriteArchive::WriteNested(const WriteArchive& nested) {
  // Only the items travel; a nested writer that was given a format word drops it.
  const uint32_t length = nested.GetSize() - nested.base_;
  WriteU32(length);
  Align(8);
  if (uint64_t(GetSize()) + length > 0xFFFFFFFFull) throw std::bad_alloc();
  const uint32_t start = data_.GetSize();
  WriteBytes(nested.data_.GetData() + nested.base_, nested.data_.GetSize() - nested.base_);
  for (const Borrowed& b : nested.borrowed_) Borrow(start + (b.at - nested.base_), b.bytes);
  return *this;
}

WriteArchive& WriteArchive::WriteObjectRef(uint64_t id, const BaseString& iid) {
  WriteU64(id);
  return WriteString(iid);
}

WriteArchive& WriteArchive::WriteTaggedField(uint32_t field, const Value& v) {
  WriteU32(field);
  WriteU32(v.GetType());
  v.SerializeDataTo(*this);
  return *this;
}

WriteArchive& WriteArchive::WriteError(const Error& e) {
  const auto& layers = e.GetLayers();
  WriteU32(uint32_t(layers.size()));
  for (const Error::Layer& l : layers) {
    WriteU32(l.code);
    WriteString(l.text);
    WriteString(Wide(l.textCode));
    WriteString(Wide(l.moduleTag));
  }
  return *this;
}

Binary WriteArchive::Finish() const {
  if (GetSize() == base_) return Binary();
  if (borrowed_.empty()) return data_;
  return Binary::Join(FinishPieces());
}

std::vector<Binary> WriteArchive::FinishPieces() const {
  std::vector<Binary> pieces;
  if (GetSize() == base_) return pieces;
  pieces.reserve(2 * borrowed_.size() + 1);
  uint32_t from = 0;
  for (const Borrowed& b : borrowed_) {
    if (b.at > from) pieces.push_back(data_.Part(from, b.at - from));
    pieces.push_back(b.bytes);
    from = b.at;
  }
  if (data_.GetSize() > from) pieces.push_back(data_.Part(from, data_.GetSize() - from));
  return pieces;
}

// ---- ReadArchive --------------------------------------------------------

ReadArchive::ReadArchive(const Binary& message) : data_(message) {
  const uint32_t size = message.GetSize();
  if (size == 0) return;  // an archive without items
  if (size < 4) Malformed();
  format_ = KnownFormat(message.GetData());
  if (format_ == 0) Malformed();
  base_ = pos_ = 4;
  end_ = size;
}

ReadArchive::ReadArchive(const Binary& data, uint32_t format, uint32_t begin, uint32_t end)
    : data_(data), format_(format), base_(begin), pos_(begin), end_(end) {}

uint32_t ReadArchive::RetrieveFormat(const Binary& message) {
  if (message.IsEmpty()) return 0;
  if (message.GetSize() < 4) Malformed();
  const uint32_t known = KnownFormat(message.GetData());
  return known ? known : LoadLe32(message.GetData());
}

void ReadArchive::Align(uint32_t alignment) {
  if (format_ == ArchiveFormat::Packed || alignment <= 1) return;
  const uint32_t rel = pos_ - base_;
  const uint64_t aligned = uint64_t(pos_) + (alignment - rel % alignment) % alignment;
  if (aligned > end_) Malformed();
  pos_ = uint32_t(aligned);
}

const uint8_t* ReadArchive::StartReading(uint32_t n, uint32_t alignment) {
  Align(alignment);
  if (n > end_ - pos_) Malformed();
  const uint8_t* p = data_.GetData() + pos_;
  pos_ += n;
  return p;
}

uint8_t ReadArchive::ReadU8() { return *StartReading(1, 1); }

uint16_t ReadArchive::ReadU16() {
  const uint8_t* p = StartReading(2, 2);
  return format_ == ArchiveFormat::BigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t ReadArchive::ReadU32() {
  const uint8_t* p = StartReading(4, 4);
  return format_ == ArchiveFormat::BigEndian ? LoadBe32(p) : LoadLe32(p);
}

uint64_t ReadArchive::ReadU64() {
  const uint8_t* p = StartReading(8, 8);
  if (format_ == ArchiveFormat::BigEndian) return uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4);
  return uint64_t(LoadLe32(p + 4)) << 32 | LoadLe32(p);
}

BaseString ReadArchive::ReadString() {
  const uint32_t count = ReadU32();
  if (count == 0) return {};
  const uint32_t codePage = ReadU32();
  const uint8_t* p = StartReading(count, 1);
  std::u16string out;
  if (!Decode(codePage, p, count, out)) Malformed();
  return BaseString(std::move(out));
}

Binary ReadArchive::ReadBinary() {
  const uint32_t size = ReadU32();
  const uint8_t* p = StartReading(size, 1);
  if (size >= kPartAtLeast && size >= data_.GetSize() / 2) {
    return data_.Part(uint32_t(p - data_.GetData()), size);
  }
  return Binary(p, size);
}

ReadArchive ReadArchive::ReadNested() {
  const uint32_t length = ReadU32();
  const uint8_t* p = StartReading(length, 8);
  const uint32_t begin = uint32_t(p - data_.GetData());
  return ReadArchive(data_, format_, begin, begin + length);
}

void ReadArchive::ReadObjectRef(uint64_t& id, BaseString& iid) {
  id = ReadU64();
  iid = ReadString();
}

uint32_t ReadArchive::ReadTaggedField(Value& v) {
  const uint32_t field = ReadU32();
  const uint32_t type = ReadU32();
  v = Value::DeserializeDataFrom(*this, static_cast<Value::Type>(type));
  return field;
}

Error ReadArchive::ReadError() {
  const uint32_t count = ReadU32();
  // Each layer takes at least 16 bytes: a hostile count cannot make us allocate.
  if (count > Remaining() / 16) Malformed();
  Error e;
  auto& layers = e.GetLayers();
  layers.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Error::Layer l;
    l.code = ReadU32();
    l.text = ReadString();
    l.textCode = ReadString().ToUtf8();
    l.moduleTag = ReadString().ToUtf8();
    layers.push_back(std::move(l));
  }
  return e;
}
