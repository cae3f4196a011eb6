#include "io/Bz2Decompressor.h"

#include <algorithm>

#include "durev/Error.h"

namespace Io::Bz2 {

namespace {

[[noreturn]] void ThrowMalformed() { throw Error(ErrorCode::Malformed, BaseString()); }

bool HasSignature(const Binary& b) {
  if (b.GetSize() < 4) return false;
  const uint8_t* p = b.GetData();
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

// Smallest output room per call: a small input piece can still stand for a
// whole block of up to 900 000 bytes, which would otherwise come out a few
// bytes per Read.
constexpr uint32_t kMinRoom = 64u << 10;
constexpr uint32_t kMaxRoom = 16u << 20;

}  // namespace

DecompressorImpl::DecompressorImpl(FacePtr<Io::Source> next, bool allowPlain)
    : next_(std::move(next)), stream_(NewStream()) {
  while (pending_.GetSize() < 4) {
    Binary piece = ReadNonEmpty(*next_, "bz2");
    if (piece.IsEmpty()) break;
    if (pending_.IsEmpty()) {
      pending_ = std::move(piece);
    } else {
      pending_.Append(piece);
    }
  }
  compressed_ = HasSignature(pending_);
  if (!compressed_) {
    if (!allowPlain) ThrowMalformed();
    return;
  }
  const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (rc != BZ_OK) {
    compressed_ = false;  // nothing to end in the destructor
    ThrowCall("bzdinit", rc);
  }
  stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(pending_.GetData()));
  stream_.avail_in = pending_.GetSize();
}

DecompressorImpl::~DecompressorImpl() {
  if (compressed_) BZ2_bzDecompressEnd(&stream_);
}

bool DecompressorImpl::IsEnd() {
  if (compressed_) return ended_;
  return pending_.IsEmpty() && next_->IsEnd();
}

Binary DecompressorImpl::Read() {
  if (!compressed_) {
    if (!pending_.IsEmpty()) return std::exchange(pending_, Binary());
    return next_->Read();
  }
  if (ended_) return {};
  if (broken_) ThrowMalformed();
  // One buffer per call; the loop below returns as soon as anything came out,
  // so every pass starts with the buffer unused.
  const uint32_t room = static_cast<uint32_t>(
      std::clamp<uint64_t>(2 * uint64_t(pending_.GetSize()) + 2, kMinRoom, kMaxRoom));
  Binary result = Binary::ForOverwrite(room);  // cut to what libbz2 wrote
  for (;;) {
    const unsigned inBefore = stream_.avail_in;
    stream_.next_out = reinterpret_cast<char*>(result.GetWritableData());
    stream_.avail_out = room;
    int rc;
    try {
      rc = BZ2_bzDecompress(&stream_);
    } catch (...) {
      broken_ = true;  // an internal error of libbz2
      throw;
    }
    const uint32_t produced = room - stream_.avail_out;
    if (rc == BZ_STREAM_END) {
      ended_ = true;
      pending_.Clear();
      result.SetSize(produced);
      return result;
    }
    if (rc != BZ_OK) {
      broken_ = true;
      if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) ThrowMalformed();
      ThrowCall("bzdecompress", rc);
    }
    if (produced > 0) {
      result.SetSize(produced);
      return result;
    }
    if (stream_.avail_in > 0) {
      // Neither output nor progress: never spin on it.
      if (stream_.avail_in == inBefore) {
        broken_ = true;
        ThrowMalformed();
      }
      continue;
    }
    // Everything taken and nothing more to give: libbz2 needs the next piece.
    pending_ = ReadNonEmpty(*next_, "bz2");
    if (pending_.IsEmpty()) {
      broken_ = true;  // the input ended before the stream did
      ThrowMalformed();
    }
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(pending_.GetData()));
    stream_.avail_in = pending_.GetSize();
  }
}

}  // namespace Io::Bz2
