// The source and the sink that run over any Io::File. They hold the file alive
// and keep their own 64-bit position; they take no lock, so one stream object
// is used by one thread at a time.
//
// Header-only on purpose: both the module (memory files) and the framework
// library (disk files) hand these out, and each binary must build its stream
// objects itself so that they hold a lock on that binary.
#pragma once
#include <algorithm>
#include <cstdint>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "io/Stream.h"

namespace Io {

// Largest piece a stream asks of its file in one call when the file itself
// sets no smaller limit.
inline constexpr uint32_t kUnlimitedPiece = 0xFFFFFFFFu;

// The common part of file streams: the file and the current position.
class __attribute__((visibility("hidden"))) FileStreamBase {
 public:
  FileStreamBase(FacePtr<Io::File> file, uint64_t position)
      : file_(std::move(file)), position_(position) {}
  uint64_t GetPosition() const noexcept { return position_; }

 protected:
  FacePtr<Io::File> file_;
  uint64_t position_;
};

// How a file source gets its pieces: by default the file's ReadAt. A file can
// supply its own reader (a disk file recycles the buffer of a piece the caller
// has let go of).
struct ReadAtReader {
  Binary operator()(Io::File& file, uint64_t position, uint32_t count) {
    return file.ReadAt(position, count);
  }
};

// Delivers [start, end) of the file. End is fixed at creation. Each Read asks
// for everything left, at most maxPiece bytes; a file may return less.
template <class Reader = ReadAtReader>
class __attribute__((visibility("hidden"))) BasicFileSource final
    : public Object::Impl<BasicFileSource<Reader>, Io::FileSource>,
      public FileStreamBase {
 public:
  BasicFileSource(FacePtr<Io::File> file, uint64_t start, uint64_t end, uint32_t maxPiece,
                  Reader reader = Reader())
      : FileStreamBase(std::move(file), start),
        end_(end),
        maxPiece_(maxPiece),
        reader_(std::move(reader)) {}

  bool IsEnd() override { return position_ >= end_; }

  Binary Read() override {
    if (position_ >= end_) return {};
    // Saturate rather than truncate: a window of exactly 4 GiB must not ask for 0 bytes.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(end_ - position_, maxPiece_));
    Binary piece = reader_(*file_, position_, count);
    if (piece.IsEmpty()) {
      // The file ended early (it shrank since the source was made): report the end
      // now so that a reader looping on IsEnd() stops.
      end_ = position_;
      return piece;
    }
    position_ += piece.GetSize();
    return piece;
  }

  uint64_t GetEnd() const noexcept { return end_; }

 private:
  uint64_t end_;
  const uint32_t maxPiece_;
  Reader reader_;
};

using FileSourceImpl = BasicFileSource<>;

// Writes each piece at the current position and advances past it.
class __attribute__((visibility("hidden"))) FileSinkImpl final
    : public Object::Impl<FileSinkImpl, Io::FileSink>,
      public FileStreamBase {
 public:
  FileSinkImpl(FacePtr<Io::File> file, uint64_t start) : FileStreamBase(std::move(file), start) {}

  void Write(const Binary& data) override {
    file_->WriteAt(position_, data);
    position_ += data.GetSize();
  }
  void Flush() override { file_->Flush(); }

  FacePtr<Io::File> GetFile() const { return file_; }
};

// CreateSource for a file implementation: checks the access and resolves an
// end of EndOfFile to the size now.
template <class Reader = ReadAtReader>
FacePtr<Io::FileSource> MakeFileSource(FacePtr<Io::File> file, uint64_t start, uint64_t end,
                                       uint32_t maxPiece = kUnlimitedPiece,
                                       Reader reader = Reader()) {
  if ((file->GetAccess() & AccessRead) == 0) {
    throw Error::Internal("memory", ErrorCode::Internal, "source-on-nonrfile");
  }
  if (end == EndOfFile) end = file->GetSize();
  return MakeObject<BasicFileSource<Reader>>(std::move(file), start, end, maxPiece,
                                             std::move(reader));
}

// CreateSink for a file implementation: checks the access.
inline FacePtr<Io::FileSink> MakeFileSink(FacePtr<Io::File> file, uint64_t start) {
  if ((file->GetAccess() & AccessWrite) == 0) {
    throw Error::Internal("memory", ErrorCode::Internal, "sink-on-nonwfile");
  }
  return MakeObject<FileSinkImpl>(std::move(file), start);
}

}  // namespace Io
