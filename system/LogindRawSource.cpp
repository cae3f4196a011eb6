/*
 * Turns systemd-logind signals on the system bus and udev block-device events into numbered
 * notification messages for one observer. Listener owns an sd-event loop to which both the bus
 * connection and the device monitor are attached. LogindRawSourceImpl registers that loop's
 * descriptor with a background event loop, whose callbacks call Dispatch. Every handler ends in
 * Deliver, which calls the observer's OnMessage on that loop's thread. The Listener is held
 * through shared_ptr copies captured by those callbacks, so it stays alive while one of them still
 * runs. The observer is kept only as a weak reference, swapped under mutex_.
 */
#include "system/LogindRawSource.h"

#include <errno.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>

#include <cstdlib>
#include <deque>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "durev/Impl.h"
#include "durev/Mt.h"
#include "durev/Object.h"

namespace Win32 {
namespace {

// Well-known bus name of logind; only signals whose sender equals its current unique owner,
// tracked in owner_, are taken.
constexpr char kLogin[] = "org.freedesktop.login1";
// Session object paths are this prefix plus the escaped session id, which sd_bus_path_decode
// strips off and unescapes.
constexpr char kSessionPrefix[] = "/org/freedesktop/login1/session";

// The bus, the udev monitor and the observer; shared with the loop's
// callback so that it outlives a callback still running while the source dies.
class Listener {
 public:
  // Slots are released before the bus they were added to. sd_bus_flush_close_unref sends whatever
  // is still queued before closing. The event loop goes last, since the bus and the monitor are
  // attached to it.
  ~Listener() {
    for (auto* slot : slots_) sd_bus_slot_unref(slot);
    if (monitor_) sd_device_monitor_unref(monitor_);
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (event_) sd_event_unref(event_);
  }

  // Connects and subscribes; false (and nothing held) when there is no bus.
  bool Start() {
    // The event loop must exist before either source, as both attach to it. Start is true when at
    // least one of bus and udev came up, so a machine without a system bus still reports devices.
    if (sd_event_new(&event_) < 0) return false;
    const bool bus = StartBus();
    const bool udev = StartUdev();
    return bus || udev;
  }
  int GetFd() const { return sd_event_get_fd(event_); }
  // Dispatches whatever is ready, without waiting.
  void Dispatch() {
    // sd_event_run with a zero timeout returns a positive value after dispatching an event and 0
    // when nothing is pending, so this drains every ready event without blocking; a negative error
    // also ends the loop.
    while (sd_event_run(event_, 0) > 0) {
    }
  }

  void SetObserver(const FacePtr<RawSystemNotificationSource::Observer>& observer) {
    // The observer is held weakly, so the source never keeps it alive; an empty pointer clears it,
    // and later deliveries are dropped.
    std::lock_guard lock(mutex_);
    observer_.AttachObject(observer ? observer->GetObject() : nullptr);
  }

