/*
 * Connects to one named server over a Unix stream socket and performs the handshake. Connect tries
 * a non-blocking connect again and again while the listen queue is full, then makes the socket
 * blocking, checks the peer's credentials, names the connection and sends the handshake. It then
 * polls for the answer against the same deadline and reads it. g_portSerial gives each port its
 * serial within the process.
 */
#include "transport/ClientPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "transport/Call.h"
#include "transport/Errors.h"
#include "transport/Frame.h"

namespace Win32::RpNp2 {

namespace {

using Clock = std::chrono::steady_clock;

// Pause between connect attempts while the listen queue stays full; a 5000 ms timeout allows at
// most about 50 tries.
constexpr uint32_t kBusyRetryMs = 100;

std::atomic<uint32_t> g_portSerial{0};

// Clamped to 0 once the deadline has passed, so poll returns at once instead of taking a negative
// timeout as infinite.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// A descriptor that closes itself unless it is handed on.
struct OwnedFd {
  // -1 means nothing is owned, so the destructor closes nothing.
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

// Pre-increment, so the first port gets 1.
ClientPort::ClientPort(const BaseString& address)
    : address_(ParseAddress(address)), serial_(++g_portSerial) {}

BaseString ClientPort::Identity() const {
  return BaseString(kProtocolName) + BaseString(u"|") + address_.serverName;
}

std::unique_ptr<Connection> ClientPort::Connect(uint32_t protocol, uint32_t answerTimeoutMs) {
  const std::string name = Narrow(address_.serverName);
  std::string path;
  sockaddr_un addr{};
  if (const int bad = SocketAddressOf(address_.serverName, path, addr)) {
    RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), bad);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(answerTimeoutMs);

  // Non-blocking, so that a full listen queue shows as EAGAIN instead of
  // blocking without a limit.
  OwnedFd sock;
  for (;;) {
    sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock.fd < 0) RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), errno);
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    ::close(sock.Release());
    // No socket file (ENOENT) and nobody listening (ECONNREFUSED) both mean there is no server.
    if (error == ENOENT || error == ECONNREFUSED) {
      RaiseRpNp2Code(ErrorCode::NoServer, "no-svr(%s)", name.c_str());
    }
    if (error != EAGAIN && error != EINTR) RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), error);
    // Only EAGAIN counts against the deadline and sleeps; EINTR tries again at once.
    if (error == EAGAIN && RemainingMs(deadline) == 0) RaiseRpNp2("svr-unrsp(%s)", path.c_str());
    Mt::CheckInterruption();
    if (error == EAGAIN) Mt::Sleep(kBusyRetryMs);
  }
  // Back to blocking, which the frame reads and writes of Connection expect.
  const int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), errno);
  }

  // Only a server of the same user, or root's, is trusted with our calls.
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), errno);
  }
  if (cred.uid != ::geteuid() && cred.uid != 0) RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), EPERM);

  auto connection = std::make_unique<Connection>(sock.Release());
  Handshake request;
  request.protocol = protocol;
  char base[64];
  // Pid 4321 and serial 2 give ":4321:2", which is appended to the server name.
  std::snprintf(base, sizeof base, ":%u:%u", unsigned(::getpid()), unsigned(serial_));
  request.connectionBase = address_.serverName + Wide(base);
  request.connectionNumber = ++connections_;
  connection->SetName(ConnectionName(request.connectionBase, request.connectionNumber));
  connection->SendFrame(EncodeHandshake(request));

  pollfd p{connection->Fd(), POLLIN, 0};
  for (;;) {
    // Each poll waits only for the time left, so an EINTR retry keeps the deadline.
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready > 0) break;
    if (ready == 0) RaiseRpNp2("svr-unrsp(%s)", path.c_str());
    if (errno != EINTR) RaiseRpNp2("svr-connect('%s',%d)", name.c_str(), errno);
  }
  connection->ReceiveFrame();  // the reply's content is not examined
  return connection;
}

}  // namespace Win32::RpNp2
