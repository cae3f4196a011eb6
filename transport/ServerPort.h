// The server side of the transport: a listening socket under a server name.
//
// Creating the port takes the name: it owns the server mutex (a lock file,
// Win32::Mutex) for as long as it lives, so a second server of the same name,
// in this process or another, fails with "srvdup(%s)". A socket file left by a
// server that died without removing it is then removed before binding; the new
// socket is made 0600 in the 0700 runtime folder.
//
// Accept serves one client at a time: it checks who is on the other end before
// reading a byte (only the same user, or root, is served), reads the handshake
// request, answers it with the empty reply and hands the connection on. A
// client that fails any of this costs only its own connection: Accept reports
// the error to onDropped, closes that connection and waits for the next one.
// While the process is out of descriptors (or memory) Accept waits and tries
// again, rather than failing for good.
//
// Errors (tag "rpnp2", code 0xE7210001):
//   "srvdup(%s)"        the server name is taken (server name)
//   "cr(%s,%d)"         the socket could not be made (socket path, errno)
//   "ls(%d)"            waiting for a client failed (errno)
// Errors a dropped client reports:
//   "svr-peer(%u)"      a client of another user (its uid), code 0xE7210006
//   "svr-hshk-bad-rq"   the handshake request lacks a field or has a zero or empty value
//   "bad val type %d"   a handshake field has the wrong value type (the expected type)
//   "br-conn", "rd(%d)" the client went away or the read failed
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Mt.h"
#include "transport/Connection.h"
#include "transport/Frame.h"

class Error;

namespace Win32::RpNp2 {

struct Accepted {
  std::unique_ptr<Connection> connection;
  Handshake handshake;  // the protocol number, the connection base and number
};

// How long the server waits for a connected client's handshake request; a
// client that stays silent longer is dropped ("rd(11)").
inline constexpr uint32_t kServerHandshakeTimeoutMs = 5000;

class ServerPort {
 public:
  // serverName as ParseAddress gives it (lower case, no options).
  explicit ServerPort(const BaseString& serverName);
  // Removes the socket file, then gives up the name.
  ~ServerPort();
  ServerPort(const ServerPort&) = delete;
  ServerPort& operator=(const ServerPort&) = delete;

  // Waits for the next client that completes the handshake. The wait for a
  // client is interruptible (0xE7210003, Mt::CurrentThread::Interrupter); the
  // handshake of a connected client is not, but a client that sends no
  // request within handshakeTimeoutMs is dropped ("rd(11)").
  Accepted Accept(const std::function<void(const Error&)>& onDropped = {},
                  uint32_t handshakeTimeoutMs = kServerHandshakeTimeoutMs);

  const BaseString& ServerName() const noexcept { return serverName_; }
  const std::string& SocketPath() const noexcept { return path_; }
  // "Win32::PROTOCOL_NPIPE2|<connection base>": the identity of an accepted peer.
  static BaseString PeerIdentity(const Handshake& handshake);

 private:
  BaseString serverName_;
  std::string path_;
  FacePtr<::Win32::Mutex> mutex_;
  int listenFd_ = -1;
  FacePtr<Mt::Blocker> readable_;
};

}  // namespace Win32::RpNp2
