/*
 * Keeps the whole file in one Binary guarded by a mutex. Sizes are checked against 0xFFFFFFFF
 * before locking. ReadAt and WriteAt share the Binary itself instead of copying when an access
 * covers all content from position 0. Sources and sinks are built over this file object.
 */
#include "io/MemoryFile.h"

#include <algorithm>
#include <cstring>

#include "durev/Error.h"
#include "durev/Object.h"
#include "io/FileStreams.h"

namespace Io::Memory {

namespace {

constexpr uint64_t kMaxContent = 0xFFFFFFFFu;

[[noreturn]] void ThrowTooBig(uint64_t size) {
  throw Error::Internal("memory", ErrorCode::Internal, "mf-toobig(%llu)",
                        static_cast<unsigned long long>(size));
}

}  // namespace

FacePtr<Io::FileSource> FileImpl::CreateSource(uint64_t start, uint64_t end) {
  return MakeFileSource(Self(), start, end);
}

FacePtr<Io::FileSink> FileImpl::CreateSink(uint64_t start) { return MakeFileSink(Self(), start); }

uint64_t FileImpl::GetSize() {
  std::lock_guard guard(lock_);
  return content_.GetSize();
}

void FileImpl::SetSize(uint64_t size) {
  if (size > kMaxContent) ThrowTooBig(size);
  std::lock_guard guard(lock_);
  content_.SetSize(static_cast<uint32_t>(size), true);
}

Binary FileImpl::ReadAt(uint64_t position, uint32_t count) {
  std::lock_guard guard(lock_);
  const uint32_t size = content_.GetSize();
  // A count at least the size also catches an empty file read at 0, returning the empty content.
  if (position == 0 && count >= size) return content_;
  if (position >= size) return {};
  const auto offset = static_cast<uint32_t>(position);
  return content_.Sub(offset, std::min(size - offset, count));
}

void FileImpl::WriteAt(uint64_t position, const Binary& data) {
  const uint32_t length = data.GetSize();
  const uint64_t end = position + length;
  // end < position catches a uint64 wrap: a position near 2^64 plus the length would otherwise
  // give a small end.
  if (end > kMaxContent || end < position) ThrowTooBig(end);
  std::lock_guard guard(lock_);
  if (position == 0 && length >= content_.GetSize()) {
    content_ = data;
    return;
  }
  if (length == 0) return;
  // For example, with capacity 100 and a write ending at 130, room = max(130, 200) = 200, then
  // capped at 0xFFFFFFFF.
  if (end > content_.GetCapacity()) {
    // Double the room: a file written in pieces from 0 then costs a few
    // reallocations, not one per piece.
    const uint64_t room = std::max<uint64_t>(end, 2 * uint64_t(content_.GetCapacity()));
    content_.Reserve(static_cast<uint32_t>(std::min(room, kMaxContent)));
  }
  if (end > content_.GetSize()) content_.SetSize(static_cast<uint32_t>(end), true);
  // position fits in uint32_t here, because end was already checked against the limit.
  std::memcpy(content_.GetWritableData() + position, data.GetData(), length);
}

}  // namespace Io::Memory
