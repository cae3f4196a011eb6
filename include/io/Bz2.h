// bzip2 filters: a compressing sink and a decompressing source that can also
// pass data through unchanged when it does not start with the bzip2 signature.
#pragma once
#include <cstdint>

#include "io/Stream.h"

namespace Io::Bz2 {

// Compresses everything written into one bzip2 stream, completed by Flush().
// Each Write passes what it produced to the next sink as one piece (or nothing).
// A Write of data after the Flush raises "bz-after-end" (tag "bz2").
struct Compressor : FilteringSink {
  static constexpr const char16_t IID[] = u"IID_Io::Bz2::Compressor";
  using Base = FilteringSink;
  struct Creator;
};

// Delivers the content of the first bzip2 stream of its next source (nothing
// after that stream), or in plain mode the next source's data unchanged.
// Corrupt or truncated compressed input raises code 0xE7210004 with no text.
struct Decompressor : FilteringSource {
  static constexpr const char16_t IID[] = u"IID_Io::Bz2::Decompressor";
  using Base = FilteringSource;
  struct Creator;
  // Whether the input began with "BZh" and a digit 1 to 9.
  virtual bool IsCompressed() = 0;
};

struct Compressor::Creator : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Bz2::Compressor::Creator";
  using Base = BaseFace;
  // blockSize: libbz2's block size in units of 100 000 bytes, 1 to 9.
  virtual FacePtr<Compressor> Create(const FacePtr<Sink>& next, uint32_t blockSize) = 0;
};

struct Decompressor::Creator : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Bz2::Decompressor::Creator";
  using Base = BaseFace;
  // Reads the first bytes of next to find the signature. Without it, allowPlain
  // selects plain mode; otherwise creation fails with code 0xE7210004.
  virtual FacePtr<Decompressor> Create(const FacePtr<Source>& next, bool allowPlain) = 0;
};

}  // namespace Io::Bz2
