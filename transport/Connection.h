// One connected socket of the transport, at either end: whole messages go out
// and come in as frames (transport/Frame.h) on the length-prefixed stream of
// transport/FrameStream.h.
//
// The connection owns its descriptor. Liveness comes from the socket itself:
// once the peer has closed it or its process has ended, the next Receive (or a
// Receive that is waiting) fails with "br-conn", and so does a Send.
//
// One Send and one Receive may run at the same time on two threads; two Sends
// (or two Receives) at once are the caller's to prevent. Close may be called
// from any thread and wakes a Receive that waits.
#pragma once
#include <optional>

#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "transport/Frame.h"

namespace Win32::RpNp2 {

class Connection {
 public:
  // Takes ownership of fd, a connected blocking stream socket.
  explicit Connection(int fd) noexcept : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one message, with the sender's display when it is given.
  void Send(const Binary& message, const std::optional<BaseString>& display = std::nullopt);
  // Waits for the next message.
  FrameContent Receive();

  // Raw frames, for the handshake.
  void SendFrame(const Binary& frame);
  Binary ReceiveFrame();

  // True once the peer has hung up (does not wait, consumes nothing).
  bool PeerGone() const;

  // Ends the connection in both directions; the peer sees it at once. The
  // descriptor itself is closed by the destructor, so a thread still inside a
  // call never meets a descriptor number reused by someone else.
  void Close() noexcept;

  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace Win32::RpNp2
