// The channel manager: one per connection, at each end. It numbers the
// requests this side sends, waits for their replies, serves the requests the
// other side sends, and keeps the stubs and proxies of the connection.
//
// Who reads the socket. Every thread that waits on the connection (a caller
// waiting for its reply, the server thread waiting for the next request) is a
// waiter. One waiter at a time reads; it routes each message it reads:
//   - a reply goes to the waiter of its call identifier (at protocol 1, which
//     has none, to the newest caller); a reply nobody waits for any more is a
//     late reply to an abandoned call and is dropped; one to a call this side
//     never made ends the connection as malformed;
//   - a request goes to the newest caller that waits: a call back into this
//     process while it waits is served on the waiting thread, so that it runs
//     inside the locks that thread holds; with no caller waiting it goes to
//     the server thread.
// When the reader's own message has come, it hands the reading on to another
// waiter. So replies reach the right thread whichever thread read them, and
// the server thread, a caller and a call-back never read at the same time.
//
// A caller owns the call mutex of its request while it waits (protocol 2);
// the serving side watches it and interrupts the thread serving the request
// once the caller gives up (remote/WatchDog.h).
//
// The connection ends when a read or a write fails or a message is malformed:
// every waiter then raises that error ("br-conn", 0xE7210004), later requests
// raise it at once, and the stubs let go of their objects.
#pragma once
#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "remote/Remote.h"
#include "remote/CallIds.h"
#include "remote/Message.h"

namespace Object::Remote {

class StubManager;
class ProxyManager;
class WatchDog;
struct Waiter;

// The interface under which a channel manager sits in a thread's context.
struct ChannelManagerFace : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::ChannelManager";
  using Base = BaseFace;
};

class ChannelManager final : public Object::Impl<ChannelManager, ChannelManagerFace> {
 public:
  enum class Side { Client, Server };

  // identity: "Object::Remote::CLIENT|<port identity>" or "...SERVER|...".
  // reachedThrough: on a client side, the manager whose request this thread
  // served when it connected (null at the start of a chain of callers).
  ChannelManager(Side side, uint32_t protocol, FacePtr<Channel> channel, BaseString identity,
                 FacePtr<ChannelManager> reachedThrough);
  ~ChannelManager() override;

  Side GetSide() const noexcept { return side_; }
  uint32_t GetProtocol() const noexcept { return protocol_; }
  const BaseString& GetIdentity() const noexcept { return identity_; }
  const FacePtr<Channel>& GetChannel() const noexcept { return channel_; }
  // The manager of the connection to the caller of the requests this side
  // serves: itself on a server side; on a client side the one it was reached
  // through, or null at the start of the chain.
  FacePtr<ChannelManager> CallerSide();
  // The serial number of the manager in the process (from 1).
  uint32_t GetSerial() const noexcept { return serial_; }

  StubManager& Stubs() noexcept { return *stubs_; }
  ProxyManager& Proxies() noexcept { return *proxies_; }

  // A fresh object identifier of this side (client 3, 5, 7, ...; server 2, 4, 6, ...).
  uint64_t NextObjectId();
  // True when id was (or would be) handed out by this side.
  bool IsOwnObjectId(uint64_t id) const noexcept { return (id & 1) == (side_ == Side::Client ? 1 : 0); }

  // ---- requests to the other side -------------------------------------------
  // Each waits for the reply, serving call-backs meanwhile, and raises the
  // error of an error reply. Object references in results become proxies.
  FacePtr<BaseFace> Create(const BaseString& clsid, const BaseString& iid);
  bool Acquire(const ObjectRef& ref);
  ReadArchive Call(const CallRequest& request, const WriteArchive& args, const RefQueue& argRefs,
                   RefQueue& resultRefs);
  void SendRelease(const ObjectRef& ref, uint32_t count);
  bool SetWeak(const ObjectRef& ref, bool strong);

  // A reference to a stub of the other side that this side has dropped: sent
  // at once, or queued for the trailer of the next reply this side sends when
  // this thread is serving a request of the connection right now.
  void DropRemoteReference(const ObjectRef& ref, uint32_t count) noexcept;

  // ---- serving --------------------------------------------------------------
  // How many requests one thread serves one inside another (a call-back
  // served while the thread waits for its own reply, and so on). A request
  // beyond that is answered with "call-nest-deep(%u)" without being served, so
  // that a peer answering every call-back with another request cannot use up
  // the thread's stack.
  static constexpr uint32_t kMaxServingDepth = 64;

  // Serves requests until the connection ends (the server thread). Returns
  // when the peer has gone; raises an interruption.
  void Serve();

  // Ends the connection: every waiter raises `why`, the stubs let go of their
  // objects. Safe to call more than once and from any thread.
  void Shutdown(const Error& why) noexcept;
  bool IsBroken();

  // The manager whose request the calling thread is serving (null when none).
  static FacePtr<ChannelManager> Current();

 private:
  friend struct ServingScope;

  // Sends a request and waits for its reply; returns the reader after the
  // header of a kind 0 reply. The trailer is read by FinishReply.
  template <class WriteBody>
  ReadArchive Request(MessageKind kind, WriteBody&& writeBody);
  void FinishReply(ReadArchive& reply);
  // Waits until a message is routed to w (reading the socket when nobody else
  // does); returns it with its header.
  Binary WaitFor(Waiter& w, Header& header);
  // Routes a message read from the socket; under mutex_. reader: the waiter
  // of the thread that read it, which looks at its inbox again before it
  // waits, so a message routed to it needs no wake-up.
  void Route(Binary message, Waiter* reader = nullptr);
  void Register(Waiter& w);
  void Unregister(Waiter& w) noexcept;
  // Serves one request and sends its reply.
  void ServeOne(const Header& header, ReadArchive& in);
  void PerformRequest(const Header& header, ReadArchive& in, WriteArchive& reply);
  void ApplyTrailer(const Trailer& trailer) noexcept;
  void SendMessage(const WriteArchive& message);
  bool ServingOnThisThread() const noexcept;

  const Side side_;
  const uint32_t protocol_;
  const uint32_t serial_;
  FacePtr<Channel> channel_;
  const BaseString identity_;
  FacePtr<ChannelManager> reachedThrough_;

  CallIdCounter callIds_;
  std::mutex objectIdMutex_;
  uint64_t objectIds_;

  std::mutex mutex_;  // the waiters, the reading turn and the broken state
  std::vector<Waiter*> waiters_;
  std::deque<Binary> unclaimed_;  // requests routed while nobody waited
  bool reading_ = false;
  std::optional<Error> broken_;

  std::mutex pendingMutex_;
  Trailer pending_;  // releases for the trailer of the next reply

  std::unique_ptr<StubManager> stubs_;
  std::unique_ptr<ProxyManager> proxies_;
  std::unique_ptr<WatchDog> watchDog_;
};

}  // namespace Object::Remote
