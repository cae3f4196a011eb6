// Io::Memory::BufferingSinkImpl: re-cuts written pieces to [minimum, maximum].
#pragma once
#include "durev/Impl.h"
#include "io/Buffering.h"

namespace Io::Memory {

// Pending data is always shorter than the minimum after an operation ends. When
// the next sink fails during Write, pending keeps its value from before the call;
// pieces already passed on are not taken back. No lock: one thread at a time.
class BufferingSinkImpl final : public Object::Impl<BufferingSinkImpl, Io::BufferingSink> {
 public:
  explicit BufferingSinkImpl(FacePtr<Io::Sink> next) : next_(std::move(next)) {}

  void Write(const Binary& data) override;
  void Flush() override;
  FacePtr<Io::Sink> GetNext() override { return next_; }
  void SetChunkSizes(uint32_t minimum, uint32_t maximum) override;

 private:
  // Passes on as much of b as can go in pieces of the allowed sizes; returns
  // the rest (b itself when nothing went).
  Binary Emit(const Binary& b);

  FacePtr<Io::Sink> next_;
  uint32_t minimum_ = 1;
  uint32_t maximum_ = 0xFFFFFFFFu;
  Binary pending_;
};

}  // namespace Io::Memory
