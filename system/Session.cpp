// Sessions and their blockers. A session follows the session notifications
// from its first use on: the notification source tells every session's
// changes, and each session keeps those that carry its own number.
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "durev/SelfFactory.h"
#include "durev/Weak.h"
#include "system/Session.h"
#include "system/SystemNotification.h"

namespace System {
namespace {

constexpr size_t kBlockerCapacity = 64;
constexpr uint32_t kNoSession = 0xFFFFFFFF;

class SessionImpl;

// What the notification source holds: a weak way back to the session, so
// that the subscription does not keep the session alive.
class SessionLink final : public Object::Impl<SessionLink, Event::Observer> {
 public:
  explicit SessionLink(BaseFace* session) { session_.AttachObject(session); }
  void OnEvent(const BaseString& topic, const PropertyMap& properties) override {
    if (auto session = session_.Lock<Event::Observer>()) session->OnEvent(topic, properties);
  }

 private:
  BaseFace::WeakReference session_;
};

// The states a session notification leads to, from its topic.
void Apply(const std::u16string& topic, uint32_t& connection, uint32_t& logon) {
  auto starts = [&](std::u16string_view prefix) { return topic.starts_with(prefix); };
  if (starts(u"sysnotify/session/connection/disconnect")) {
    connection = Disconnected;
  } else if (starts(u"sysnotify/session/connection/connect/local")) {
    connection = ConnectedLocal;
  } else if (starts(u"sysnotify/session/connection/connect/remote")) {
    connection = ConnectedRemote;
  } else if (starts(u"sysnotify/session/user/logon")) {
    logon = LoggedOn;
  } else if (starts(u"sysnotify/session/user/logoff")) {
    logon = LoggedOff;
  } else if (starts(u"sysnotify/session/user/lock")) {
    logon = Locked;
  } else if (starts(u"sysnotify/session/user/unlock")) {
    logon = LoggedOn;
  }
}

uint32_t NumberOf(const PropertyMap& properties, const char16_t* name) {
  const auto it = properties.find(name);
  const Value::Type type = it == properties.end() ? Value::Empty : it->second.GetType();
  if (type != Value::Number) {
    throw Error::Internal("session", ErrorCode::Internal, "bad val type %d", int(type));
  }
  return it->second.GetNumber();
}

class SessionBlockerImpl final
    : public Object::Impl<SessionBlockerImpl, Session::Blocker, Event::Observer> {
 public:
  SessionBlockerImpl(FacePtr<Session> session)
      : session_(std::move(session)),
        event_(Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker")) {
    if (!event_) {
      throw Error::Internal("session", ErrorCode::Internal, "Cast<%s>", "IID_Mt::EventBasedBlocker");
    }
    session_->GetStates(last_.first, last_.second);
  }
  // Subscribes once the object is complete (the subscription is weak: the
  // blocker ends with its holder).
  void Start() {
    source_ = session_->GetEventSource();
    cookie_ = source_->Subscribe(Self().template Cast<Event::Observer>(),
                                 u"session/connection:session/user", true);
  }
  ~SessionBlockerImpl() override {
    if (source_) source_->Unsubscribe(cookie_);
  }

  bool Wait(uint32_t timeoutMs) override { return Mt::WaitForBlocker(*this, timeoutMs); }
  Mt::PollInfo GetPollInfo() noexcept override { return event_->GetPollInfo(); }
  bool TryAcquire() override {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }
  bool Take(uint32_t& connectionState, uint32_t& logonState) override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    last_ = queue_.front();
    queue_.pop_front();
    connectionState = last_.first;
    logonState = last_.second;
    if (queue_.empty()) event_->Reset();
    return true;
  }