 private:
  bool StartBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    bus_ = bus;
    // The few properties asked on the loop's thread never hold it up for long.
    sd_bus_set_method_call_timeout(bus_, 5'000'000);
    // Before the name's owner is asked, so that a change in between is seen.
    if (!Match("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
               "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
               "arg0='org.freedesktop.login1'",
               &Listener::OnOwnerChanged) ||
        !Match("type='signal',interface='org.freedesktop.login1.Manager',"
               "path='/org/freedesktop/login1'",
               &Listener::OnManager) ||
        !Match("type='signal',interface='org.freedesktop.login1.Session'",
               &Listener::OnSession) ||
        !Match("type='signal',interface='org.freedesktop.DBus.Properties',"
               "member='PropertiesChanged',path_namespace='/org/freedesktop/login1/session',"
               "arg0='org.freedesktop.login1.Session'",
               &Listener::OnSessionProperties)) {
      // Drop releases the slots made so far and the connection, and leaves bus_ null, so the udev
      // side can still run alone.
      Drop();
      return false;
    }
    sd_bus_message* reply = nullptr;
    // Fetches the initial owner. If the call fails, for example because logind is not running,
    // owner_ stays empty and every login1 signal is ignored until NameOwnerChanged names an owner.
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply, "s",
                           kLogin) >= 0) {
      const char* owner = nullptr;
      if (sd_bus_message_read(reply, "s", &owner) >= 0 && owner) SetOwner(owner);
      sd_bus_message_unref(reply);
    }
    // Attaching hands the bus's incoming messages to the event loop that Dispatch runs; without it
    // no handler would ever be called.
    if (sd_bus_attach_event(bus_, event_, SD_EVENT_PRIORITY_NORMAL) < 0) {
      Drop();
      return false;
    }
    return true;
  }
  void Drop() {
    for (auto* slot : slots_) sd_bus_slot_unref(slot);
    slots_.clear();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  // Each handler is stored as a HandlerEntry in a deque. emplace_back keeps earlier elements at
  // their addresses, so the pointer given to sd-bus as userdata stays valid for the Listener's
  // life. The captureless lambda converts to the C callback and calls the member function through
  // it.
  bool Match(const char* rule, int (Listener::*handler)(sd_bus_message*)) {
    sd_bus_slot* slot = nullptr;
    const int rc = sd_bus_add_match(
        bus_, &slot, rule,
        [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
          auto* entry = static_cast<HandlerEntry*>(userdata);
          try {
            return (entry->self->*entry->handler)(m);
          } catch (...) {
            return 0;  // an observer's failure never stops the listening
          }
        },
        &entries_.emplace_back(HandlerEntry{this, handler}));
    if (rc < 0) return false;
    slots_.push_back(slot);
    return true;
  }

  void SetOwner(const char* owner) {
    std::lock_guard lock(mutex_);
    // An empty owner, meaning the name was released or null was given, makes FromLogin reject
    // every signal.
    owner_ = owner ? owner : "";
  }
  bool FromLogin(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    std::lock_guard lock(mutex_);
    // Compares the sender's unique name with owner_ under mutex_, the same lock that guards the
    // observer.
    return sender && !owner_.empty() && owner_ == sender;
  }

  int OnOwnerChanged(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    // Taken only from the bus daemon itself. The third argument is the new owner, which is empty
    // when the name was dropped and then stops all login1 signals.
    if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (name && std::strcmp(name, kLogin) == 0) SetOwner(after);
    return 0;
  }
  int OnManager(sd_bus_message* m) {
    if (!FromLogin(m)) return 0;
    if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForSleep")) {
      int starting = 0;
      if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
      // True means the system is about to sleep (wParam 4). False means it woke, reported as
      // resume/automatic (18) and then resume/normal (7), in that order.
      if (starting) {
        Deliver(kWmPowerBroadcast, 4, 0);
      } else {
        Deliver(kWmPowerBroadcast, 18, 0);
        Deliver(kWmPowerBroadcast, 7, 0);
      }
    } else if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "SessionNew") ||
               sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "SessionRemoved")) {
      const char* id = nullptr;
      const char* path = nullptr;
      if (sd_bus_message_read(m, "so", &id, &path) < 0) return 0;
      uint32_t session;
      // Sessions whose id is not a plain decimal number are not reported.
      if (!SessionNumber(id, session)) return 0;
      const bool added = std::strcmp(sd_bus_message_get_member(m), "SessionNew") == 0;
      // A removed session forgets its cached Remote flag, so a later session reusing the number is
      // queried afresh.
      if (!added) remote_.erase(session);
      Deliver(kWmSessionChange, added ? 5 : 6, session);
    }
    return 0;
  }
  int OnSession(sd_bus_message* m) {
    if (!FromLogin(m)) return 0;
    const bool lock = sd_bus_message_is_signal(m, "org.freedesktop.login1.Session", "Lock");
    const bool unlock = sd_bus_message_is_signal(m, "org.freedesktop.login1.Session", "Unlock");
    if (!lock && !unlock) return 0;
    char* id = nullptr;
    // The session id is taken from the signal's object path. The decoded string is allocated by
    // sd-bus and freed right after parsing.
    if (sd_bus_path_decode(sd_bus_message_get_path(m), kSessionPrefix, &id) <= 0) return 0;
    uint32_t session;
    const bool numbered = SessionNumber(id, session);
    std::free(id);
    if (numbered) Deliver(kWmSessionChange, lock ? 7 : 8, session);
    return 0;
  }
  // A session's Active turning true is a connection, false a disconnection
  // (the user switched seats or terminals); local or remote by its Remote.
  int OnSessionProperties(sd_bus_message* m) {
    if (!FromLogin(m)) return 0;
    const char* path = sd_bus_message_get_path(m);
    char* id = nullptr;
    if (!path || sd_bus_path_decode(path, kSessionPrefix, &id) <= 0) return 0;
    uint32_t session;
    const bool numbered = SessionNumber(id, session);
    std::free(id);
    if (!numbered) return 0;
    const char* interface = nullptr;
    // PropertiesChanged carries the interface name, a dictionary of changed values and an array of
    // invalidated names, read here in that order.
    if (sd_bus_message_read(m, "s", &interface) < 0 || !interface ||
        std::strcmp(interface, "org.freedesktop.login1.Session") != 0) {
      return 0;
    }
    int active = -1;  // -1 not carried, -2 invalidated (to be asked)
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    for (;;) {
      // enter_container returns 0 at the end of the array and a negative value on a malformed
      // message. Any parse error drops the whole signal, and nothing is delivered.
      const int entered = sd_bus_message_enter_container(m, 'e', "sv");
      if (entered <= 0) {
        if (entered < 0) return 0;
        break;
      }
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || !name) return 0;
      if (std::strcmp(name, "Active") == 0) {
        int value = 0;
        if (sd_bus_message_read(m, "v", "b", &value) < 0) return 0;
        active = value ? 1 : 0;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
    // The invalidated list is read only when Active was not among the changed values. An
    // invalidated Active is then fetched with a blocking call, bounded by the 5 s timeout set in
    // StartBus.
    if (active == -1) {
      char** invalidated = nullptr;
      if (sd_bus_message_read_strv(m, &invalidated) >= 0 && invalidated) {
        for (char** name = invalidated; *name; ++name) {
          if (std::strcmp(*name, "Active") == 0) active = -2;
        }
      }
      if (invalidated) {
        for (char** name = invalidated; *name; ++name) std::free(*name);
        std::free(invalidated);
      }
    }
    if (active == -1) return 0;
    if (active == -2) {
      int value = 0;
      if (sd_bus_get_property_trivial(bus_, kLogin, path, "org.freedesktop.login1.Session",
                                      "Active", nullptr, 'b', &value) < 0) {
        return 0;
      }
      active = value ? 1 : 0;
    }
    const bool remote = IsRemote(session, path);
    // For example, session 12 becoming active while not remote gives kWmSessionChange with wParam
    // 1 and lParam 12; the same session as a remote one would give wParam 3.
    Deliver(kWmSessionChange, remote ? (active ? 3 : 4) : (active ? 1 : 2), session);
    return 0;
  }
  // Asked of logind once per session; local when it does not say.
  bool IsRemote(uint32_t session, const char* path) {
    if (const auto it = remote_.find(session); it != remote_.end()) return it->second;
    int value = 0;
    if (sd_bus_get_property_trivial(bus_, kLogin, path, "org.freedesktop.login1.Session",
                                    "Remote", nullptr, 'b', &value) < 0) {
      return false;  // not remembered: asked again next time
    }
    return remote_[session] = value != 0;
  }

  // logind names sessions after their audit session number where there is
  // one; a session without ("c1") is none of the numbered sessions here.
  static bool SessionNumber(const char* id, uint32_t& out) {
    // strtoul would accept leading spaces and a sign. The first-digit test rejects these, *end
    // rejects trailing text, and the range check matters where unsigned long is 64-bit. "12" gives
    // 12; "c1" fails at its first character.
    if (!id || !*id) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(id, &end, 10);
    if (errno || *end || id[0] < '0' || id[0] > '9' || n > 0xFFFFFFFFul) return false;
    out = uint32_t(n);
    return true;
  }

  bool StartUdev() {
    // A udev failure leaves monitor_ null and does not affect the bus side.
    if (sd_device_monitor_new(&monitor_) < 0) {
      monitor_ = nullptr;
      return false;
    }
    // Only the block subsystem is watched. If any step fails, monitor_ is set back to null by the
    // return value of its unref.
    if (sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
        sd_device_monitor_attach_event(monitor_, event_) < 0 ||
        sd_device_monitor_start(
            monitor_,
            [](sd_device_monitor*, sd_device* device, void* userdata) -> int {
              try {
                static_cast<Listener*>(userdata)->OnDevice(device);
              } catch (...) {
              }
              return 0;
            },
            this) < 0) {
      monitor_ = sd_device_monitor_unref(monitor_);
      return false;
    }
    return true;
  }
  static bool Removable(sd_device* device) {
    // Walks from the device up through its parent disks, and the first "removable" attribute found
    // decides ('1' means removable). If none is found, a device whose ID_BUS is usb counts as
    // removable.
    for (sd_device* d = device; d;) {
      const char* removable = nullptr;
      if (sd_device_get_sysattr_value(d, "removable", &removable) >= 0 && removable) {
        return removable[0] == '1';
      }
      sd_device* parent = nullptr;
      // Stops when there is no parent disk or the lookup returns the same device, so the walk
      // cannot loop on itself.
      if (sd_device_get_parent_with_subsystem_devtype(d, "block", "disk", &parent) < 0 ||
          parent == d) {
        break;
      }
      d = parent;
    }
    const char* bus = nullptr;
    return sd_device_get_property_value(device, "ID_BUS", &bus) >= 0 && bus &&
           std::strcmp(bus, "usb") == 0;
  }
  void OnDevice(sd_device* device) {
    sd_device_action_t action;
    if (sd_device_get_action(device, &action) < 0) return;
    // Other actions, such as change or move, are ignored.
    if (action != SD_DEVICE_ADD && action != SD_DEVICE_REMOVE) return;
    // Only additions are filtered by Removable; every block-device removal is passed on.
    if (action == SD_DEVICE_ADD && !Removable(device)) return;
    // A volume record: the header, a unit mask (no drive letters here: 0)
    // and the flags.
    struct {
      DeviceBroadcastHeader header;
      uint32_t unitMask;
      uint16_t flags;
      uint16_t pad;
    } record{{20, kDeviceVolume, 0}, 0, 0, 0};
    // The record lives in this stack frame, so the pointer in lParam is valid only while OnMessage
    // runs. 32768 is the arrival code and 32772 the removal code.
    Deliver(kWmDeviceChange, action == SD_DEVICE_ADD ? 32768 : 32772,
            reinterpret_cast<uint64_t>(&record));
  }

  void Deliver(uint32_t message, uint64_t wParam, uint64_t lParam) {
    FacePtr<RawSystemNotificationSource::Observer> observer;
    {
      // The weak reference is turned into a strong one under the lock, so a concurrent SetObserver
      // cannot free the observer during the call.
      std::lock_guard lock(mutex_);
      observer = observer_.Lock<RawSystemNotificationSource::Observer>();
    }
    // Outside the lock: an observer may replace itself from here.
    if (observer) observer->OnMessage(message, wParam, lParam);
  }

  struct HandlerEntry {
    Listener* self;
    int (Listener::*handler)(sd_bus_message*);
  };

  sd_event* event_ = nullptr;
  sd_bus* bus_ = nullptr;
  sd_device_monitor* monitor_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::deque<HandlerEntry> entries_;
  std::mutex mutex_;
  std::string owner_;
  BaseFace::WeakReference observer_;
  std::map<uint32_t, bool> remote_;  // only on the loop's thread
};

