#include "transport/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "transport/FrameStream.h"

namespace Win32::RpNp2 {

namespace {

// From this frame size on, a message is read into a buffer of its own.
constexpr uint32_t kDirectMessageSize = 64u << 10;

}  // namespace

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
  WriteFrame(fd_, EncodeFrameHead(message.GetSize(), display), message);
}

FrameContent Connection::Receive() { return DecodeFrame(ReceiveFrame()); }

FrameContent Connection::Receive(Mt::Blocker& firstByte, bool waitFirst) {
  const uint32_t size = ReadFrameLengthWaiting(fd_, firstByte, kMaxFrameSize, waitFirst);
  if (size < kDirectMessageSize) {
    Binary frame = Binary::ForOverwrite(size);
    ReadFrameBytes(fd_, frame.GetWritableData(), size);
    return DecodeFrame(frame);
  }
  // A large message is read into its own buffer, not copied out of the
  // frame's, when the frame holds nothing else; one read more for its head.
  uint8_t head[kPlainFrameHeadSize];
  ReadFrameBytes(fd_, head, sizeof head);
  uint32_t messageSize = 0;
  if (IsPlainFrameHead(head, size, messageSize)) {
    FrameContent content;
    content.message = Binary::ForOverwrite(messageSize);
    ReadFrameBytes(fd_, content.message.GetWritableData(), messageSize);
    return content;
  }
  Binary frame = Binary::ForOverwrite(size);
  std::memcpy(frame.GetWritableData(), head, sizeof head);
  ReadFrameBytes(fd_, frame.GetWritableData() + sizeof head, size - uint32_t(sizeof head));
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
