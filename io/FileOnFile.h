// Io::Memory::FileOnFile: a window onto bytes [offset, offset + length) of
// another file, presented as bytes [0, length).
#pragma once
#include "durev/Impl.h"
#include "io/Stream.h"

namespace Io::Memory {

// Takes no lock of its own; the underlying file's guarantees apply. Pieces pass
// through whole unless a write must be clipped at the window's end.
class FileOnFile final : public Object::Impl<FileOnFile, Io::File> {
 public:
  FileOnFile(FacePtr<Io::File> file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  uint32_t GetAccess() override { return file_->GetAccess(); }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override;
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override;
  uint64_t GetSize() override { return length_; }
  // A window has a fixed size: raises "io-fof-sl".
  void SetSize(uint64_t size) override;
  Binary ReadAt(uint64_t position, uint32_t count) override;
  // Writes at or past the window's end are dropped; a piece that runs past it
  // is clipped.
  void WriteAt(uint64_t position, const Binary& data) override;
  void Flush() override { file_->Flush(); }

 private:
  FacePtr<Io::File> file_;
  const uint64_t offset_;
  const uint64_t length_;
};

}  // namespace Io::Memory
