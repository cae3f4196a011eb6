// Streams of the fuzz targets: a source that hands out given pieces and a
// sink that gathers what is written.
#pragma once
#include <algorithm>
#include <deque>

#include "durev/Impl.h"
#include "io/Stream.h"

namespace FuzzCheck {

class PieceSource final : public Object::Impl<PieceSource, Io::Source> {
 public:
  // The bytes in pieces of pieceSize (all at once for 0), with an empty piece
  // ahead of each when emptyPieces is set.
  PieceSource(const Binary& bytes, uint32_t pieceSize, bool emptyPieces = false) {
    const uint32_t step = pieceSize ? pieceSize : std::max<uint32_t>(bytes.GetSize(), 1);
    for (uint32_t at = 0; at < bytes.GetSize(); at += step) {
      if (emptyPieces) pieces_.push_back(Binary());
      pieces_.push_back(bytes.Sub(at, std::min(step, bytes.GetSize() - at)));
    }
  }
  bool IsEnd() override { return pieces_.empty(); }
  Binary Read() override {
    if (pieces_.empty()) return {};
    Binary piece = pieces_.front();
    pieces_.pop_front();
    return piece;
  }

 private:
  std::deque<Binary> pieces_;
};

class GatherSink final : public Object::Impl<GatherSink, Io::Sink> {
 public:
  void Write(const Binary& data) override { all.Append(data); }
  void Flush() override {}
  Binary all;
};

}  // namespace FuzzCheck
