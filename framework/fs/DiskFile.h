// Io::Fs::DiskFileImpl: an Io::File over an open disk file descriptor.
#pragma once
#include <atomic>
#include <string>

#include "durev/Impl.h"
#include "io/PathFactory.h"
#include "io/Stream.h"

namespace Io::Fs {

// Largest piece a source over a disk file reads at once: large enough that a
// system call costs nothing next to the copy, small enough to stay in cache.
inline constexpr uint32_t kDiskPiece = 1u << 20;

// Every operation is one positioned system call (pread, pwrite, ftruncate,
// fallocate, fstat, fsync) on the descriptor, so the object needs no lock of its own and
// several threads may use it at once. Closing the descriptor at destruction
// releases the sharing lock taken when it was opened.
class DiskFileImpl final : public Object::Impl<DiskFileImpl, Io::File, DiskIdentity> {
 public:
  // Takes ownership of fd. path is the UTF-8 name used in error texts;
  // device and inode are the file's, as the open found them (a descriptor
  // keeps naming the same file).
  DiskFileImpl(int fd, uint32_t access, std::string path, uint64_t device, uint64_t inode)
      : fd_(fd), access_(access), path_(std::move(path)), device_(device), inode_(inode) {}
  ~DiskFileImpl() override;

  uint32_t GetAccess() override { return access_; }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override;
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override;
  uint64_t GetSize() override;
  void SetSize(uint64_t size) override;
  // One pread into a new Binary of at most count bytes (fewer only at the end
  // of the file). Counts above 1 MiB are first clipped to the file's size so a
  // large request does not allocate memory the file cannot fill.
  Binary ReadAt(uint64_t position, uint32_t count) override;
  // One pwrite, repeated only for a short write or an interrupted call.
  // Every few MiB written, the disk is asked to start writing the file back
  // (without waiting for it), so that a later Flush finds little left to do
  // and the writing overlaps the work of the caller.
  void WriteAt(uint64_t position, const Binary& data) override;
  void Flush() override;
  void GetIdentity(uint64_t& device, uint64_t& inode) override;

  // ReadAt into a buffer the caller owns alone; returns the bytes read.
  uint32_t ReadInto(uint8_t* buffer, uint64_t position, uint32_t count);

 private:
  [[noreturn]] void Fail(const char* op, int err) const;
  // Allocates [from, from + length) on the disk (writing zeros where the file
  // system cannot allocate); 0 or the errno of the failure.
  int Allocate(uint64_t from, uint64_t length);
  void Require(uint32_t access) const;

  const int fd_;
  const uint32_t access_;
  const std::string path_;
  const uint64_t device_;
  const uint64_t inode_;
  // Bytes written since the disk was last asked to start writing them back.
  std::atomic<uint64_t> unhinted_{0};
};

}  // namespace Io::Fs
