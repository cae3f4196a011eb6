// Buffering filters: re-cut a stream of pieces so that every piece passed on
// lies between a minimum and a maximum size. The source can also retain what
// it delivered and deliver it again.
#pragma once
#include <cstdint>

#include "io/Stream.h"

namespace Io {

struct BufferingSink : FilteringSink {
  static constexpr const char16_t IID[] = u"IID_Io::BufferingSink";
  using Base = FilteringSink;
  struct Creator;
  // Stores minimum' = max(minimum, 1) and maximum' = max(maximum, minimum').
  // Initially 1 and 0xFFFFFFFF: every non-empty piece passes as it comes.
  // Every piece passed on lies within the sizes except the last one of a Flush;
  // a piece that already fits passes on uncopied. Data still pending when the
  // sink is released without a Flush is lost.
  virtual void SetChunkSizes(uint32_t minimum, uint32_t maximum) = 0;
};

struct BufferingSource : FilteringSource {
  static constexpr const char16_t IID[] = u"IID_Io::BufferingSource";
  using Base = FilteringSource;
  struct Creator;
  // As for the sink. A Read returns at least the minimum unless the next
  // source ended, at most the maximum, and is empty only at the end.
  virtual void SetChunkSizes(uint32_t minimum, uint32_t maximum) = 0;
  // Drops retained data and starts retaining what Read delivers from now on.
  virtual void Mark() = 0;
  // Drops retained data and stops retaining.
  virtual void Unmark() = 0;
  // Delivers the retained data again, from its first piece.
  virtual void Rewind() = 0;
};

struct BufferingSink::Creator : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::BufferingSink::Creator";
  using Base = BaseFace;
  virtual FacePtr<BufferingSink> Create(const FacePtr<Sink>& next) = 0;
};

struct BufferingSource::Creator : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::BufferingSource::Creator";
  using Base = BaseFace;
  virtual FacePtr<BufferingSource> Create(const FacePtr<Source>& next) = 0;
};

}  // namespace Io
