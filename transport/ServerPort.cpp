#include "transport/ServerPort.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "durev/Error.h"
#include "durev/Object.h"
#include "transport/Address.h"
#include "transport/Call.h"
#include "transport/Errors.h"

namespace Win32::RpNp2 {

namespace {

constexpr int kBacklog = 16;
// How long the port waits before it tries again to take a client while the
// process is out of descriptors or memory.
constexpr uint32_t kShortOfResourcesRetryMs = 100;

// Clients of the same user are served, and root's.
void CheckPeer(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) RaiseRpNp2("rd(%d)", errno);
  if (cred.uid != ::geteuid() && cred.uid != 0) {
    RaiseRpNp2Code(ErrorCode::Refused, "svr-peer(%u)", unsigned(cred.uid));
  }
}

}  // namespace

ServerPort::ServerPort(const BaseString& serverName) : serverName_(serverName) {
  sockaddr_un addr{};
  const int bad = SocketAddressOf(serverName_, path_, addr);
  if (bad) RaiseRpNp2("cr(%s,%d)", path_.empty() ? Narrow(serverName_).c_str() : path_.c_str(), bad);

  auto creator = Object::Create<::Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
  bool owned = false;
  mutex_ = creator->Create(ServerMutexName(serverName_), false, true, nullptr, &owned);
  if (!owned) RaiseRpNp2("srvdup(%s)", Narrow(serverName_).c_str());

  // We hold the name, so a socket file still there belongs to a server that
  // is gone. Anything other than a socket is not ours to remove.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) RaiseRpNp2("cr(%s,%d)", path_.c_str(), EEXIST);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) RaiseRpNp2("cr(%s,%d)", path_.c_str(), errno);
  }

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) RaiseRpNp2("cr(%s,%d)", path_.c_str(), errno);
  try {
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      RaiseRpNp2("cr(%s,%d)", path_.c_str(), errno);
    }
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, kBacklog) != 0) {
      const int error = errno;
      ::unlink(path_.c_str());
      RaiseRpNp2("cr(%s,%d)", path_.c_str(), error);
    }
    auto events = Object::Create<Mt::Win32::EventFactory>(u"CID_Mt::Win32::EventFactory");
    readable_ = events->Wrap(listenFd_, POLLIN, false);
  } catch (...) {
    ::close(listenFd_);
    throw;
  }
}

ServerPort::~ServerPort() {
  readable_ = nullptr;
  ::unlink(path_.c_str());
  ::close(listenFd_);
  // mutex_ goes last: the name is free only once the socket file is gone.
}

namespace {

void SetReceiveTimeout(int fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

Accepted ServerPort::Accept(const std::function<void(const Error&)>& onDropped,
                            uint32_t handshakeTimeoutMs) {
  for (;;) {
    readable_->Wait();
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      // Clients holding many connections can use up the process's
      // descriptors: the port takes clients again once some are free.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Mt::Sleep(kShortOfResourcesRetryMs);
        continue;
      }
      RaiseRpNp2("ls(%d)", errno);
    }
    auto connection = std::make_unique<Connection>(fd);
    try {
      CheckPeer(fd);
      // A client that connects and says nothing holds up only itself, and
      // only for as long as a client waits for its answer.
      SetReceiveTimeout(fd, handshakeTimeoutMs);
      Handshake handshake = DecodeHandshake(connection->ReceiveFrame());
      SetReceiveTimeout(fd, 0);
      connection->SetName(ConnectionName(handshake.connectionBase, handshake.connectionNumber));
      connection->SendFrame(Binary());
      return {std::move(connection), std::move(handshake)};
    } catch (const Error& e) {
      if (onDropped) onDropped(e);
      Mt::CheckInterruption();
    }
  }
}

BaseString ServerPort::PeerIdentity(const Handshake& handshake) {
  return BaseString(kProtocolName) + BaseString(u"|") + handshake.connectionBase;
}

}  // namespace Win32::RpNp2
