// The topic builder: a message and its wParam name one change, whose topic is
// assembled from one of three formats and two pieces, exactly as the table
// in include/system/SystemNotification.h lists them.
#include <cstdio>
#include <cstring>
#include <string>

#include "durev/Binary.h"
#include "system/SystemNotification.h"

namespace Win32 {
namespace {

// One row for each known pair of message and wParam; its topic is the format filled with first and
// then second.
struct TopicRow {
  uint32_t message;
  uint64_t wParam;
  const char* format;
  const char* first;
  const char* second;
};

constexpr const char kPower[] = "sysnotify/power/%s%s";
constexpr const char kDevice[] = "sysnotify/%s%s";
constexpr const char kSession[] = "sysnotify/session/%s%s";

// Each pair appears once. kWmPowerBroadcast with wParam 7 gives "sysnotify/power/resume/normal". A
// row with an empty part, such as session 9, gives "sysnotify/session/control".
constexpr TopicRow kTopics[] = {
    {kWmPowerBroadcast, 0, kPower, "suspend/", "query"},
    {kWmPowerBroadcast, 2, kPower, "suspend/", "end/fail"},
    {kWmPowerBroadcast, 4, kPower, "suspend/", "end/success"},
    {kWmPowerBroadcast, 6, kPower, "resume/", "critical"},
    {kWmPowerBroadcast, 7, kPower, "resume/", "normal"},
    {kWmPowerBroadcast, 9, kPower, "status/", "battery-low"},
    {kWmPowerBroadcast, 10, kPower, "status", ""},
    {kWmPowerBroadcast, 18, kPower, "resume/", "automatic"},
    {kWmDeviceChange, 23, kDevice, "hwconfig/", "query"},
    {kWmDeviceChange, 24, kDevice, "hwconfig/", "end/success"},
    {kWmDeviceChange, 25, kDevice, "hwconfig/", "end/fail"},
    {kWmDeviceChange, 32768, kDevice, "device/", "arrive"},
    {kWmDeviceChange, 32769, kDevice, "device/", "remove/query"},
    {kWmDeviceChange, 32770, kDevice, "device/", "remove/end/fail"},
    {kWmDeviceChange, 32771, kDevice, "device/", "remove/pending"},
    {kWmDeviceChange, 32772, kDevice, "device/", "remove/end/success"},
    {kWmDeviceChange, 32774, kDevice, "device/", "customevent"},
    {kWmSessionChange, 1, kSession, "connection/", "connect/local"},
    {kWmSessionChange, 2, kSession, "connection/", "disconnect/local"},
    {kWmSessionChange, 3, kSession, "connection/", "connect/remote"},
    {kWmSessionChange, 4, kSession, "connection/", "disconnect/remote"},
    {kWmSessionChange, 5, kSession, "user/", "logon"},
    {kWmSessionChange, 6, kSession, "user/", "logoff"},
    {kWmSessionChange, 7, kSession, "user/", "lock"},
    {kWmSessionChange, 8, kSession, "user/", "unlock"},
    {kWmSessionChange, 9, kSession, "", "control"},
};

// A record larger than this is taken for a broken size field.
constexpr uint32_t kMaxRecord = 64 * 1024;

// memcpy reads a field at any byte offset, without needing the record to be aligned for T.
template <class T>
T At(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// A NUL-ended UTF-16 name inside the record, from offset up to its end.
BaseString NameAt(const uint8_t* record, uint32_t size, size_t offset) {
  std::u16string name;
  // The name ends at the first NUL unit or at the last whole unit inside size, whichever comes
  // first, so a missing terminator never reads past the record.
  for (size_t at = offset; at + 2 <= size; at += 2) {
    const char16_t unit = At<char16_t>(record, at);
    if (unit == 0) break;
    name.push_back(unit);
  }
  return BaseString(name);
}

void AddDeviceRecord(const uint8_t* record, uint32_t size, bool customEvent,
                     PropertyMap& properties) {
  // The whole record is kept as binary, and the type at offset 4 chooses which further fields are
  // added.
  properties[u"lpdata"] = Value(Binary(record, size));
  switch (At<uint32_t>(record, 4)) {
    case kDeviceVolume:
      properties[u"device"] = Value(u"volume");
      // Each field is read only when size covers its end: the unit mask at bytes 12–15 needs 16,
      // the 16-byte class at 12 needs 28, the handle at 16 needs 24 and the event id at 32 needs
      // 48. A shorter record keeps just the device kind.
      if (size >= 16) properties[u"volume"] = Value(At<uint32_t>(record, 12));
      break;
    case kDevicePort:
      properties[u"device"] = Value(u"port");
      properties[u"port"] = Value(NameAt(record, size, 12));
      break;
    case kDeviceInterface:
      properties[u"device"] = Value(u"class");
      if (size >= 28) properties[u"class"] = Value(Binary(record + 12, 16));
      break;
    case kDeviceHandle:
      properties[u"device"] = Value(u"handle");
      if (size >= 24) properties[u"handle"] = Value::FromPointer(reinterpret_cast<const void*>(At<uint64_t>(record, 16)));
      // The event id is added only for custom events, which have wParam 32774.
      if (customEvent && size >= 48) properties[u"eventguid"] = Value(Binary(record + 32, 16));
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<Notification> BuildNotification(uint32_t message, uint64_t wParam, uint64_t lParam) {
  const TopicRow* row = nullptr;
  for (const auto& r : kTopics) {
    // The loop keeps the last match, which is also the only one, since each pair is listed once.
    if (r.message == message && r.wParam == wParam) row = &r;
  }
  // An unlisted pair yields no notification at all.
  if (!row) return std::nullopt;
  char topic[96];
  // 96 bytes hold the longest topic, "sysnotify/device/remove/end/success", which has 35
  // characters.
  std::snprintf(topic, sizeof topic, row->format, row->first, row->second);
  Notification n;
  n.topic = BaseString::FromUtf8(topic);
  n.properties[u"wm"] = Value(message);
  if (message == kWmSessionChange) {
    // For session changes, lParam is the session number, cut to 32 bits.
    n.properties[u"session"] = Value(uint32_t(lParam));
  } else if (message == kWmDeviceChange && lParam != 0) {
    // lParam is taken as the address of a record whose first four bytes give its size. A size
    // below the header or above 64 KiB adds no device fields.
    const auto* record = reinterpret_cast<const uint8_t*>(lParam);
    const uint32_t size = At<uint32_t>(record, 0);
    if (size >= sizeof(DeviceBroadcastHeader) && size <= kMaxRecord) {
      AddDeviceRecord(record, size, wParam == 32774, n.properties);
    }
  }
  return n;
}

}  // namespace Win32
