#include "transport/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/FrameStream.h"

namespace Win32::RpNp2 {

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

FrameContent Connection::Receive(Mt::Blocker& firstByte) {
  return DecodeFrame(ReadFrameWaiting(fd_, firstByte));
}

void Connection::SendFrame(const Binary& frame) { WriteFrame(fd_, frame); }

Binary Connection::ReceiveFrame() { return ReadFrame(fd_); }

bool Connection::PeerGone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::Close() noexcept { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace Win32::RpNp2
