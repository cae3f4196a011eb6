#include "remote/ChannelManager.h"

#include <algorithm>
#include <deque>

#include "durev/Mt.h"
#include "durev/Nls.h"
#include "durev/Object.h"
#include "remote/Errors.h"
#include "remote/ThisThread.h"
#include "remote/Proxies.h"
#include "remote/StubManager.h"
#include "remote/WatchDog.h"
#include "transport/FrameStream.h"

namespace Object::Remote {

// A thread waiting on the connection: a caller waiting for the reply to
// callId, or the server thread waiting for requests (isCall false).
struct Waiter {
  uint32_t callId = 0;
  bool isCall = false;
  std::deque<Binary> inbox;
  Mt::EventBasedBlocker* wake = nullptr;
};

namespace {

std::atomic<uint32_t> g_serials{0};

// Room left in a frame for its fields and the reply's trailer.
constexpr uint32_t kMaxReplySize = Win32::RpNp2::kMaxFrameSize - (1u << 20);

// The manager whose request this thread serves right now (innermost).
thread_local ChannelManager* t_serving = nullptr;
// How many requests this thread serves right now, one inside another.
thread_local uint32_t t_servingDepth = 0;

Nls::Language::Creator& Languages() {
  static FacePtr<Nls::Language::Creator> creator =
      Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  return *creator;
}

// One auto-reset event per thread: a thread waits in its innermost waiter
// only, so its waiters can share it.
Mt::EventBasedBlocker& ThreadWake() {
  thread_local FacePtr<Mt::EventBasedBlocker> event =
      Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  return *event;
}

}  // namespace

// Marks the calling thread as serving a request of `manager`: the thread's
// context names the manager, and the thread takes the caller's language and
// display for the time being.
struct ServingScope {
  ServingScope(ChannelManager& manager, uint32_t langId) : previous_(t_serving) {
    t_serving = &manager;
    Mt::CurrentThread& thread = ThisThread();
    previousContext_ = thread.GetContext(kChannelManagerContext);
    thread.SetContext(kChannelManagerContext, Value(AsBase(manager.Self())));
    const BaseString display = manager.GetChannel()->GetPeerDisplay();
    if (!display.empty()) {
      previousDisplay_ = thread.GetContext(kDisplayContext);
      thread.SetContext(kDisplayContext, Value(display));
      displaySet_ = true;
    }
    if (langId != 0 && langId != Nls::RudivGetLangId()) {
      previousLanguage_ = Languages().SetThreadLanguage(Languages().Create(langId));
      languageSet_ = true;
    }
  }
  ~ServingScope() {
    Mt::CurrentThread& thread = ThisThread();
    try {
      if (languageSet_) Languages().SetThreadLanguage(previousLanguage_);
      if (displaySet_) thread.SetContext(kDisplayContext, previousDisplay_);
      thread.SetContext(kChannelManagerContext, previousContext_);
    } catch (...) {
    }
    t_serving = previous_;
  }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  ChannelManager* previous_;
  Value previousContext_;
  Value previousDisplay_;
  bool displaySet_ = false;
  FacePtr<Nls::Language> previousLanguage_;
  bool languageSet_ = false;
};

ChannelManager::ChannelManager(Side side, uint32_t protocol, FacePtr<Channel> channel,
                               BaseString identity, FacePtr<ChannelManager> reachedThrough)
    : side_(side),
      protocol_(protocol),
      serial_(++g_serials),
      channel_(std::move(channel)),
      identity_(std::move(identity)),
      reachedThrough_(std::move(reachedThrough)),
      callIds_(side == Side::Client ? CallIdCounter::Side::Client : CallIdCounter::Side::Server),
      objectIds_(side == Side::Client ? 1 : 0),
      stubs_(std::make_unique<StubManager>(*this)),
      proxies_(std::make_unique<ProxyManager>(*this)) {
  if (protocol_ >= kProtocolWithCallIds) watchDog_ = std::make_unique<WatchDog>(channel_);
}

ChannelManager::~ChannelManager() {
  watchDog_.reset();
  stubs_->Clear();
  if (channel_) channel_->Close();
}

FacePtr<ChannelManager> ChannelManager::CallerSide() {
  if (side_ == Side::Server) return Self();
  return reachedThrough_ ? reachedThrough_->CallerSide() : FacePtr<ChannelManager>();
}

uint64_t ChannelManager::NextObjectId() {
  std::lock_guard lock(objectIdMutex_);
  objectIds_ += 2;
  return objectIds_;
}

FacePtr<ChannelManager> ChannelManager::Current() {
  return t_serving ? t_serving->Self() : FacePtr<ChannelManager>();
}

bool ChannelManager::ServingOnThisThread() const noexcept { return t_serving == this; }

bool ChannelManager::IsBroken() {
  std::lock_guard lock(mutex_);
  return broken_.has_value();
}

void ChannelManager::Shutdown(const Error& why) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      broken_ = why;
    } catch (...) {
      return;
    }
    for (Waiter* w : waiters_) w->wake->Set();
  }
  channel_->Close();
  stubs_->Clear();
}

