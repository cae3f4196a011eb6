// Frames on a connection: each frame is a u32 little-endian length followed
// by that many bytes (docs/PLATFORM-NOTES.md, "Remote objects and the
// transport"). A frame of length 0 is the empty archive.
//
// The calls work on a blocking stream descriptor and carry whole frames,
// however the kernel cuts the bytes. ReadFrame reads any descriptor (a socket
// or a pipe end); the writes and ReadFrameLength need a socket, so that a
// peer that is gone shows as "br-conn" rather than as SIGPIPE. They are not
// safe to call from two threads on one descriptor at once: the channel
// serializes its reads and its writes.
//
// A call's round trip is a write and a read on each side, so both directions
// keep their system calls few: a write hands the length and the frame to the
// kernel together (the peer never wakes for a length alone), and
// ReadFrameLength waits only when no byte of the frame is there yet.
//
// Errors (tag "rpnp2", code 0xE7210001):
//   "br-conn"   the peer closed or reset the connection before a whole frame
//               was read or written
//   "rd(%d)"    a read failed otherwise (errno)
//   "wr(%d)"    a write failed otherwise (errno)
//   "send-toobig(%u)"  a frame longer than the limit was given to a write
// A length above the limit is refused by ReadFrame and ReadFrameLength with
// ErrorCode::Malformed before anything is allocated for it; the connection
// cannot be read further.
#pragma once
#include <cstdint>
#include <span>

#include "durev/Binary.h"

namespace Mt {
struct Blocker;
}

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

// A frame read in steps, from a socket. ReadFrameLength reads the length and
// refuses one above maxSize like ReadFrame; it waits for the frame's first
// byte only on firstByte (a blocker signalled while fd is readable, such as
// Mt::Win32::EventFactory::Wrap(fd, POLLIN, false)), so the wait is as
// interruptible as that blocker's, and not at all when a byte is there. When
// the wait raises, nothing has been read and the next call begins the same
// frame. The caller then reads exactly that many bytes with ReadFrameBytes,
// in as many pieces as it likes, without a further chance to give up.
uint32_t ReadFrameLength(int fd, Mt::Blocker& firstByte, uint32_t maxSize = kMaxFrameSize);
void ReadFrameBytes(int fd, uint8_t* p, uint32_t n);

// Writes head and body as one frame (their lengths summed), without joining
// them first.
void WriteFrameParts(int fd, const Binary& head, const Binary& body,
                     uint32_t maxSize = kMaxFrameSize);
// The same with a body in pieces that follow one another.
void WriteFrameParts(int fd, const Binary& head, std::span<const Binary> body,
                     uint32_t maxSize = kMaxFrameSize);

}  // namespace Win32::RpNp2
