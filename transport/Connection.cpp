#include "transport/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "transport/FrameStream.h"

namespace Win32::RpNp2 {

namespace {

// Frames up to this size are read whole with one call and decoded, copying
// the message out of the frame. Larger ones are read as a head first, so the
// message can be read straight into a buffer of its own: a copy, an
// allocation and the wipe of a large frame are saved, at the cost of a read.
constexpr uint32_t kWholeFrameRead = 64u << 10;
// Room for the fields before the message (a display takes a few dozen bytes).
constexpr uint32_t kFrameHeadRead = 256;

}  // namespace

Connection::Connection(int fd) noexcept : fd_(fd) {
  // Best effort: a socket whose buffer stays smaller only costs more waits.
  const int size = kSendBuffer;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Transact> Connection::BeginCall(uint32_t callId) const {
  return std::make_unique<Transact>(name_, callId);
}

std::unique_ptr<CallWatch> Connection::WatchCall(uint32_t callId) const {
  return std::make_unique<CallWatch>(name_, callId);
}

void Connection::Send(const Binary& message, const std::optional<BaseString>& display) {
  Send(std::span<const Binary>(&message, 1), display);
}

void Connection::Send(std::span<const Binary> pieces, const std::optional<BaseString>& display) {
  uint64_t size = 0;
  for (const Binary& piece : pieces) size += piece.GetSize();
  // The write refuses a message too long for a frame, whatever its head says.
  const uint32_t messageSize = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
  WriteFrameParts(fd_, EncodeFrameHead(messageSize, display), pieces);
}

FrameContent Connection::Receive() { return DecodeFrame(ReceiveFrame()); }

FrameContent Connection::Receive(Mt::Blocker& firstByte) {
  const uint32_t size = ReadFrameLength(fd_, firstByte);
  // Every byte of these buffers is overwritten by a read before use.
  if (size <= kWholeFrameRead) {
    Binary frame = Binary::ForOverwrite(size);
    if (size) ReadFrameBytes(fd_, frame.GetWritableData(), size);
    return DecodeFrame(frame);
  }
  Binary head = Binary::ForOverwrite(kFrameHeadRead);
  ReadFrameBytes(fd_, head.GetWritableData(), kFrameHeadRead);
  if (const auto at = FindMessageAtEnd(head, size)) {
    Binary message = Binary::ForOverwrite(size - at->messageOffset);
    const uint32_t inHead = kFrameHeadRead - at->messageOffset;
    std::memcpy(message.GetWritableData(), head.GetData() + at->messageOffset, inHead);
    ReadFrameBytes(fd_, message.GetWritableData() + inHead, message.GetSize() - inHead);
    // Decoded only now, so that a refused field leaves the stream at a frame's end.
    FrameContent content = DecodeFrame(Binary(head.GetData(), at->fieldsEnd));
    content.message = std::move(message);
    return content;
  }
  Binary frame = Binary::ForOverwrite(size);
  std::memcpy(frame.GetWritableData(), head.GetData(), kFrameHeadRead);
  ReadFrameBytes(fd_, frame.GetWritableData() + kFrameHeadRead, size - kFrameHeadRead);
  return DecodeFrame(frame);
}

void Connection::SendFrame(const Binary& frame) { WriteFrame(fd_, frame); }

Binary Connection::ReceiveFrame() { return ReadFrame(fd_); }

bool Connection::PeerGone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::Close() noexcept { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace Win32::RpNp2