// ---- waiting and routing ------------------------------------------------------

void ChannelManager::Register(Waiter& w) {
  w.wake = &ThreadWake();
  std::lock_guard lock(mutex_);
  if (broken_) throw *broken_;
  waiters_.push_back(&w);
  // Requests left by a waiter that stopped waiting are served by the next.
  while (!unclaimed_.empty()) {
    w.inbox.push_back(std::move(unclaimed_.front()));
    unclaimed_.pop_front();
  }
}

void ChannelManager::Unregister(Waiter& w) noexcept {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
  // Requests routed to this thread that it did not serve go to another
  // waiter; replies it did not take are late ones now.
  while (!w.inbox.empty()) {
    try {
      Route(std::move(w.inbox.front()));
    } catch (...) {
    }
    w.inbox.pop_front();
  }
  // A reader that leaves with messages for nobody hands the reading on.
  if (!reading_) {
    for (Waiter* other : waiters_) {
      other->wake->Set();
      break;
    }
  }
}

void ChannelManager::Route(Binary message, Waiter* reader) {
  ReadArchive in(message);
  const Header header = ReadHeader(in, protocol_);
  Waiter* target = nullptr;
  if (header.kind == MessageKind::Reply || header.kind == MessageKind::ErrorReply) {
    if (protocol_ >= kProtocolWithCallIds) {
      for (Waiter* w : waiters_) {
        if (w->isCall && w->callId == header.callId) target = w;
      }
      if (target == nullptr) {
        // A reply to a call this side never made is a protocol error; one to
        // a call whose caller gave up is dropped.
        const bool ours = (header.callId & 1) == (side_ == Side::Client ? 1u : 0u);
        if (!ours || header.callId >= callIds_.Peek()) RaiseMalformed();
        return;
      }
    } else {
      for (auto it = waiters_.rbegin(); it != waiters_.rend() && !target; ++it) {
        if ((*it)->isCall) target = *it;
      }
      if (target == nullptr) RaiseMalformed();
    }
  } else {
    for (auto it = waiters_.rbegin(); it != waiters_.rend() && !target; ++it) {
      if ((*it)->isCall) target = *it;
    }
    if (target == nullptr) {
      for (Waiter* w : waiters_) {
        if (!w->isCall) target = w;
      }
    }
    // Nobody waits (the one it was meant for stopped waiting): the next
    // waiter serves it.
    if (target == nullptr) {
      unclaimed_.push_back(std::move(message));
      return;
    }
  }
  target->inbox.push_back(std::move(message));
  if (target != reader) target->wake->Set();
}

Binary ChannelManager::WaitFor(Waiter& w, Header& header) {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (!w.inbox.empty()) {
      Binary message = std::move(w.inbox.front());
      w.inbox.pop_front();
      lock.unlock();
      ReadArchive in(message);
      header = ReadHeader(in, protocol_);
      return message;
    }
    if (broken_) throw *broken_;
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      Binary message;
      try {
        message = channel_->Receive();
      } catch (const Error& e) {
        lock.lock();
        reading_ = false;
        if (e.HasCode(ErrorCode::Interrupted) && !broken_) {
          // This thread stops waiting; another waiter takes over the reading.
          for (Waiter* other : waiters_) {
            if (other != &w) {
              other->wake->Set();
              break;
            }
          }
          throw;
        }
        lock.unlock();
        Shutdown(e);
        throw;
      }
      lock.lock();
      reading_ = false;
      try {
        Route(std::move(message), &w);
      } catch (const Error& e) {
        lock.unlock();
        Shutdown(e);
        throw;
      }
      // When the message went to this thread, somebody else must read next.
      if (!w.inbox.empty()) {
        for (Waiter* other : waiters_) {
          if (other != &w && other->inbox.empty()) {
            other->wake->Set();
            break;
          }
        }
      }
      continue;
    }
    lock.unlock();
    w.wake->Wait();
  }
}

// ---- requests -------------------------------------------------------------------

void ChannelManager::SendMessage(const WriteArchive& message) {
  try {
    // A large binary among the results goes to the socket as it is.
    channel_->SendPieces(message.FinishPieces());
  } catch (const Error& e) {
    if (!e.HasCode(ErrorCode::Interrupted)) Shutdown(e);
    throw;
  }
}

