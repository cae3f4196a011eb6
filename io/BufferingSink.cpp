#include "io/BufferingSink.h"

#include <algorithm>

namespace Io::Memory {

void BufferingSinkImpl::SetChunkSizes(uint32_t minimum, uint32_t maximum) {
  minimum_ = std::max<uint32_t>(minimum, 1);
  maximum_ = std::max(maximum, minimum_);
}

Binary BufferingSinkImpl::Emit(const Binary& b) {
  const uint32_t length = b.GetSize();
  if (minimum_ <= length && length <= maximum_) {
    next_->Write(b);
    return {};
  }
  uint32_t offset = 0;
  while (length - offset >= minimum_) {
    const uint32_t n = std::min(maximum_, length - offset);
    next_->Write(b.Sub(offset, n));
    offset += n;
  }
  if (offset == 0) return b;
  return b.Sub(offset, length - offset);
}

void BufferingSinkImpl::Write(const Binary& data) {
  if (pending_.IsEmpty()) {
    pending_ = Emit(data);
    return;
  }
  if (pending_.GetSize() >= minimum_) {
    // A later SetChunkSizes made the pending data long enough to go.
    Binary rest = Emit(pending_);
    if (rest.IsEmpty()) {
      rest = data;
    } else {
      rest.Append(data);
    }
    pending_ = Emit(rest);
    return;
  }
  // The usual case: join the new piece to the pending data. Appending in place
  // keeps gathering linear; the old pending data is the prefix of the joined
  // buffer, so a failure can restore it.
  const uint32_t before = pending_.GetSize();
  Binary joined = std::move(pending_);
  joined.Append(data);
  try {
    pending_ = Emit(joined);
  } catch (...) {
    joined.SetSize(before);
    pending_ = std::move(joined);
    throw;
  }
}

void BufferingSinkImpl::Flush() {
  Binary rest = Emit(pending_);
  if (!rest.IsEmpty()) next_->Write(rest);
  pending_.Clear();
  next_->Flush();
}

}  // namespace Io::Memory
