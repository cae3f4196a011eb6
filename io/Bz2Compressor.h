// Io::Bz2::CompressorImpl: a sink that compresses into one bzip2 stream.
#pragma once
#include "durev/Impl.h"
#include "io/Bz2.h"
#include "io/Bz2Stream.h"

namespace Io::Bz2 {

class CompressorImpl final : public Object::Impl<CompressorImpl, Compressor> {
 public:
  // Raises "bzcinit(<rc>)" when libbz2 refuses the block size (outside 1 to 9).
  CompressorImpl(FacePtr<Io::Sink> next, uint32_t blockSize);
  ~CompressorImpl() override;

  void Write(const Binary& data) override;
  // Completes the stream and flushes the next sink; a second Flush only flushes
  // the next sink.
  void Flush() override;
  FacePtr<Io::Sink> GetNext() override { return next_; }

 private:
  // Runs BZ2_bzCompress with the action until the input is taken (BZ_RUN) or
  // the stream is complete (BZ_FINISH); passes the output on as one piece.
  void Step(int action);

  FacePtr<Io::Sink> next_;
  bz_stream stream_;
  bool ended_ = false;
  bool broken_ = false;  // a libbz2 call failed: the state is not to be trusted
};

}  // namespace Io::Bz2
