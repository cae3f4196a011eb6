// System notifications: power, device and session changes, each published
// as an event whose topic names it ("sysnotify/session/user/lock") with
// properties ("wm", "session", ...). The changes are numbered as window
// messages and their wParam values, which stay the stable vocabulary here:
//
//   536 power       0 suspend/query      2 suspend/end/fail    4 suspend/end/success
//                   6 resume/critical    7 resume/normal       9 status/battery-low
//                  10 status            18 resume/automatic
//   537 device     23 hwconfig/query    24 hwconfig/end/success  25 hwconfig/end/fail
//               32768 device/arrive  32769 device/remove/query  32770 device/remove/end/fail
//               32771 device/remove/pending  32772 device/remove/end/success
//               32774 device/customevent
//   689 session     1 connection/connect/local   2 connection/disconnect/local
//                   3 connection/connect/remote  4 connection/disconnect/remote
//                   5 user/logon  6 user/logoff  7 user/lock  8 user/unlock  9 control
//
// On Linux the raw changes come from systemd-logind over the system bus
// (PrepareForSleep, SessionNew/SessionRemoved, a session's Lock/Unlock) and
// from udev (removable block devices); docs/PLATFORM-NOTES.md has the table.
#pragma once
#include <cstdint>
#include <optional>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Event.h"
#include "durev/Value.h"

namespace Win32 {

inline constexpr uint32_t kWmPowerBroadcast = 536;
inline constexpr uint32_t kWmDeviceChange = 537;
inline constexpr uint32_t kWmSessionChange = 689;

inline constexpr char16_t kSystemNotificationSourceClsid[] = u"CID_Win32::SystemNotificationSource";

// A device broadcast record as lParam of a device message points to it: a
// header of size (the whole record's bytes), type and a reserved word, then
// the type's own fields. Types: 2 volume (u32 unit mask, u16 flags),
// 3 port (UTF-16 name), 5 device interface (16-byte class GUID, UTF-16 name),
// 6 handle (u64 handle, u64 notification handle, 16-byte event GUID, i32
// name offset, data).
struct DeviceBroadcastHeader {
  uint32_t size;
  uint32_t deviceType;
  uint32_t reserved;
};
inline constexpr uint32_t kDeviceVolume = 2;
inline constexpr uint32_t kDevicePort = 3;
inline constexpr uint32_t kDeviceInterface = 5;
inline constexpr uint32_t kDeviceHandle = 6;

// One notification as the topic builder makes it.
struct Notification {
  BaseString topic;
  PropertyMap properties;
};

// The topic and properties of a message; nothing for a message or wParam
// that names no change. lParam is the session number of a session message,
// and the address of a device broadcast record (or 0) of a device message.
std::optional<Notification> BuildNotification(uint32_t message, uint64_t wParam, uint64_t lParam);

struct RawSystemNotificationSource : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Win32::RawSystemNotificationSource";
  using Base = BaseFace;
  struct Observer : BaseFace {
    static constexpr const char16_t IID[] = u"IID_Win32::RawSystemNotificationSource::Observer";
    using Base = BaseFace;
    // One change, on the source's thread. True asks to deny a query (nothing
    // here can be denied, so the answer is not used on Linux).
    virtual bool OnMessage(uint32_t message, uint64_t wParam, uint64_t lParam) = 0;
  };
  // Replaces the observer (held weakly; null stops delivery).
  virtual void SetObserver(const FacePtr<Observer>& observer) = 0;
  // Whether the source listens to anything (false where there is no system bus).
  virtual bool IsListening() = 0;
};

struct SystemNotificationSource : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Win32::SystemNotificationSource";
  using Base = BaseFace;
  // Turns delivery on or off; returns whether the raw source listens.
  virtual bool Enable(bool enable) = 0;
  // Device notifications. designation: a 16-byte Binary (an interface class
  // GUID) or a handle (a number or pointer Value); a GUID of another length
  // raises "sysnotify-add-dev: guid-size(%d)" (tag "sysnotify"). An empty
  // filter means "sysnotify/device". Returns the subscription's cookie.
  virtual uint32_t SubscribeDevice(const FacePtr<Event::Observer>& observer,
                                   const Value& designation, const BaseString& filter) = 0;
  // Empty filters mean "sysnotify/hwconfig", "sysnotify/session", "sysnotify/power".
  virtual uint32_t SubscribeHwConfig(const FacePtr<Event::Observer>& observer,
                                     const BaseString& filter) = 0;
  virtual uint32_t SubscribeSession(const FacePtr<Event::Observer>& observer,
                                    const BaseString& filter) = 0;
  virtual uint32_t SubscribePower(const FacePtr<Event::Observer>& observer,
                                  const BaseString& filter) = 0;
  // Ends a subscription made above.
  virtual bool Unsubscribe(uint32_t cookie) = 0;
};

}  // namespace Win32