template <class WriteBody>
ReadArchive ChannelManager::Request(MessageKind kind, WriteBody&& writeBody) {
  Waiter w;
  w.isCall = true;
  w.callId = protocol_ >= kProtocolWithCallIds ? callIds_.Next() : 0;
  WriteArchive message = BeginMessage(protocol_, w.callId, kind);
  writeBody(message);
  Register(w);
  struct Unregistering {
    ChannelManager& m;
    Waiter& w;
    ~Unregistering() { m.Unregister(w); }
  } unregistering{*this, w};
  FacePtr<CallMutex> transact;
  if (protocol_ >= kProtocolWithCallIds) transact = channel_->BeginCall(w.callId);
  SendMessage(message);
  for (;;) {
    Header header;
    Binary reply = WaitFor(w, header);
    ReadArchive in(reply);
    ReadHeader(in, protocol_);
    if (header.kind == MessageKind::Reply || header.kind == MessageKind::ErrorReply) {
      if (transact) transact->Complete();
    }
    if (header.kind == MessageKind::Reply) return in;
    if (header.kind == MessageKind::ErrorReply) {
      Error error = ReadErrorBody(in);
      FinishReply(in);
      throw error;
    }
    ServeOne(header, in);
  }
}

void ChannelManager::FinishReply(ReadArchive& reply) {
  Trailer trailer = ReadTrailer(reply);
  ApplyTrailer(trailer);
}

void ChannelManager::ApplyTrailer(const Trailer& trailer) noexcept {
  for (const PendingRelease& p : trailer) {
    try {
      stubs_->Release(p.ref, p.count);
    } catch (...) {
      // A release of a stub that is gone already changes nothing.
    }
  }
}

FacePtr<BaseFace> ChannelManager::Create(const BaseString& clsid, const BaseString& iid) {
  ReadArchive reply = Request(MessageKind::Create, [&](WriteArchive& out) {
    Write(out, CreateRequest{clsid, iid});
  });
  const uint64_t id = ReadCreateResult(reply);
  FinishReply(reply);
  return proxies_->Import(ObjectRef{id, iid});
}

bool ChannelManager::Acquire(const ObjectRef& ref) {
  ReadArchive reply = Request(MessageKind::Acquire, [&](WriteArchive& out) {
    Write(out, AcquireRequest{ref});
  });
  const bool exists = ReadExistsResult(reply);
  FinishReply(reply);
  return exists;
}

ReadArchive ChannelManager::Call(const CallRequest& request, const WriteArchive& args,
                                 const RefQueue& argRefs, RefQueue& resultRefs) {
  CallRequest r = request;
  r.refs.clear();
  for (const RefItem& item : argRefs) r.refs.push_back(stubs_->Export(item.object, item.iid));
  ReadArchive reply = Request(MessageKind::Call, [&](WriteArchive& out) { Write(out, r, args); });
  ReadArchive results(Binary{});
  std::vector<ObjectRef> refs = ReadCallResult(reply, results);
  FinishReply(reply);
  resultRefs.clear();
  for (const ObjectRef& ref : refs) resultRefs.push_back(RefItem{proxies_->Import(ref), ref.iid});
  return results;
}

void ChannelManager::SendRelease(const ObjectRef& ref, uint32_t count) {
  ReadArchive reply = Request(MessageKind::Release, [&](WriteArchive& out) {
    Write(out, ReleaseRequest{ref, count});
  });
  FinishReply(reply);
}

bool ChannelManager::SetWeak(const ObjectRef& ref, bool strong) {
  if (protocol_ < kProtocolWithCallIds) RaiseMalformed();
  ReadArchive reply = Request(MessageKind::SetWeak, [&](WriteArchive& out) {
    Write(out, SetWeakRequest{ref, strong});
  });
  const bool exists = ReadExistsResult(reply);
  FinishReply(reply);
  return exists;
}

void ChannelManager::DropRemoteReference(const ObjectRef& ref, uint32_t count) noexcept {
  if (count == 0) return;
  try {
    if (IsBroken()) return;
    // The server side never waits on a client for a release: a client reads
    // only while it waits for a reply of its own, so the release travels in
    // the trailer of the next reply. A client's release, made outside a
    // request it serves, goes out at once.
    if (side_ == Side::Server || ServingOnThisThread()) {
      std::lock_guard lock(pendingMutex_);
      for (PendingRelease& p : pending_) {
        if (p.ref == ref) {
          p.count += count;
          return;
        }
      }
      pending_.push_back(PendingRelease{ref, count});
      return;
    }
    SendRelease(ref, count);
  } catch (...) {
    // The connection is gone, or this thread was interrupted: the other side
    // lets go of everything when the connection ends.
  }
}

// ---- serving ----------------------------------------------------------------------

