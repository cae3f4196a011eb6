// Io::Memory::BufferingSourceImpl: re-cuts the pieces of its next source to
// [minimum, maximum] and can retain what it delivered to deliver it again.
#pragma once
#include <list>

#include "durev/Impl.h"
#include "io/Buffering.h"

namespace Io::Memory {

// The buffer is a list of pieces with a cursor: pieces before the cursor are
// retained data already delivered, pieces from the cursor on were read ahead
// (or rewound) and are delivered next. No lock: one thread at a time.
class BufferingSourceImpl final : public Object::Impl<BufferingSourceImpl, Io::BufferingSource> {
 public:
  explicit BufferingSourceImpl(FacePtr<Io::Source> next) : next_(std::move(next)) {}

  bool IsEnd() override;
  Binary Read() override;
  FacePtr<Io::Source> GetNext() override { return next_; }
  void SetChunkSizes(uint32_t minimum, uint32_t maximum) override;
  void Mark() override;
  void Unmark() override;
  void Rewind() override;

 private:
  FacePtr<Io::Source> next_;
  uint32_t minimum_ = 1;
  uint32_t maximum_ = 0xFFFFFFFFu;
  bool retain_ = false;
  std::list<Binary> buffer_;
  std::list<Binary>::iterator cursor_ = buffer_.end();
};

}  // namespace Io::Memory
