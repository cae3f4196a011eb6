/*
 * Re-cuts pieces from the next source into results of minimum to maximum bytes, reading ahead into
 * a list of pieces and moving a cursor through it. After Mark, each delivered result is kept
 * before the cursor, so Rewind can move the cursor back to replay everything since the mark, and
 * Unmark drops it. The order Mark, Read, Rewind, Read delivers the same bytes twice.
 */
#include "io/BufferingSource.h"

#include <algorithm>

namespace Io::Memory {

void BufferingSourceImpl::SetChunkSizes(uint32_t minimum, uint32_t maximum) {
  minimum_ = std::max<uint32_t>(minimum, 1);
  maximum_ = std::max(maximum, minimum_);
}

bool BufferingSourceImpl::IsEnd() { return cursor_ == buffer_.end() && next_->IsEnd(); }

Binary BufferingSourceImpl::Read() {
  Binary result;
  while (result.GetSize() < minimum_) {
    if (cursor_ == buffer_.end()) {
      Binary piece = ReadNonEmpty(*next_, "memory");
      if (piece.IsEmpty()) break;  // end of data
      cursor_ = buffer_.insert(buffer_.end(), std::move(piece));
    }
    const uint32_t room = maximum_ - result.GetSize();
    Binary piece = std::move(*cursor_);
    cursor_ = buffer_.erase(cursor_);
    if (piece.GetSize() <= room) {
      if (result.IsEmpty()) {
        result = std::move(piece);  // shared, not copied
      } else {
        result.Append(piece);
      }
    } else {
      // The piece overshoots the maximum: take room bytes and put the tail back at the cursor, to
      // be delivered first next time. For example, with maximum 10, a result of 6 and a piece of
      // 7, room is 4 and a tail of 3 is reinserted.
      result.Append(piece.GetData(), room);
      cursor_ = buffer_.insert(cursor_, piece.Sub(room, piece.GetSize() - room));
    }
  }
  if (retain_ && !result.IsEmpty()) buffer_.insert(cursor_, result);
  return result;
}

void BufferingSourceImpl::Mark() {
  Unmark();
  retain_ = true;
}

void BufferingSourceImpl::Unmark() {
  buffer_.erase(buffer_.begin(), cursor_);
  retain_ = false;
}

void BufferingSourceImpl::Rewind() { cursor_ = buffer_.begin(); }

}  // namespace Io::Memory