  void OnEvent(const BaseString&, const PropertyMap& properties) override {
    const std::pair<uint32_t, uint32_t> pair{NumberOf(properties, u"conn-state"),
                                             NumberOf(properties, u"logon-state")};
    std::lock_guard lock(mutex_);
    const auto& last = queue_.empty() ? last_ : queue_.back();
    if (pair == last) return;
    if (queue_.size() == kBlockerCapacity) {
      last_ = queue_.front();
      queue_.pop_front();
    }
    queue_.push_back(pair);
    event_->Set();
  }

 private:
  FacePtr<Session> session_;
  FacePtr<Mt::EventBasedBlocker> event_;
  FacePtr<Event::Source> source_;
  uint32_t cookie_ = 0;
  std::mutex mutex_;
  std::pair<uint32_t, uint32_t> last_;  // what was last taken (or the start)
  std::deque<std::pair<uint32_t, uint32_t>> queue_;
};

// A session's properties as logind tells them over the system bus; -1 for
// each that it did not answer (no bus, no logind, no such session).
struct AskedStates {
  int active = -1, locked = -1, remote = -1;
};

AskedStates AskLogind(uint32_t id) {
  AskedStates asked;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return asked;
  // A logind that holds the name and does not answer does not hold up a session for long.
  sd_bus_set_method_call_timeout(bus, 5'000'000);
  char* path = nullptr;
  const std::string name = std::to_string(id);
  if (sd_bus_path_encode("/org/freedesktop/login1/session", name.c_str(), &path) >= 0) {
    const std::pair<const char*, int*> wanted[] = {
        {"Active", &asked.active}, {"LockedHint", &asked.locked}, {"Remote", &asked.remote}};
    for (const auto& [property, out] : wanted) {
      int value = 0;
      const int rc = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                                 "org.freedesktop.login1.Session", property,
                                                 nullptr, 'b', &value);
      if (rc >= 0) {
        *out = value ? 1 : 0;
      } else if (out == &asked.active) {
        break;  // the session is unknown or logind silent: nothing more to ask
      }
    }
    std::free(path);
  }
  sd_bus_flush_close_unref(bus);
  return asked;
}

class SessionImpl final : public Object::Impl<SessionImpl, Session, Event::Observer> {
 public:
  explicit SessionImpl(uint32_t id)
      : id_(id), events_(Object::Create<Event::Source>(u"CID_Event::Source")) {
    if (!events_) {
      throw Error::Internal("session", ErrorCode::Internal, "Cast<%s>", "IID_Event::Source");
    }
    // A session starts as logind says it is, when it answers: disconnected
    // when not active (another session has the seat), locked by its
    // LockedHint, remote by its Remote. Otherwise it starts logged on (it has
    // a process in it) and remote only as logind's files say.
    const AskedStates asked = AskLogind(id_);
    const std::string name = std::to_string(id_);
    const bool remote =
        asked.remote >= 0 ? asked.remote > 0 : sd_session_is_remote(name.c_str()) > 0;
    if (asked.active == 0) {
      connection_ = Disconnected;
    } else if (remote) {
      connection_ = ConnectedRemote;
    }
    if (asked.locked > 0) logon_ = Locked;
  }
  ~SessionImpl() override {
    if (notifications_) notifications_->Unsubscribe(cookie_);
  }

  uint32_t GetId() override { return id_; }
  FacePtr<Blocker> CreateBlocker() override {
    auto blocker = MakeObject<SessionBlockerImpl>(Self().template Cast<Session>());
    blocker->Start();
    return blocker;
  }
  FacePtr<Event::Source> GetEventSource() override {
    Follow();
    return events_;
  }
  uint32_t Subscribe(const FacePtr<Event::Observer>& observer, const BaseString& filter) override {
    Follow();
    return events_->Subscribe(observer, filter.empty() ? BaseString(u"session") : filter, false);
  }
  Value GetProperty(uint32_t number) override {
    const std::string name = std::to_string(id_);
    switch (number) {
      case 0:
        return Value(id_);
      case 1: {
        char* host = nullptr;
        if (sd_session_get_remote_host(name.c_str(), &host) < 0 || !host) return Value(u"");
        Value v(BaseString::FromUtf8(host));
        std::free(host);
        return v;
      }
      case 2: {
        const int remote = sd_session_is_remote(name.c_str());
        return remote < 0 ? Value() : Value(uint32_t(remote > 0 ? 2 : 0));
      }
      default:
        throw Error::Internal("session", ErrorCode::Internal, "bad-sess-prop(%d)", int(number));
    }
  }
  void GetStates(uint32_t& connectionState, uint32_t& logonState) override {
    std::lock_guard lock(mutex_);
    connectionState = connection_;
    logonState = logon_;
  }

