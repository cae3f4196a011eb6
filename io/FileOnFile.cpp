/*
 * Maps window positions onto the underlying file by adding offset_, clipping reads and writes at
 * length_. Sources and sinks are built over this window object itself.
 */
#include "io/FileOnFile.h"

#include <algorithm>

#include "durev/Error.h"
#include "io/FileStreams.h"

namespace Io::Memory {

FacePtr<Io::FileSource> FileOnFile::CreateSource(uint64_t start, uint64_t end) {
  return MakeFileSource(Self(), start, end);
}

FacePtr<Io::FileSink> FileOnFile::CreateSink(uint64_t start) { return MakeFileSink(Self(), start); }

void FileOnFile::SetSize(uint64_t) {
  throw Error::Internal("memory", ErrorCode::Internal, "io-fof-sl");
}

Binary FileOnFile::ReadAt(uint64_t position, uint32_t count) {
  if (position >= length_) return {};
  // For example, with length 100, position 90 and count 20, it reads 10 bytes at offset_ + 90. The
  // min never exceeds count, so the cast to uint32_t loses no bits.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(length_ - position, count));
  return file_->ReadAt(offset_ + position, n);
}

void FileOnFile::WriteAt(uint64_t position, const Binary& data) {
  if (position >= length_) return;
  const uint64_t room = length_ - position;
  if (data.GetSize() > room) {
    const Binary clipped = data.Sub(0, static_cast<uint32_t>(room));
    file_->WriteAt(offset_ + position, clipped);
  } else if (!data.IsEmpty()) {
    file_->WriteAt(offset_ + position, data);
  }
}

}  // namespace Io::Memory
