#include "safearchive/FileArchiveStreamImpl.h"

#include <algorithm>

#include "safearchive/FileArchiveImpl.h"

namespace SafeArchive {

namespace {
// A larger request would have to be gathered in one Binary of more than 2 GiB.
constexpr uint32_t kLargestRead = 0x40000000;
}  // namespace

FileArchiveStreamImpl::FileArchiveStreamImpl(FacePtr<FileArchiveImpl> archive, BaseString path)
    : path_(std::move(path)), archive_(std::move(archive)) {
  reader_ = archive_->AttachStream(path_);
}

FileArchiveStreamImpl::~FileArchiveStreamImpl() { archive_->DetachStream(reader_); }

void FileArchiveStreamImpl::Drop(uint32_t n) {
  offset_ += n;
  if (offset_ >= buffer_.GetSize()) {
    buffer_.Clear();
    offset_ = 0;
  }
}

uint32_t FileArchiveStreamImpl::Read(uint32_t maxCount, Binary& data) {
  maxCount = std::min(maxCount, kLargestRead);
  while (Buffered() < maxCount && !reader_->IsEnd()) {
    Binary piece = reader_->Read();
    if (piece.IsEmpty()) continue;
    if (Buffered() == 0) {
      // The common case: take the reader's piece as it is, without copying.
      buffer_ = std::move(piece);
      offset_ = 0;
    } else {
      if (offset_ > 0) {
        buffer_ = buffer_.Sub(offset_, Buffered());
        offset_ = 0;
      }
      buffer_.Append(piece);
    }
  }
  const uint32_t count = std::min(maxCount, Buffered());
  if (count == 0) {
    data = Binary();
  } else if (offset_ == 0 && count == buffer_.GetSize()) {
    data = buffer_;
  } else {
    data = buffer_.Sub(offset_, count);
  }
  Drop(count);
  position_ += count;
  return count;
}

bool FileArchiveStreamImpl::IsEnd() { return Buffered() == 0 && reader_->IsEnd(); }

void FileArchiveStreamImpl::Rewind() {
  FacePtr<Io::Source> fresh = archive_->OpenReader(path_);
  std::swap(reader_, fresh);
  buffer_.Clear();
  offset_ = 0;
  position_ = 0;
}

void FileArchiveStreamImpl::Skip(int64_t count) {
  if (count <= 0) return;
  uint64_t left = static_cast<uint64_t>(count);
  if (left < Buffered()) {
    Drop(static_cast<uint32_t>(left));
    position_ += left;
    return;
  }
  left -= Buffered();
  position_ += Buffered();
  Drop(Buffered());
  while (left > 0) {
    if (reader_->IsEnd()) break;
    Binary piece = reader_->Read();
    if (piece.IsEmpty()) continue;
    if (piece.GetSize() <= left) {
      left -= piece.GetSize();
      position_ += piece.GetSize();
    } else {
      buffer_ = std::move(piece);
      offset_ = static_cast<uint32_t>(left);
      position_ += left;
      left = 0;
    }
  }
}

uint64_t FileArchiveStreamImpl::GetPosition() { return position_; }

}  // namespace SafeArchive
