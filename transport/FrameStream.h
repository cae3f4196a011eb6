// Frames on a connection: each frame is a u32 little-endian length followed
// by that many bytes (docs/PLATFORM-NOTES.md, "Remote objects and the
// transport"). A frame of length 0 is the empty archive.
//
// Both calls work on a blocking stream descriptor and carry whole frames,
// however the kernel cuts the bytes. ReadFrame reads any descriptor (a socket
// or a pipe end); WriteFrame needs a socket, so that a peer that is gone shows
// as "br-conn" rather than as SIGPIPE. They are not safe to call from two threads on one descriptor at once:
// the channel serializes its reads and its writes.
//
// Errors (tag "rpnp2", code 0xE7210001):
//   "br-conn"   the peer closed or reset the connection before a whole frame
//               was read or written
//   "rd(%d)"    a read failed otherwise (errno)
//   "wr(%d)"    a write failed otherwise (errno)
//   "send-toobig(%u)"  a frame longer than the limit was given to WriteFrame
// A length above the limit is refused by ReadFrame with ErrorCode::Malformed
// before anything is allocated for it; the connection cannot be read further.
#pragma once
#include <cstdint>

#include "durev/Binary.h"

namespace Win32::RpNp2 {

// The longest frame either side accepts: 64 MiB, far above any call's
// arguments (file content travels in pieces of at most 1 MiB) and low enough
// that a corrupt or hostile length cannot make a reader allocate gigabytes.
inline constexpr uint32_t kMaxFrameSize = 64u << 20;
inline constexpr uint32_t kFrameLengthSize = 4;

// Writes the length and the frame; returns when all bytes are written.
void WriteFrame(int fd, const Binary& frame, uint32_t maxSize = kMaxFrameSize);

// Reads one whole frame; blocks until it has arrived.
Binary ReadFrame(int fd, uint32_t maxSize = kMaxFrameSize);

}  // namespace Win32::RpNp2
