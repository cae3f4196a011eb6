// One connected socket of the transport, at either end: whole messages go out
// and come in as frames (transport/Frame.h) on the length-prefixed stream of
// transport/FrameStream.h.
//
// The connection owns its descriptor. Liveness comes from the socket itself:
// once the peer has closed it or its process has ended, the next Receive (or a
// Receive that is waiting) fails with "br-conn", and so does a Send.
//
// Each call carries a call mutex (transport/Call.h): the caller begins the call
// before sending it and keeps the Transact until the reply has arrived; the
// serving side watches the call to learn when the caller gave up.
//
// One Send and one Receive may run at the same time on two threads; two Sends
// (or two Receives) at once are the caller's to prevent. Close may be called
// from any thread and wakes a Receive that waits.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "transport/Call.h"
#include "transport/Frame.h"

namespace Win32::RpNp2 {

class Connection {
 public:
  // The send buffer a connection asks for: the kernel doubles it for its
  // bookkeeping, which makes room for a whole reply that carries a piece of
  // file content (1 MiB), so that the sender hands it over in one go instead
  // of waiting for the reader every 200 KiB or so (the default). The kernel
  // caps it at net.core.wmem_max and charges only what is queued.
  static constexpr int kSendBuffer = 1 << 20;

  // Takes ownership of fd, a connected blocking stream socket, and widens its
  // send buffer to kSendBuffer (as far as the system allows).
  explicit Connection(int fd) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins an outgoing call: owns its call mutex while the Transact lives.
  std::unique_ptr<Transact> BeginCall(uint32_t callId) const;
  // Opens the call mutex of a call the peer made, without owning it.
  std::unique_ptr<CallWatch> WatchCall(uint32_t callId) const;

  // Sends one message, with the sender's display when it is given. The
  // message is not copied into a frame: it goes to the kernel as it is.
  void Send(const Binary& message, const std::optional<BaseString>& display = std::nullopt);
  // The same for a message in pieces that follow one another, which are not
  // joined first.
  void Send(std::span<const Binary> pieces, const std::optional<BaseString>& display = std::nullopt);
  // Waits for the next message.
  FrameContent Receive();
  // Same, waiting for the message's first byte only on firstByte (a blocker
  // readable with the socket): a wait it raises (an interruption) leaves the
  // message unread for the next call (ReadFrameLength). A large message is
  // read straight into the Binary returned.
  FrameContent Receive(Mt::Blocker& firstByte);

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
  // "<server>:<pid>:<port serial>:<connection number>": set by the port that
  // made the connection once the handshake names it; the call mutexes are
  // named from it.
  const BaseString& Name() const noexcept { return name_; }
  void SetName(BaseString name) { name_ = std::move(name); }

 private:
  int fd_;
  BaseString name_;
};

}  // namespace Win32::RpNp2
