// The framework binary archive: values serialized into a Binary behind a
// format word. Writers produce 0x5B481310 (little-endian, each item aligned to
// its own size counted from the end of the format word, zero padding);
// readers also accept 0x5B481311 (big-endian) and 0x5B481300 (no alignment).
// Reading past the end, an unknown format or an undecodable string raises
// ErrorCode::Malformed (0xE7210004). The big-endian format word is accepted in
// either byte order. Strings in code pages other than 1200 are converted on
// reading: 1201 (UTF-16BE), 65001 (UTF-8), 1252, 28591 (Latin-1) and 20127.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseString.h"
#include "durev/Binary.h"

class Error;
class Value;

namespace ArchiveFormat {
inline constexpr uint32_t LittleEndian = 0x5B481310;
inline constexpr uint32_t BigEndian = 0x5B481311;
inline constexpr uint32_t Packed = 0x5B481300;
inline constexpr uint32_t CodePageUtf16 = 1200;
}  // namespace ArchiveFormat

class WriteArchive {
 public:
  // A new archive: the format word, with 512 bytes reserved.
  WriteArchive();
  // A nested archive has no format word of its own.
  static WriteArchive Nested();

  WriteArchive& WriteU8(uint8_t v);
  WriteArchive& WriteU16(uint16_t v);
  WriteArchive& WriteU32(uint32_t v);
  WriteArchive& WriteU64(uint64_t v);
  // u32 byte count; when not 0, u32 code page 1200 and the UTF-16LE characters
  // with their terminating zero.
  WriteArchive& WriteString(const BaseString& s);
  // u32 length, then the bytes. A binary of kBorrowAtLeast bytes or more is
  // kept as it is (shared, see Binary) instead of being copied in; Finish
  // copies it once, FinishPieces not at all.
  WriteArchive& WriteBinary(const Binary& b);
  static constexpr uint32_t kBorrowAtLeast = 16u << 10;
  // The bytes alone (no length, no alignment).
  WriteArchive& WriteBytes(const void* data, uint32_t size);
  // u32 length L, then (aligned to 8) the L bytes of the nested archive (the
  // binaries it keeps stay kept, not copied).
  WriteArchive& WriteNested(const WriteArchive& nested);
  // u64 object identifier, then the interface identifier.
  WriteArchive& WriteObjectRef(uint64_t id, const BaseString& iid);
  // u32 field number, u32 value type, then the value's data.
  WriteArchive& WriteTaggedField(uint32_t field, const Value& v);
  // The error with every layer (code, text, text code, module tag).
  WriteArchive& WriteError(const Error& e);

  // Bytes written so far (including the format word).
  uint32_t GetSize() const noexcept { return data_.GetSize() + borrowedSize_; }
  // The archive; an archive holding nothing but its format word is an empty Binary.
  Binary Finish() const;
  // Finish's bytes as pieces that follow one another, for a writer that hands
  // them on without joining them (a socket's gathering write): the binaries
  // the archive keeps come as they were given. None for an empty archive.
  std::vector<Binary> FinishPieces() const;

 private:
  // A binary kept without copying: its bytes come before byte `at` of data_.
  struct Borrowed {
    uint32_t at;
    Binary bytes;
  };
  explicit WriteArchive(bool withFormat);
  void Align(uint32_t alignment);
  uint8_t* Grow(uint32_t n);
  void Borrow(uint32_t at, const Binary& bytes);
  Binary data_;    // the bytes written, but for the borrowed ones
  uint32_t base_;  // where alignment is counted from
  std::vector<Borrowed> borrowed_;  // in the order of `at`
  uint32_t borrowedSize_ = 0;
};

class ReadArchive {
 public:
  // An empty message is an archive without items.
  explicit ReadArchive(const Binary& message);

  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  BaseString ReadString();
  // A binary of kPartAtLeast bytes or more that makes up at least half of
  // the archive is a part of the archive's own Binary (Binary::Part), not a
  // copy: the archive's storage lives as long as it does.
  Binary ReadBinary();
  static constexpr uint32_t kPartAtLeast = 16u << 10;
  ReadArchive ReadNested();
  void ReadObjectRef(uint64_t& id, BaseString& iid);
  // Returns the field number and fills v.
  uint32_t ReadTaggedField(Value& v);
  Error ReadError();

  // Pointer to the next n bytes (after aligning to `alignment`), advancing past them.
  const uint8_t* StartReading(uint32_t n, uint32_t alignment = 1);
  bool AtEnd() const noexcept { return pos_ >= end_; }
  uint32_t Remaining() const noexcept { return end_ > pos_ ? end_ - pos_ : 0; }
  uint32_t GetFormat() const noexcept { return format_; }

  // The format word of a message (0 for an empty one). Raises Malformed when the
  // message is shorter than a format word.
  static uint32_t RetrieveFormat(const Binary& message);

 private:
  ReadArchive(const Binary& data, uint32_t format, uint32_t begin, uint32_t end);
  void Align(uint32_t alignment);
  Binary data_;
  uint32_t format_ = ArchiveFormat::LittleEndian;
  uint32_t base_ = 0;
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
};
