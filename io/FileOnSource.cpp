/*
 * Presents a source as a read-only random-access file by storing each piece it reads in a deque.
 * ReadAt walks the pieces, summing their sizes until one covers the position, and calls FillOne
 * only when the walk runs past the stored pieces. GetSize drains the whole source first. Every
 * write operation refuses.
 */
#include "io/FileOnSource.h"

#include <algorithm>

#include "durev/Error.h"
#include "io/FileStreams.h"

namespace Io::Memory {

FacePtr<Io::FileSource> FileOnSource::CreateSource(uint64_t start, uint64_t end) {
  return MakeFileSource(Self(), start, end);
}

FacePtr<Io::FileSink> FileOnSource::CreateSink(uint64_t start) {
  return MakeFileSink(Self(), start);
}

bool FileOnSource::FillOne() {
  if (!source_) return false;
  Binary piece = ReadNonEmpty(*source_, "memory");
  if (piece.IsEmpty()) {
    source_.Reset();  // the end: the stored pieces are all there is
    return false;
  }
  pieces_.push_back(std::move(piece));
  return true;
}

uint64_t FileOnSource::GetSize() {
  std::lock_guard guard(lock_);
  while (FillOne()) {
  }
  uint64_t total = 0;
  for (const Binary& piece : pieces_) total += piece.GetSize();
  return total;
}

Binary FileOnSource::ReadAt(uint64_t position, uint32_t count) {
  std::lock_guard guard(lock_);
  uint64_t start = 0;
  for (size_t i = 0;; ++i) {
    // Past the last stored piece: read one more. Once the source is done, the position lies past
    // the end and the result is empty.
    if (i == pieces_.size() && !FillOne()) return {};
    const Binary& piece = pieces_[i];
    const uint64_t end = start + piece.GetSize();
    if (position < end) {
      if (position == start && piece.GetSize() <= count) return piece;
      const auto offset = static_cast<uint32_t>(position - start);
      // For example, with pieces of 5 and 8 bytes, position 7 and count 10: the second piece
      // starts at 5, so the offset is 2 and 6 bytes come back, never reaching into a later piece.
      return piece.Sub(offset, std::min<uint32_t>(piece.GetSize() - offset, count));
    }
    start = end;
  }
}

void FileOnSource::SetSize(uint64_t) {
  throw Error::Internal("memory", ErrorCode::Refused, "io-fos-ro(sl)");
}

void FileOnSource::WriteAt(uint64_t, const Binary&) {
  throw Error::Internal("memory", ErrorCode::Refused, "io-fos-ro(wr)");
}

void FileOnSource::Flush() {
  throw Error::Internal("memory", ErrorCode::Refused, "io-fos-ro(fl)");
}

}  // namespace Io::Memory
