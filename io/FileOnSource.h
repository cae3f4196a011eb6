// Io::Memory::FileOnSource: a read-only file over everything a source delivers.
#pragma once
#include <deque>
#include <mutex>

#include "durev/Impl.h"
#include "io/Stream.h"

namespace Io::Memory {

// The file reads its source lazily, only as far as an operation needs, and keeps
// every piece it has read (never an empty one). Once the source reports its end
// the file lets go of it. A read never spans two stored pieces, and a read that
// starts at a piece boundary and covers the piece returns the piece itself.
// Every operation holds the file's lock, also while it reads the source.
class FileOnSource final : public Object::Impl<FileOnSource, Io::File> {
 public:
  explicit FileOnSource(FacePtr<Io::Source> source) : source_(std::move(source)) {}

  uint32_t GetAccess() override { return AccessRead; }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override;
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override;
  // Reads the whole source.
  uint64_t GetSize() override;
  Binary ReadAt(uint64_t position, uint32_t count) override;
  // Read-only: these raise code 0xE7210006.
  void SetSize(uint64_t size) override;
  void WriteAt(uint64_t position, const Binary& data) override;
  void Flush() override;

 private:
  // Appends the source's next non-empty piece; false once the source is done.
  bool FillOne();

  std::mutex lock_;
  FacePtr<Io::Source> source_;
  std::deque<Binary> pieces_;
};

}  // namespace Io::Memory
