#include "io/Bz2Compressor.h"

#include <algorithm>

#include "durev/Error.h"

namespace Io::Bz2 {

namespace {
// Output room per call when input is pending: the input's length, capped. A
// bzip2 block is at most 900 000 bytes, so its output never needs more.
constexpr uint32_t kMaxRoom = 16u << 20;
}  // namespace

CompressorImpl::CompressorImpl(FacePtr<Io::Sink> next, uint32_t blockSize)
    : next_(std::move(next)), stream_(NewStream()) {
  const int rc = BZ2_bzCompressInit(&stream_, static_cast<int>(std::min<uint32_t>(blockSize, 1000)),
                                    0, 0);
  if (rc != BZ_OK) ThrowCall("bzcinit", rc);
}

CompressorImpl::~CompressorImpl() { BZ2_bzCompressEnd(&stream_); }

void CompressorImpl::Step(int action) {
  if (broken_) ThrowCall("bzcompress", BZ_SEQUENCE_ERROR);
  Binary out;
  for (;;) {
    if (action == BZ_RUN && stream_.avail_in == 0) break;
    uint32_t room;
    if (stream_.avail_in > 0) {
      room = std::min<uint32_t>(stream_.avail_in, kMaxRoom);
    } else {
      const uint64_t in = TotalIn(stream_), produced = TotalOut(stream_);
      room = in > produced ? static_cast<uint32_t>(std::min<uint64_t>(in - produced, 8192)) : 512;
    }
    if (uint64_t(out.GetSize()) + room > 0xFFFFFFFFu) {
      next_->Write(out);  // only a Write near 4 GiB gets here: a Binary cannot hold more
      out = Binary();
    }
    const uint32_t used = out.GetSize();
    out.SetSize(used + room);
    stream_.next_out = reinterpret_cast<char*>(out.GetWritableData() + used);
    stream_.avail_out = room;
    int rc;
    try {
      rc = BZ2_bzCompress(&stream_, action);
    } catch (...) {
      broken_ = true;  // an internal error of libbz2
      throw;
    }
    out.SetSize(used + room - stream_.avail_out);
    if (rc < 0) {
      broken_ = true;
      ThrowCall("bzcompress", rc);
    }
    if (action == BZ_FINISH && rc == BZ_STREAM_END) break;
  }
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  if (!out.IsEmpty()) next_->Write(out);
}

void CompressorImpl::Write(const Binary& data) {
  if (data.IsEmpty()) return;
  if (ended_) throw Error::Internal("bz2", ErrorCode::Internal, "bz-after-end");
  // libbz2 copies the input into its block buffer before the call returns, so
  // the piece need not be kept beyond this call.
  stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.GetData()));
  stream_.avail_in = data.GetSize();
  Step(BZ_RUN);
}

void CompressorImpl::Flush() {
  if (!ended_) {
    Step(BZ_FINISH);
    ended_ = true;
  }
  next_->Flush();
}

}  // namespace Io::Bz2
