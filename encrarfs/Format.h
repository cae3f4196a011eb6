// The container layout (docs/FORMAT.md is the full description).
//
//   offset 0              header block, 4096 bytes
//   4096 + s * 0x100000   segment s: one map block (256 entries of 16 bytes,
//                         entry 255 unused), then data blocks 0..254
//
// Block number b names data block (b & 0xFF) of segment (b >> 8); numbers
// whose low byte is 0xFF are never valid. A chain is a doubly linked list of
// runs (1..255 consecutive blocks of one segment); only the map entry of a
// run's first block means anything:
//
//   +0 u32 previous run   +4 u32 next run   +8 u8 length   +9..15 zero
//
// All integers are little-endian.
#pragma once
#include <cstdint>
#include <cstring>

#include "durev/Bytes.h"

namespace Io::EncrArFs {

inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kSegmentSize = 0x100000;
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kBlocksPerSegment = 255;
inline constexpr uint32_t kMapEntrySize = 16;
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;
inline constexpr uint64_t kNewArchiveSize = kHeaderSize + kSegmentSize;  // 0x101000
// Growing stops before the segment count reaches this ("encrarfs-toobig").
inline constexpr uint32_t kSegmentLimit = 0x7FFFFF;

// Header fields (offsets into the header block).
namespace HeaderOffset {
inline constexpr uint32_t CipherTag = 0;  // 31 characters padded with spaces, then NUL
inline constexpr uint32_t FreeHead = 32;
inline constexpr uint32_t FreeTail = 36;
inline constexpr uint32_t RootBlock = 40;
inline constexpr uint32_t FreeCount = 44;
inline constexpr uint32_t SegmentCount = 48;
inline constexpr uint32_t UpdateMarker = 52;
inline constexpr uint32_t KeyTableBlock = 60;
inline constexpr uint32_t PasswordBlock = 64;
inline constexpr uint32_t Identifier = 80;  // 16 bytes, GUID in Windows layout
}  // namespace HeaderOffset

inline constexpr uint32_t kCipherTagLength = 31;
inline constexpr uint32_t kMarkerClean = 0;
inline constexpr uint32_t kMarkerUpdating = 0xFFFFFFFF;

// Prefixed streams start with a u64 holding payload length + 8; this value
// marks a stream whose writer has not finished.
inline constexpr uint32_t kPrefixSize = 8;
inline constexpr uint64_t kUnfinishedPrefix = ~uint64_t(0);

// The check value that follows the vector of every encrypted stream and
// starts every wrapped data key.
inline constexpr char kCheckValue[] = "ZRQMV5";
inline constexpr uint32_t kCheckValueSize = 6;

inline constexpr uint64_t SegmentOffset(uint32_t segment) {
  return kHeaderSize + uint64_t(segment) * kSegmentSize;
}
inline constexpr uint64_t BlockOffset(uint32_t block) {
  return SegmentOffset(block >> 8) + uint64_t((block & 0xFF) + 1) * kBlockSize;
}
inline constexpr uint64_t MapEntryOffset(uint32_t block) {
  return SegmentOffset(block >> 8) + uint64_t(block & 0xFF) * kMapEntrySize;
}
inline constexpr uint64_t ArchiveSize(uint32_t segments) { return SegmentOffset(segments); }

// Little-endian access to raw bytes.
inline constexpr auto& LoadU32 = Bytes::LoadLe32;
inline constexpr auto& LoadU64 = Bytes::LoadLe64;
inline constexpr auto& StoreU32 = Bytes::StoreLe32;
inline constexpr auto& StoreU64 = Bytes::StoreLe64;

// The in-memory form of a map entry: a run of `length` blocks from `first`.
struct Run {
  uint32_t first = kNoBlock;
  uint32_t prev = kNoBlock;
  uint32_t next = kNoBlock;
  uint8_t length = 0;

  bool IsNone() const noexcept { return first == kNoBlock; }
  uint32_t Last() const noexcept { return first + length - 1; }
  friend bool operator==(const Run&, const Run&) = default;
};

inline void EncodeRun(const Run& run, uint8_t* entry) {
  std::memset(entry, 0, kMapEntrySize);
  StoreU32(entry, run.prev);
  StoreU32(entry + 4, run.next);
  entry[8] = run.length;
}

}  // namespace Io::EncrArFs