  void OnEvent(const BaseString& topic, const PropertyMap& properties) override {
    const auto session = properties.find(u"session");
    if (session == properties.end() || session->second.GetType() != Value::Number ||
        session->second.GetNumber() != id_) {
      return;
    }
    PropertyMap changed;
    {
      std::lock_guard lock(mutex_);
      uint32_t connection = connection_, logon = logon_;
      Apply(topic.str(), connection, logon);
      if (connection == connection_ && logon == logon_) return;
      connection_ = connection;
      logon_ = logon;
      changed[u"session"] = Value(id_);
      changed[u"conn-state"] = Value(connection);
      changed[u"logon-state"] = Value(logon);
    }
    // Published without the lock, under the topic less its first level.
    const std::u16string& t = topic.str();
    const size_t slash = t.find(u'/');
    try {
      events_->Publish(BaseString(t.substr(slash + 1)), changed);
    } catch (const Error&) {
      // A subscriber's failure stays with the subscriber.
    }
  }

 private:
  void Follow() {
    std::lock_guard lock(followMutex_);
    if (followed_) return;
    followed_ = true;
    notifications_ = Object::Create<Win32::SystemNotificationSource>(
        Win32::kSystemNotificationSourceClsid);
    if (!notifications_) return;
    cookie_ = notifications_->SubscribeSession(MakeObject<SessionLink>(this->GetObject()), {});
  }

  const uint32_t id_;
  FacePtr<Event::Source> events_;
  std::mutex mutex_;
  uint32_t connection_ = ConnectedLocal;
  uint32_t logon_ = LoggedOn;
  std::mutex followMutex_;
  bool followed_ = false;
  FacePtr<Win32::SystemNotificationSource> notifications_;
  uint32_t cookie_ = 0;
};

uint32_t ProcessSession() {
  FILE* f = std::fopen("/proc/self/sessionid", "re");
  if (!f) return kNoSession;
  unsigned long id = kNoSession;
  if (std::fscanf(f, "%lu", &id) != 1) id = kNoSession;
  std::fclose(f);
  return uint32_t(id);
}

class SessionCreator final : public Object::SelfFactory<SessionCreator, Session::Creator> {
 public:
  static constexpr const char16_t* kClassId = kSessionCreatorClsid;

  FacePtr<Session> Create(const Value& which) override {
    uint32_t id;
    if (which.IsEmpty()) {
      id = CurrentSession();
    } else if (which.GetType() == Value::Number) {
      id = which.GetNumber();
    } else {
      throw Error::Internal("session", ErrorCode::Internal, "bad val type %d", int(which.GetType()));
    }
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.Find(id)) return found;
    FacePtr<Session> made = MakeObject<SessionImpl>(id);
    sessions_.Set(id, made);
    return made;
  }

 private:
  static uint32_t CurrentSession() {
    if (auto thread = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")) {
      const Value set = thread->GetContext(kSessionSlot);
      if (set.GetType() == Value::Number) return set.GetNumber();
    }
    return ProcessSession();
  }

  std::mutex mutex_;
  WeakMap<uint32_t, Session> sessions_;
};

Module::FactoryRegistration g_sessionCreator{SessionCreator::Instance()};

}  // namespace
}  // namespace System
