// Byte streams: everything that moves travels as Binary pieces through a
// pulled Io::Source or a pushed Io::Sink; random-access data is an Io::File.
#pragma once
#include <cstdint>

#include "durev/BaseFace.h"
#include "durev/Binary.h"

namespace Io {

struct Source : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Source";
  using Base = BaseFace;
  // True when the source will deliver no more data.
  virtual bool IsEnd() = 0;
  // The next piece, of any length. Empty at the end; a filtering source may also
  // return an empty piece before its end, so readers loop until IsEnd() (or
  // use ReadNonEmpty below, which bounds that loop).
  virtual Binary Read() = 0;
};

// The next non-empty piece of source, or an empty piece once the source reports
// its end. Empty pieces before the end are read past, but only
// kMaxEmptyPieces of them in a row: a source that keeps returning nothing
// without ending is stuck, and this raises an internal layer "source-stalled"
// with code 0xE7210004 and the caller's module tag instead of spinning.
inline constexpr uint32_t kMaxEmptyPieces = 1u << 16;
Binary ReadNonEmpty(Source& source, const char* moduleTag);

struct Sink : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Sink";
  using Base = BaseFace;
  // Takes one piece; the sink may keep or pass on the very same Binary, so the
  // writer must not change it afterwards.
  virtual void Write(const Binary& data) = 0;
  // Pushes through anything held back and asks the next stage to do the same.
  virtual void Flush() = 0;
};

struct FilteringSource : Source {
  static constexpr const char16_t IID[] = u"IID_Io::FilteringSource";
  using Base = Source;
  virtual FacePtr<Source> GetNext() = 0;
};

struct FilteringSink : Sink {
  static constexpr const char16_t IID[] = u"IID_Io::FilteringSink";
  using Base = Sink;
  virtual FacePtr<Sink> GetNext() = 0;
};

struct DataAccessor : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::DataAccessor";
  using Base = BaseFace;
};

inline constexpr uint32_t AccessRead = 1;
inline constexpr uint32_t AccessWrite = 2;
inline constexpr uint64_t EndOfFile = ~uint64_t(0);

struct FileSource;
struct FileSink;

struct File : DataAccessor {
  static constexpr const char16_t IID[] = u"IID_Io::File";
  using Base = DataAccessor;
  using Source = FileSource;
  using Sink = FileSink;

  virtual uint32_t GetAccess() = 0;
  // A source over [start, end); end = EndOfFile means the size at creation.
  // Raises "source-on-nonrfile" without AccessRead.
  virtual FacePtr<FileSource> CreateSource(uint64_t start = 0, uint64_t end = EndOfFile) = 0;
  // A sink writing from start. Raises "sink-on-nonwfile" without AccessWrite.
  virtual FacePtr<FileSink> CreateSink(uint64_t start = 0) = 0;
  virtual uint64_t GetSize() = 0;
  // Grows with zero bytes or truncates.
  virtual void SetSize(uint64_t size) = 0;
  // Up to count bytes from position; may be shorter; empty at or beyond the end.
  virtual Binary ReadAt(uint64_t position, uint32_t count) = 0;
  virtual void WriteAt(uint64_t position, const Binary& data) = 0;
  virtual void Flush() = 0;
};

// The stream classes over any Io::File ("IID_Io::File::Source" / "::Sink").
struct FileSource : Io::Source {
  static constexpr const char16_t IID[] = u"IID_Io::File::Source";
  using Base = Io::Source;
};
struct FileSink : Io::Sink {
  static constexpr const char16_t IID[] = u"IID_Io::File::Sink";
  using Base = Io::Sink;
};

namespace Memory {
struct FileFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Memory::FileFactory";
  using Base = BaseFace;
  // A window onto bytes [offset, offset + length) of file.
  virtual FacePtr<Io::File> CreateFileOnFile(const FacePtr<Io::File>& file, uint64_t offset,
                                             uint64_t length) = 0;
  // A read-only file over everything that source delivers.
  virtual FacePtr<Io::File> CreateFileOnSource(const FacePtr<Io::Source>& source) = 0;
};
}  // namespace Memory

}  // namespace Io
