#include "transport/ChannelImpl.h"

#include <poll.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "durev/Mt.h"
#include "durev/Object.h"
#include "transport/Connection.h"

namespace Win32::RpNp2 {

namespace {

// A descriptor blocker of the framework that also keeps the connection, and
// with it the descriptor number, from going away under a waiter that holds it.
class ConnectionBlocker final : public Object::Impl<ConnectionBlocker, Mt::Blocker> {
 public:
  ConnectionBlocker(std::shared_ptr<Connection> connection, FacePtr<Mt::Blocker> wrapped)
      : connection_(std::move(connection)), wrapped_(std::move(wrapped)) {}
  bool Wait(uint32_t timeoutMs) override { return wrapped_->Wait(timeoutMs); }
  Mt::PollInfo GetPollInfo() noexcept override { return wrapped_->GetPollInfo(); }
  bool TryAcquire() override { return wrapped_->TryAcquire(); }

 private:
  std::shared_ptr<Connection> connection_;
  FacePtr<Mt::Blocker> wrapped_;
};

// What Receive waits on for a frame's first byte, called only right after a
// non-blocking read found nothing: the wait's first try is skipped, and a
// poll that saw the socket ready is taken at its word instead of being asked
// again. The read that follows tells; when the poll was wrong it finds
// nothing again and waits again. One wait at a time (Receive's mutex).
class FirstByteWait final : public Object::Impl<FirstByteWait, Mt::Blocker> {
 public:
  explicit FirstByteWait(int fd) : fd_(fd) {}
  bool Wait(uint32_t timeoutMs) override {
    polled_ = false;
    return Mt::WaitForBlocker(*this, timeoutMs);
  }
  Mt::PollInfo GetPollInfo() noexcept override { return {fd_, POLLIN}; }
  bool TryAcquire() override { return std::exchange(polled_, true); }

 private:
  const int fd_;
  bool polled_ = false;
};

// What BeginCall hands out: the call mutex is owned while this lives.
class CallHold final : public Object::Impl<CallHold, Object::Remote::CallMutex> {
 public:
  explicit CallHold(std::unique_ptr<Transact> transact) : transact_(std::move(transact)) {}
  void Complete() noexcept override { transact_->Complete(); }

 private:
  std::unique_ptr<Transact> transact_;
};

// What WatchCall hands out: acquired once the caller has gone.
class CallWatchBlocker final : public Object::Impl<CallWatchBlocker, Mt::Blocker> {
 public:
  explicit CallWatchBlocker(std::unique_ptr<CallWatch> watch) : watch_(std::move(watch)) {}
  bool Wait(uint32_t timeoutMs) override { return watch_->Blocker().Wait(timeoutMs); }
  Mt::PollInfo GetPollInfo() noexcept override { return watch_->Blocker().GetPollInfo(); }
  bool TryAcquire() override { return watch_->Blocker().TryAcquire(); }

 private:
  std::unique_ptr<CallWatch> watch_;
};

// The display this process's calls come from; none while neither variable is
// set to something.
std::optional<BaseString> CurrentDisplay() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return Wide(value);
  }
  return std::nullopt;
}

}  // namespace

ChannelImpl::ChannelImpl(std::unique_ptr<Connection> connection,
                         const FacePtr<Object::Remote::Port>& port, bool holdPort,
                         bool announceDisplay)
    : connection_(std::move(connection)), announceDisplay_(announceDisplay) {
  if (holdPort) {
    heldPort_ = port;
  } else {
    weakPort_.AttachObject(port.get());
  }
  auto events = Object::Create<Mt::Win32::EventFactory>(u"CID_Mt::Win32::EventFactory");
  const int fd = connection_->Fd();
  readable_ = MakeObject<ConnectionBlocker>(connection_, events->Wrap(fd, POLLIN, false));
  // Only the hang-up (or an error) signals it: the framework's descriptor
  // blocker reports the events asked for and POLLHUP/POLLERR, never POLLIN
  // that was not asked for, so data waiting to be read leaves it alone.
  hangUp_ = MakeObject<ConnectionBlocker>(connection_, events->Wrap(fd, POLLRDHUP, false));
  firstByte_ = MakeObject<FirstByteWait>(fd);
}

ChannelImpl::~ChannelImpl() { connection_->Close(); }

FacePtr<Object::Remote::CallMutex> ChannelImpl::BeginCall(uint32_t callId) {
  return MakeObject<CallHold>(connection_->BeginCall(callId));
}

FacePtr<Mt::Blocker> ChannelImpl::WatchCall(uint32_t callId) {
  return MakeObject<CallWatchBlocker>(connection_->WatchCall(callId));
}

void ChannelImpl::Send(const Binary& message) { SendPieces(std::span<const Binary>(&message, 1)); }

void ChannelImpl::SendPieces(std::span<const Binary> pieces) {
  std::lock_guard lock(sendMutex_);
  std::optional<BaseString> display;
  if (announceDisplay_) {
    display = CurrentDisplay();
    if (display && *display == lastDisplay_) display.reset();
  }
  connection_->Send(pieces, display);
  // Only a display that went out counts as told.
  if (display) lastDisplay_ = std::move(*display);
}

Binary ChannelImpl::Receive() {
  std::lock_guard lock(receiveMutex_);
  FrameContent content = connection_->Receive(*firstByte_);
  if (content.display) {
    std::lock_guard displayLock(peerDisplayMutex_);
    peerDisplay_ = std::move(*content.display);
  }
  return std::move(content.message);
}

FacePtr<Object::Remote::Port> ChannelImpl::GetPort() {
  if (heldPort_) return heldPort_;
  return weakPort_.Lock<Object::Remote::Port>();
}

FacePtr<Mt::Blocker> ChannelImpl::GetHangUp() { return hangUp_; }

FacePtr<Mt::Blocker> ChannelImpl::GetReadable() { return readable_; }

void ChannelImpl::Close() noexcept { connection_->Close(); }

BaseString ChannelImpl::GetPeerDisplay() {
  std::lock_guard lock(peerDisplayMutex_);
  return peerDisplay_;
}

BaseString ChannelImpl::GetName() { return connection_->Name(); }

}  // namespace Win32::RpNp2
