// Io::Memory::FileImpl: a read-write file whose content is one Binary.
#pragma once
#include <mutex>

#include "durev/Impl.h"
#include "io/Stream.h"

namespace Io::Memory {

// Every operation holds the file's lock for its whole run, so ReadAt, WriteAt,
// GetSize and SetSize are atomic with respect to one another.
//
// Zero-copy rules: a ReadAt from 0 that covers the whole content returns the
// content itself, and a WriteAt at 0 of a piece at least as long as the content
// makes that piece the content. Later writes unshare it first (Binary is
// copy-on-write), so a piece handed in or out never changes underneath its holder.
//
// A write that ends before the current end keeps the tail, as a disk file does.
// Content is limited to 0xFFFFFFFF bytes (a Binary's length).
class FileImpl final : public Object::Impl<FileImpl, Io::File> {
 public:
  uint32_t GetAccess() override { return AccessRead | AccessWrite; }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override;
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override;
  uint64_t GetSize() override;
  void SetSize(uint64_t size) override;
  Binary ReadAt(uint64_t position, uint32_t count) override;
  void WriteAt(uint64_t position, const Binary& data) override;
  void Flush() override {}

 private:
  std::mutex lock_;
  Binary content_;
};

}  // namespace Io::Memory
