#include "transport/FrameStream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "durev/Bytes.h"
#include "durev/Error.h"
#include "durev/Mt.h"
#include "transport/Errors.h"

namespace Win32::RpNp2 {

namespace {

bool PeerGone(int error) { return error == EPIPE || error == ECONNRESET; }

// The most pieces of a body that one write names (a message's pieces are its
// large binaries and the bytes around them: a few).
constexpr size_t kMaxBodyPieces = 16;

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

// Sends everything the vector names, resuming after short writes.
void SendAll(int fd, iovec* iov, size_t count) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  while (msg.msg_iovlen > 0) {
    // A socket whose peer is gone must not raise SIGPIPE in the writer.
    const ssize_t put = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (PeerGone(errno)) RaiseRpNp2("br-conn");
      RaiseRpNp2("wr(%d)", errno);
    }
    size_t done = size_t(put);
    while (msg.msg_iovlen > 0 && done >= msg.msg_iov->iov_len) {
      done -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<uint8_t*>(msg.msg_iov->iov_base) + done;
      msg.msg_iov->iov_len -= done;
    }
  }
}

// The length of a frame whose first `have` bytes of length are in `length`.
uint32_t LengthRest(int fd, uint8_t (&length)[kFrameLengthSize], size_t have, uint32_t maxSize) {
  if (!ReadFull(fd, length + have, sizeof length - have)) RaiseRpNp2("br-conn");
  const uint32_t size = Bytes::LoadLe32(length);
  if (size > maxSize) throw Error(ErrorCode::Malformed, BaseString());
  return size;
}

}  // namespace

void WriteFrame(int fd, const Binary& frame, uint32_t maxSize) {
  WriteFrameParts(fd, frame, Binary(), maxSize);
}

void WriteFrameParts(int fd, const Binary& head, const Binary& body, uint32_t maxSize) {
  WriteFrameParts(fd, head, std::span<const Binary>(&body, 1), maxSize);
}

void WriteFrameParts(int fd, const Binary& head, std::span<const Binary> body, uint32_t maxSize) {
  uint64_t total = head.GetSize();
  for (const Binary& piece : body) total += piece.GetSize();
  if (total > maxSize) RaiseRpNp2("send-toobig(%llu)", static_cast<unsigned long long>(total));
  // A body of more pieces than one vector takes goes out joined.
  if (body.size() > kMaxBodyPieces) {
    const Binary joined = Binary::Join(body);
    WriteFrameParts(fd, head, std::span<const Binary>(&joined, 1), maxSize);
    return;
  }
  uint8_t length[kFrameLengthSize];
  Bytes::StoreLe32(length, uint32_t(total));
  // sendmsg only reads what the vector names.
  iovec iov[2 + kMaxBodyPieces];
  iov[0] = {length, sizeof length};
  size_t count = 1;
  auto add = [&](const Binary& part) {
    if (!part.IsEmpty()) iov[count++] = {const_cast<uint8_t*>(part.GetData()), part.GetSize()};
  };
  add(head);
  for (const Binary& piece : body) add(piece);
  SendAll(fd, iov, count);
}

Binary ReadFrame(int fd, uint32_t maxSize) {
  uint8_t length[kFrameLengthSize];
  const uint32_t size = LengthRest(fd, length, 0, maxSize);
  // Every byte is overwritten by the read, or the frame is dropped.
  Binary frame = Binary::ForOverwrite(size);
  if (size) ReadFrameBytes(fd, frame.GetWritableData(), size);
  return frame;
}

uint32_t ReadFrameLength(int fd, Mt::Blocker& firstByte, uint32_t maxSize) {
  uint8_t length[kFrameLengthSize];
  for (;;) {
    const ssize_t got = ::recv(fd, length, sizeof length, MSG_DONTWAIT);
    if (got > 0) return LengthRest(fd, length, size_t(got), maxSize);
    if (got == 0) RaiseRpNp2("br-conn");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      firstByte.Wait();
    } else if (errno != EINTR) {
      if (PeerGone(errno)) RaiseRpNp2("br-conn");
      RaiseRpNp2("rd(%d)", errno);
    }
  }
}

void ReadFrameBytes(int fd, uint8_t* p, uint32_t n) {
  if (!ReadFull(fd, p, n)) RaiseRpNp2("br-conn");
}

}  // namespace Win32::RpNp2
