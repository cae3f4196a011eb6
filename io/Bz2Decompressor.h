// Io::Bz2::DecompressorImpl: a source that decompresses the first bzip2 stream
// of its next source, or passes plain data through.
#pragma once
#include "durev/Impl.h"
#include "io/Bz2.h"
#include "io/Bz2Stream.h"

namespace Io::Bz2 {

class DecompressorImpl final : public Object::Impl<DecompressorImpl, Decompressor> {
 public:
  // Reads ahead until it has 4 bytes or the next source ends, to look for the
  // signature. Raises code 0xE7210004 without it unless allowPlain.
  DecompressorImpl(FacePtr<Io::Source> next, bool allowPlain);
  ~DecompressorImpl() override;

  bool IsEnd() override;
  // Compressed mode: at least one byte unless the stream ended; raises code
  // 0xE7210004 for corrupt data and for input that ends before the stream does.
  Binary Read() override;
  FacePtr<Io::Source> GetNext() override { return next_; }
  bool IsCompressed() override { return compressed_; }

 private:
  FacePtr<Io::Source> next_;
  bool compressed_ = false;
  bool ended_ = false;
  bool broken_ = false;
  Binary pending_;  // the piece libbz2 is consuming (plain mode: read ahead)
  bz_stream stream_;
};

}  // namespace Io::Bz2
