// SafeArchive::FileArchiveStreamImpl: reads one archived file in pieces of the
// caller's size. It keeps its archive alive and counted as having an open
// stream, so the archive cannot be closed under it.
//
// Read-ahead (for a stream served to another process, see EnableReadAhead):
// after a Read of the same size as the one before it (of 256 KiB or more;
// smaller ones are served from one piece many times), a helper thread asks
// the reader for the pieces the next Read of that size will need, so that
// decrypting them overlaps carrying this one to the caller. The pieces join
// the look-ahead the stream keeps anyway, and an error of the reader waits
// for the call that would have met it, so every operation sees what it would
// have seen without it; each operation that needs the look-ahead or the
// reader waits for the helper first, and the stream's release stops it. The
// helper stays clear of the file's last pieces, since the reader's end frees
// the file for writers and must come with the caller's Read.
#pragma once
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "durev/Impl.h"
#include "safearchive/FileArchive.h"

namespace SafeArchive {

class FileArchiveImpl;

class FileArchiveStreamImpl final : public Object::Impl<FileArchiveStreamImpl, FileArchiveStream> {
 public:
  // Opens a reader on path; errors of the archive pass through.
  FileArchiveStreamImpl(FacePtr<FileArchiveImpl> archive, BaseString path);
  ~FileArchiveStreamImpl() override;

  uint32_t Read(uint32_t maxCount, Binary& data) override;
  bool IsEnd() override;
  void Rewind() override;
  void Skip(int64_t count) override;
  uint64_t GetPosition() override;

  // Turns read-ahead on. For a stream whose caller is another process, where
  // the reply's transfer would leave the decrypting idle; a caller in this
  // process reads directly. Not thread-safe with the operations above.
  void EnableReadAhead();

 private:
  uint32_t Buffered() const { return buffer_.GetSize() - offset_; }
  // Drops the first n buffered bytes.
  void Drop(uint32_t n);
  // The reader's next piece: one read ahead, else the error the helper met,
  // else a piece read now. ReaderAtEnd: whether the reader has no more.
  Binary NextPiece();
  bool ReaderAtEnd();
  // Lets the helper read until `wanted` bytes past the look-ahead are ahead.
  void StartAhead(uint32_t wanted);
  // Waits until the helper is idle; its pieces then belong to the caller.
  void WaitAhead();
  void StopHelper() noexcept;
  void HelperLoop();

  const BaseString path_;
  const FacePtr<FileArchiveImpl> archive_;
  FacePtr<Io::Source> reader_;
  uint64_t position_ = 0;
  // Look-ahead: bytes [offset_, size) of buffer_ were delivered by the reader
  // and not yet taken.
  Binary buffer_;
  uint32_t offset_ = 0;

  // Read-ahead. The size of the last Read, while nothing else came since.
  uint32_t lastRead_ = 0;
  bool readAhead_ = false;
  // Payload size of the reader's file.
  uint64_t size_ = 0;
  std::thread helper_;
  std::mutex aheadLock_;
  std::condition_variable aheadWake_;
  // Guarded by aheadLock_. While busy_, the helper alone uses reader_, ahead_
  // and aheadError_; it reads pieces until aheadBytes_ reaches wanted_ or the
  // next piece might be the last, starting at payload offset aheadFrom_.
  bool busy_ = false;
  bool stop_ = false;
  uint32_t wanted_ = 0;
  uint64_t aheadFrom_ = 0;
  uint64_t aheadBytes_ = 0;
  std::deque<Binary> ahead_;
  std::exception_ptr aheadError_;
};

}  // namespace SafeArchive
