// "CID_Win32::SystemNotificationSource": the raw source's changes, named by
// the topic builder and published into an event source of the framework, to
// which the subscriptions go with their filters.
#include <atomic>
#include <mutex>

#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "system/LogindRawSource.h"
#include "system/SystemNotification.h"

namespace Win32 {
namespace {

constexpr uint32_t kGuidSize = 16;

class SystemNotificationSourceImpl final
    : public Object::Impl<SystemNotificationSourceImpl, SystemNotificationSource,
                          RawSystemNotificationSource::Observer> {
 public:
  SystemNotificationSourceImpl()
      : events_(Object::Create<Event::Source>(u"CID_Event::Source")) {
    if (!events_) {
      throw Error::Internal("sysnotify", ErrorCode::Internal, "Cast<%s>", "IID_Event::Source");
    }
  }
  ~SystemNotificationSourceImpl() override {
    if (raw_) raw_->SetObserver({});
  }

  bool Enable(bool enable) override {
    enabled_ = enable;
    return Raw()->IsListening();
  }
  uint32_t SubscribeDevice(const FacePtr<Event::Observer>& observer, const Value& designation,
                           const BaseString& filter) override {
    // Linux has no per-device registration: the designation is checked as
    // a registration would take it, and every device change is published.
    if (designation.GetType() == Value::BinaryData &&
        designation.GetBinary().GetSize() != kGuidSize) {
      throw Error::Internal("sysnotify", ErrorCode::Internal, "sysnotify-add-dev: guid-size(%d)",
                            int(designation.GetBinary().GetSize()));
    }
    return Subscribe(observer, filter, u"sysnotify/device");
  }
  uint32_t SubscribeHwConfig(const FacePtr<Event::Observer>& observer,
                             const BaseString& filter) override {
    return Subscribe(observer, filter, u"sysnotify/hwconfig");
  }
  uint32_t SubscribeSession(const FacePtr<Event::Observer>& observer,
                            const BaseString& filter) override {
    return Subscribe(observer, filter, u"sysnotify/session");
  }
  uint32_t SubscribePower(const FacePtr<Event::Observer>& observer,
                          const BaseString& filter) override {
    return Subscribe(observer, filter, u"sysnotify/power");
  }
  bool Unsubscribe(uint32_t cookie) override { return events_->Unsubscribe(cookie); }

  bool OnMessage(uint32_t message, uint64_t wParam, uint64_t lParam) override {
    if (!enabled_) return false;
    auto notification = BuildNotification(message, wParam, lParam);
    if (!notification) return false;
    try {
      events_->Publish(notification->topic, notification->properties);
    } catch (const Error&) {
      // A subscriber's failure is its own; the others were served.
    }
    return false;  // nothing is ever denied
  }

 private:
  uint32_t Subscribe(const FacePtr<Event::Observer>& observer, const BaseString& filter,
                     const char16_t* fallback) {
    Raw();
    return events_->Subscribe(observer, filter.empty() ? BaseString(fallback) : filter, false);
  }
  // The raw source starts with the first subscription.
  FacePtr<RawSystemNotificationSource> Raw() {
    std::lock_guard lock(mutex_);
    if (!raw_) {
      raw_ = CreateLogindRawSource();
      raw_->SetObserver(this->Self().template Cast<RawSystemNotificationSource::Observer>());
    }
    return raw_;
  }

  FacePtr<Event::Source> events_;
  std::mutex mutex_;
  FacePtr<RawSystemNotificationSource> raw_;
  std::atomic<bool> enabled_{true};
};

// One source per process, shared by whoever asks while it lives: one bus
// connection and one udev monitor, whatever the number of sessions.
FacePtr<BaseFace> SharedSource() {
  static std::mutex mutex;
  static auto* live = new BaseFace::WeakReference;  // outlives static destruction
  std::lock_guard lock(mutex);
  if (auto kept = live->LockObject()) return kept;
  FacePtr<BaseFace> made = Object::CreatorOf<SystemNotificationSourceImpl>();
  live->AttachObject(made.get());
  return made;
}

Module::FactoryRegistration g_source{{kSystemNotificationSourceClsid, &SharedSource}};

}  // namespace
}  // namespace Win32
