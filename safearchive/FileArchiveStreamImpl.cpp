#include "safearchive/FileArchiveStreamImpl.h"

#include <algorithm>
#include <utility>

#include "durev/Error.h"
#include "safearchive/FileArchiveImpl.h"

namespace SafeArchive {

namespace {
// A larger request would have to be gathered in one Binary of more than 2 GiB.
constexpr uint32_t kLargestRead = 0x40000000;
// The helper reads no piece that could reach the reader's end: a piece is at
// most one run of blocks (just under 1 MiB), and the decryption holds back a
// few bytes more.
constexpr uint64_t kEndMargin = 2u << 20;
// Smaller reads are carried quickly, and one piece of the reader serves many
// of them from the look-ahead: a helper would add its hand-over and nothing
// to overlap with.
constexpr uint32_t kSmallestAheadRead = 256u << 10;
}  // namespace

FileArchiveStreamImpl::FileArchiveStreamImpl(FacePtr<FileArchiveImpl> archive, BaseString path)
    : path_(std::move(path)), archive_(std::move(archive)) {
  reader_ = archive_->AttachStream(path_);
}

FileArchiveStreamImpl::~FileArchiveStreamImpl() {
  StopHelper();
  ahead_.clear();
  archive_->DetachStream(reader_);
}

void FileArchiveStreamImpl::Drop(uint32_t n) {
  offset_ += n;
  if (offset_ >= buffer_.GetSize()) {
    buffer_.Clear();
    offset_ = 0;
  }
}

// ---- read-ahead ----

void FileArchiveStreamImpl::EnableReadAhead() {
  if (readAhead_) return;
  try {
    size_ = archive_->OpenedSize(path_);
  } catch (const Error&) {
    return;  // the stream then reads as it always did
  }
  readAhead_ = true;
}

Binary FileArchiveStreamImpl::NextPiece() {
  if (!ahead_.empty()) {
    Binary piece = std::move(ahead_.front());
    ahead_.pop_front();
    aheadBytes_ -= piece.GetSize();
    return piece;
  }
  if (aheadError_) std::rethrow_exception(std::exchange(aheadError_, nullptr));
  return reader_->Read();
}

bool FileArchiveStreamImpl::ReaderAtEnd() {
  return ahead_.empty() && !aheadError_ && reader_->IsEnd();
}

void FileArchiveStreamImpl::StartAhead(uint32_t wanted) {
  if (!helper_.joinable()) helper_ = std::thread([this] { HelperLoop(); });
  std::lock_guard<std::mutex> guard(aheadLock_);
  wanted_ = wanted;
  aheadFrom_ = position_ + Buffered();
  busy_ = true;
  aheadWake_.notify_all();
}

void FileArchiveStreamImpl::WaitAhead() {
  if (!helper_.joinable()) return;
  std::unique_lock<std::mutex> guard(aheadLock_);
  aheadWake_.wait(guard, [this] { return !busy_; });
}

void FileArchiveStreamImpl::StopHelper() noexcept {
  if (!helper_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(aheadLock_);
    stop_ = true;
    aheadWake_.notify_all();
  }
  helper_.join();
}

void FileArchiveStreamImpl::HelperLoop() {
  std::unique_lock<std::mutex> guard(aheadLock_);
  for (;;) {
    aheadWake_.wait(guard, [this] { return busy_ || stop_; });
    if (stop_) return;
    // Only this thread touches the reader and the pieces while busy_.
    guard.unlock();
    try {
      while (aheadBytes_ < wanted_ && !aheadError_ && !reader_->IsEnd() &&
             aheadFrom_ + aheadBytes_ + kEndMargin < size_) {
        Binary piece = reader_->Read();
        aheadBytes_ += piece.GetSize();
        if (!piece.IsEmpty()) ahead_.push_back(std::move(piece));
        std::lock_guard<std::mutex> check(aheadLock_);
        if (stop_) break;
      }
    } catch (...) {
      aheadError_ = std::current_exception();
    }
    guard.lock();
    busy_ = false;
    aheadWake_.notify_all();
  }
}

// ---- FileArchiveStream ----

uint32_t FileArchiveStreamImpl::Read(uint32_t maxCount, Binary& data) {
  WaitAhead();
  maxCount = std::min(maxCount, kLargestRead);
  const bool sequential = lastRead_ == maxCount;
  lastRead_ = 0;
  while (Buffered() < maxCount && !ReaderAtEnd()) {
    Binary piece = NextPiece();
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
  if (readAhead_ && count == maxCount && maxCount >= kSmallestAheadRead) {
    lastRead_ = maxCount;
    const uint64_t held = uint64_t(Buffered()) + aheadBytes_;
    if (sequential && held < maxCount && !ReaderAtEnd())
      StartAhead(static_cast<uint32_t>(maxCount - held));
  }
  return count;
}

bool FileArchiveStreamImpl::IsEnd() {
  // Asking does not break a run of reads.
  if (Buffered() > 0) return false;
  WaitAhead();
  return Buffered() == 0 && ReaderAtEnd();
}

void FileArchiveStreamImpl::Rewind() {
  WaitAhead();
  lastRead_ = 0;
  FacePtr<Io::Source> fresh = archive_->OpenReader(path_);
  std::swap(reader_, fresh);
  ahead_.clear();
  aheadBytes_ = 0;
  aheadError_ = nullptr;
  buffer_.Clear();
  offset_ = 0;
  position_ = 0;
  // The file may have been written since the old reader reached its end.
  if (readAhead_) {
    try {
      size_ = archive_->OpenedSize(path_);
    } catch (const Error&) {
      size_ = 0;  // no read-ahead on this reader
    }
  }
}

void FileArchiveStreamImpl::Skip(int64_t count) {
  WaitAhead();
  lastRead_ = 0;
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
    if (ReaderAtEnd()) break;
    Binary piece = NextPiece();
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

uint64_t FileArchiveStreamImpl::GetPosition() {
  // The helper never moves the position.
  return position_;
}

}  // namespace SafeArchive
