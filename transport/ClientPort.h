// The client side of the transport: opens connections to one named server.
//
// Connect makes a new connection, checks that the server runs as the same user
// (or root), and performs the handshake: the protocol number, the connection
// base "<server name>:<pid>:<port serial>" and the connection number (1 for the
// port's first connection). A server whose listen queue stays full, or that
// takes the connection but does not answer the handshake, is given
// answerTimeoutMs from the first attempt; after that the connect fails with
// "svr-unrsp".
//
// Errors (tag "rpnp2"):
//   "no-svr(%s)"           no server of that name (server name), code 0xE7210005
//   "svr-unrsp(%s)"        the server did not answer in time (socket path)
//   "svr-connect('%s',%d)" connecting failed otherwise (server name, errno;
//                          EPERM when the server runs as another user)
//   "br-conn"              the server closed the connection instead of answering
// A failed connect leaves the port usable.
//
// The framework object over a port is ClientPortImpl (transport/PortImpls.h);
// ClientPortRegistry keeps one of them per address in the process.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "durev/BaseString.h"
#include "transport/Address.h"
#include "transport/Connection.h"

namespace Win32::RpNp2 {

inline constexpr uint32_t kServerAnswerTimeoutMs = 5000;

class ClientPort {
 public:
  // address as the caller gives it; see ParseAddress.
  explicit ClientPort(const BaseString& address);
  ClientPort(const ClientPort&) = delete;
  ClientPort& operator=(const ClientPort&) = delete;

  // Connects and performs the handshake. Interruptible while the server's
  // queue is full (0xE7210003); the wait for the answer is not.
  std::unique_ptr<Connection> Connect(uint32_t protocol,
                                      uint32_t answerTimeoutMs = kServerAnswerTimeoutMs);

  const BaseString& ServerName() const noexcept { return address_.serverName; }
  bool SwitchDesktop() const noexcept { return address_.switchDesktop; }
  // Process-wide: the first client port made gets 1.
  uint32_t Serial() const noexcept { return serial_; }
  // "Win32::PROTOCOL_NPIPE2|<server name>".
  BaseString Identity() const;

 private:
  Address address_;
  uint32_t serial_;
  std::atomic<uint32_t> connections_{0};
};

}  // namespace Win32::RpNp2
