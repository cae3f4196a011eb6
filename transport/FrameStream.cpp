#include "transport/FrameStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "durev/Bytes.h"
#include "durev/Error.h"
#include "transport/Errors.h"

namespace Win32::RpNp2 {

namespace {

bool PeerGone(int error) { return error == EPIPE || error == ECONNRESET; }

// Fills [p, p + n); false when the stream ended first.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got > 0) {
      p += got;
      n -= size_t(got);
    } else if (got == 0) {
      return false;
    } else if (errno != EINTR) {
      if (PeerGone(errno)) return false;
      RaiseRpNp2("rd(%d)", errno);
    }
  }
  return true;
}

void WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // A socket whose peer is gone must not raise SIGPIPE in the writer.
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put >= 0) {
      p += put;
      n -= size_t(put);
    } else if (errno != EINTR) {
      if (PeerGone(errno)) RaiseRpNp2("br-conn");
      RaiseRpNp2("wr(%d)", errno);
    }
  }
}

}  // namespace

void WriteFrame(int fd, const Binary& frame, uint32_t maxSize) {
  const uint32_t size = frame.GetSize();
  if (size > maxSize) RaiseRpNp2("send-toobig(%u)", size);
  uint8_t length[kFrameLengthSize];
  Bytes::StoreLe32(length, size);
  WriteFull(fd, length, sizeof length);
  WriteFull(fd, frame.GetData(), size);
}

Binary ReadFrame(int fd, uint32_t maxSize) {
  uint8_t length[kFrameLengthSize];
  if (!ReadFull(fd, length, sizeof length)) RaiseRpNp2("br-conn");
  const uint32_t size = Bytes::LoadLe32(length);
  if (size > maxSize) throw Error(ErrorCode::Malformed, BaseString());
  Binary frame(size);
  if (size && !ReadFull(fd, frame.GetWritableData(), size)) RaiseRpNp2("br-conn");
  return frame;
}

}  // namespace Win32::RpNp2