void ChannelManager::PerformRequest(const Header& header, ReadArchive& in, WriteArchive& reply) {
  switch (header.kind) {
    case MessageKind::Create: {
      const CreateRequest r = ReadCreateRequest(in);
      FacePtr<BaseFace> object = Object::CreateObject(r.clsid.c_str(), r.iid.c_str());
      if (!object) RaiseRemote("no-class(%s)", Narrow(r.clsid).c_str());
      WriteCreateResult(reply, stubs_->Export(object, r.iid).id);
      break;
    }
    case MessageKind::Acquire:
      WriteExistsResult(reply, stubs_->Acquire(ReadAcquireRequest(in).ref));
      break;
    case MessageKind::Call: {
      ReadArchive args(Binary{});
      const CallRequest r = ReadCallRequest(in, args);
      RefQueue argRefs;
      for (const ObjectRef& ref : r.refs) argRefs.push_back(RefItem{proxies_->Import(ref), ref.iid});
      FacePtr<Stub> stub = stubs_->StubForCall(ObjectRef{r.objectId, r.iid});
      WriteArchive results = WriteArchive::Nested();
      RefQueue resultRefs;
      stub->Invoke(r.method, args, argRefs, results, resultRefs);
      std::vector<ObjectRef> refs;
      for (const RefItem& item : resultRefs) refs.push_back(stubs_->Export(item.object, item.iid));
      WriteCallResult(reply, results, refs);
      break;
    }
    case MessageKind::Release: {
      const ReleaseRequest r = ReadReleaseRequest(in);
      stubs_->Release(r.ref, r.count);
      break;
    }
    case MessageKind::SetWeak: {
      const SetWeakRequest r = ReadSetWeakRequest(in);
      WriteExistsResult(reply, stubs_->SetWeak(r.ref, r.strong));
      break;
    }
    default:
      RaiseMalformed();
  }
}

void ChannelManager::ServeOne(const Header& header, ReadArchive& in) {
  std::unique_ptr<WatchDog::Ticket> ticket;
  if (watchDog_) ticket = watchDog_->Watch(header.callId);
  std::optional<WriteArchive> reply;
  {
    struct Depth {
      Depth() noexcept { ++t_servingDepth; }
      ~Depth() { --t_servingDepth; }
    } depth;
    ServingScope scope(*this, header.langId);
    try {
      reply.emplace(BeginMessage(protocol_, Header{header.callId, Nls::RudivGetLangId(),
                                                   MessageKind::Reply}));
      if (t_servingDepth > kMaxServingDepth) {
        RaiseRemote("call-nest-deep(%u)", unsigned(kMaxServingDepth));
      }
      PerformRequest(header, in, *reply);
      // A result too long for one frame goes back as an error, not as the
      // end of the connection. (The results' references stay counted until
      // the connection ends.)
      if (reply->GetSize() > kMaxReplySize) {
        RaiseRemote("reply-toobig(%u)", unsigned(reply->GetSize()));
      }
    } catch (const Error& e) {
      reply.emplace(BeginMessage(protocol_, Header{header.callId, Nls::RudivGetLangId(),
                                                   MessageKind::ErrorReply}));
      WriteErrorBody(*reply, e);
    } catch (const std::bad_alloc&) {
      reply.emplace(BeginMessage(protocol_, Header{header.callId, Nls::RudivGetLangId(),
                                                   MessageKind::ErrorReply}));
      WriteErrorBody(*reply, Error::Internal("remote", ErrorCode::Internal, "no-memory"));
    }
  }
  // The watchdog's interruption was meant for this request alone.
  if (ticket && ticket->Fired()) {
    ticket.reset();
    ThisThread().ClearInterruption();
  }
  ticket.reset();
  Trailer trailer;
  {
    std::lock_guard lock(pendingMutex_);
    trailer.swap(pending_);
  }
  WriteTrailer(*reply, trailer);
  SendMessage(*reply);
}

void ChannelManager::Serve() {
  Waiter w;
  Register(w);
  struct Unregistering {
    ChannelManager& m;
    Waiter& w;
    ~Unregistering() { m.Unregister(w); }
  } unregistering{*this, w};
  for (;;) {
    Header header;
    Binary message;
    try {
      message = WaitFor(w, header);
    } catch (const Error& e) {
      if (e.HasCode(ErrorCode::Interrupted)) throw;
      return;  // the connection has ended
    }
    ReadArchive in(message);
    ReadHeader(in, protocol_);
    try {
      ServeOne(header, in);
    } catch (const Error& e) {
      if (e.HasCode(ErrorCode::Interrupted)) throw;
      return;
    }
    Mt::CheckInterruption();
  }
}

}  // namespace Object::Remote
