#include "durev/Error.h"
#include "io/Stream.h"

namespace Io {

Binary ReadNonEmpty(Source& source, const char* moduleTag) {
  for (uint32_t empty = 0;; ++empty) {
    Binary piece = source.Read();
    if (!piece.IsEmpty() || source.IsEnd()) return piece;
    // A filter may take a piece of its input and give nothing back yet (a
    // cipher waiting for a whole block), so one empty piece is not the end.
    if (empty + 1 >= kMaxEmptyPieces) {
      throw Error::Internal(moduleTag, ErrorCode::Malformed, "source-stalled");
    }
  }
}

}  // namespace Io