class LogindRawSourceImpl final
    : public Object::Impl<LogindRawSourceImpl, RawSystemNotificationSource> {
 public:
  // When neither source starts, no background loop is made and IsListening stays false; the object
  // still accepts an observer.
  LogindRawSourceImpl() : listener_(std::make_shared<Listener>()) {
    if (!listener_->Start()) return;
    loop_ = Object::Create<Mt::EventLoop>(u"CID_Mt::BackgroundLoop");
    if (!loop_) return;
    std::shared_ptr<Listener> listener = listener_;
    // The lambdas capture a shared_ptr copy, so the Listener outlives this object for as long as
    // the background loop may still call Dispatch.
    watch_ = loop_->Watch(listener->GetFd(), POLLIN, [listener](short) { listener->Dispatch(); });
    // Whatever arrived while the matches were being set up.
    loop_->Post([listener] { listener->Dispatch(); });
    listening_ = true;
  }
  ~LogindRawSourceImpl() override {
    // Clearing the observer first means a Dispatch already running on the loop's thread delivers
    // nothing further. The watch is removed next, and the Listener is freed when its last captured
    // copy goes.
    listener_->SetObserver({});
    if (loop_) loop_->Unwatch(watch_);
  }
  void SetObserver(const FacePtr<Observer>& observer) override { listener_->SetObserver(observer); }
  bool IsListening() override { return listening_; }

 private:
  std::shared_ptr<Listener> listener_;
  FacePtr<Mt::EventLoop> loop_;
  uint32_t watch_ = 0;
  bool listening_ = false;
};

}  // namespace

FacePtr<RawSystemNotificationSource> CreateLogindRawSource() {
  return MakeObject<LogindRawSourceImpl>();
}

}  // namespace Win32
