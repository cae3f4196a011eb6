// SafeArchive::FileArchiveStreamImpl: reads one archived file in pieces of the
// caller's size. It keeps its archive alive and counted as having an open
// stream, so the archive cannot be closed under it.
#pragma once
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

 private:
  uint32_t Buffered() const { return buffer_.GetSize() - offset_; }
  // Drops the first n buffered bytes.
  void Drop(uint32_t n);

  const BaseString path_;
  const FacePtr<FileArchiveImpl> archive_;
  FacePtr<Io::Source> reader_;
  uint64_t position_ = 0;
  // Look-ahead: bytes [offset_, size) of buffer_ were delivered by the reader
  // and not yet taken.
  Binary buffer_;
  uint32_t offset_ = 0;
};

}  // namespace SafeArchive
