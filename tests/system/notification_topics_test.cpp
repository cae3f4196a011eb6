// The topic builder against the table of numbered changes, the properties of
// each kind of change, and the notification source's subscriptions with
// their default filters, fed straight through its raw-source observer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "system/SystemNotification.h"
#include "tests/support/ScopedEnv.h"

namespace {

using Win32::BuildNotification;

// Each row pairs a message number and a wParam with the one topic BuildNotification must give it.
// The third argument is the lParam, and 0 stands for no record, so only the topic and "wm" are
// checked here.
TEST(NotificationTopics, EveryNumberedChangeHasItsTopic) {
  struct Row {
    uint32_t message;
    uint64_t wParam;
    const char16_t* topic;
  };
  // The rows cover every numbered change the builder knows: eight under power, nine under hwconfig
  // and device (both sent as 537, told apart by wParam), and nine under session.
  const Row rows[] = {
      {536, 0, u"sysnotify/power/suspend/query"},
      {536, 2, u"sysnotify/power/suspend/end/fail"},
      {536, 4, u"sysnotify/power/suspend/end/success"},
      {536, 6, u"sysnotify/power/resume/critical"},
      {536, 7, u"sysnotify/power/resume/normal"},
      {536, 9, u"sysnotify/power/status/battery-low"},
      {536, 10, u"sysnotify/power/status"},
      {536, 18, u"sysnotify/power/resume/automatic"},
      {537, 23, u"sysnotify/hwconfig/query"},
      {537, 24, u"sysnotify/hwconfig/end/success"},
      {537, 25, u"sysnotify/hwconfig/end/fail"},
      {537, 32768, u"sysnotify/device/arrive"},
      {537, 32769, u"sysnotify/device/remove/query"},
      {537, 32770, u"sysnotify/device/remove/end/fail"},
      {537, 32771, u"sysnotify/device/remove/pending"},
      {537, 32772, u"sysnotify/device/remove/end/success"},
      {537, 32774, u"sysnotify/device/customevent"},
      {689, 1, u"sysnotify/session/connection/connect/local"},
      {689, 2, u"sysnotify/session/connection/disconnect/local"},
      {689, 3, u"sysnotify/session/connection/connect/remote"},
      {689, 4, u"sysnotify/session/connection/disconnect/remote"},
      {689, 5, u"sysnotify/session/user/logon"},
      {689, 6, u"sysnotify/session/user/logoff"},
      {689, 7, u"sysnotify/session/user/lock"},
      {689, 8, u"sysnotify/session/user/unlock"},
      {689, 9, u"sysnotify/session/control"},
  };
  for (const auto& row : rows) {
    const auto n = BuildNotification(row.message, row.wParam, 0);
    ASSERT_TRUE(n) << row.message << "/" << row.wParam;
    EXPECT_EQ(n->topic, BaseString(row.topic)) << row.message << "/" << row.wParam;
    // Whatever the topic, the message number itself is always kept as "wm".
    EXPECT_EQ(n->properties.at(u"wm"), Value(row.message));
  }
  // Numbers that name no change: a plain device-node change, unknown wParams
  // and other messages.
  const std::pair<uint32_t, uint64_t> none[] = {{537, 7}, {536, 1}, {536, 11}, {689, 0},
                                                {689, 10}, {537, 32773}, {16, 0}};
  for (const auto& [message, wParam] : none) {
    EXPECT_FALSE(BuildNotification(message, wParam, 0)) << message << "/" << wParam;
  }
}

TEST(NotificationTopics, SessionChangesCarryTheSessionNumber) {
  // 689 with wParam 7 is the session lock from the table. The lParam 42 becomes the "session"
  // property, so the map holds exactly "wm" and "session".
  const auto n = BuildNotification(689, 7, 42);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->properties.size(), 2u);
  EXPECT_EQ(n->properties.at(u"session"), Value(42u));
  EXPECT_EQ(BuildNotification(536, 4, 0)->properties.size(), 1u) << "only \"wm\"";
}

// Device broadcast records laid out by hand: header (size, type, reserved),
// then the type's fields.
std::vector<uint8_t> Record(uint32_t type, const std::vector<uint8_t>& body, uint32_t size = 0) {
  // A size of 0 means the real length, header plus body. A record with a volume body of 8 bytes
  // gets 20.
  const uint32_t total = size ? size : uint32_t(12 + body.size());
  // The buffer is never shorter than header plus body, even when a smaller size is claimed.
  // Record(2, {}, 4) yields 12 bytes whose size field says 4.
  std::vector<uint8_t> r(std::max<size_t>(12 + body.size(), total));
  std::memcpy(r.data(), &total, 4);
  std::memcpy(r.data() + 4, &type, 4);
  std::copy(body.begin(), body.end(), r.begin() + 12);
  return r;
}

TEST(NotificationTopics, DeviceRecordsBecomeTheirKindAndFields) {
  std::vector<uint8_t> guid(16);
  for (int i = 0; i < 16; ++i) guid[i] = uint8_t(0xA0 + i);

  // The body bytes are little-endian, so the unit mask reads as 4, which is what the "volume"
  // property must hold.
  auto volume = Record(2, {0x04, 0, 0, 0, 1, 0, 0, 0});  // unit mask 4, flags 1
  // "COM1" in UTF-16 with its terminating zero makes a 10-byte body, and the "port" property must
  // read back as the plain string.
  auto port = Record(3, {'C', 0, 'O', 0, 'M', 0, '1', 0, 0, 0});
  std::vector<uint8_t> interfaceBody = guid;
  // The GUID is padded to 20 bytes, but only its first 16 must come back as "class".
  interfaceBody.resize(20);
  auto deviceInterface = Record(5, interfaceBody);
  std::vector<uint8_t> handleBody(44);  // pad, handle, notify handle, event GUID, offset, data
  // Bytes 4 and 5 of the body, read little-endian, make the handle 0x5678 that the "handle"
  // property must equal.
  handleBody[4] = 0x78;
  handleBody[5] = 0x56;
  // The event GUID sits 20 bytes into the body, which is 32 into the record.
  std::memcpy(handleBody.data() + 20, guid.data(), 16);
  auto handle = Record(6, handleBody);
  // 12 header bytes plus 44 body bytes. The "lpdata" check below relies on the whole 56 being
  // copied.
  ASSERT_EQ(handle.size(), 56u);

  const auto v = BuildNotification(537, 32768, reinterpret_cast<uint64_t>(volume.data()));
  EXPECT_EQ(v->properties.at(u"device"), Value(u"volume"));
  EXPECT_EQ(v->properties.at(u"volume"), Value(4u));
  // "lpdata" carries the record as given, its 20 bytes, next to the fields decoded from it.
  EXPECT_EQ(v->properties.at(u"lpdata"), Value(Binary(volume.data(), uint32_t(volume.size()))));

  const auto p = BuildNotification(537, 32772, reinterpret_cast<uint64_t>(port.data()));
  EXPECT_EQ(p->properties.at(u"device"), Value(u"port"));
  EXPECT_EQ(p->properties.at(u"port"), Value(u"COM1"));

  const auto c = BuildNotification(537, 32768, reinterpret_cast<uint64_t>(deviceInterface.data()));
  EXPECT_EQ(c->properties.at(u"device"), Value(u"class"));
  EXPECT_EQ(c->properties.at(u"class"), Value(Binary(guid.data(), 16)));

  const auto h = BuildNotification(537, 32774, reinterpret_cast<uint64_t>(handle.data()));
  EXPECT_EQ(h->topic, BaseString(u"sysnotify/device/customevent"));
  EXPECT_EQ(h->properties.at(u"device"), Value(u"handle"));
  EXPECT_EQ(h->properties.at(u"handle"), Value::FromPointer(reinterpret_cast<const void*>(0x5678)));
  EXPECT_EQ(h->properties.at(u"eventguid"), Value(Binary(guid.data(), 16)));
  EXPECT_EQ(h->properties.at(u"lpdata").GetBinary().GetSize(), 56u);
  // The event GUID belongs to custom events alone.
  EXPECT_EQ(BuildNotification(537, 32768, reinterpret_cast<uint64_t>(handle.data()))
                ->properties.count(u"eventguid"),
            0u);
  // A record whose size field is below a header is not read.
  auto broken = Record(2, {}, 4);
  // With no device fields and no "lpdata", only "wm" remains.
  EXPECT_EQ(BuildNotification(537, 32768, reinterpret_cast<uint64_t>(broken.data()))
                ->properties.size(),
            1u);
}

// Keeps each topic it is sent, in order of arrival. The mutex guards the list between OnEvent and
// Topics.
class Recorder final : public Object::Impl<Recorder, Event::Observer> {
 public:
  void OnEvent(const BaseString& topic, const PropertyMap&) override {
    std::lock_guard lock(mutex_);
    topics_.push_back(topic.ToUtf8());
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mutex_);
    return topics_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> topics_;
};

class NotificationSource : public ::testing::Test {
 protected:
  // No bus at all here: the source starts all the same.
  TestSupport::ScopedEnv noBus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  FacePtr<Win32::SystemNotificationSource> source_ =
      Object::Create<Win32::SystemNotificationSource>(Win32::kSystemNotificationSourceClsid);
  // Calls the source's raw-source observer directly, so messages arrive without any real
  // notification window. The lParam defaults to 0, which gives device messages no record.
  void Feed(uint32_t message, uint64_t wParam, uint64_t lParam = 0) {
    source_.Cast<Win32::RawSystemNotificationSource::Observer>()->OnMessage(message, wParam, lParam);
  }
};

TEST_F(NotificationSource, EachSubscriptionGetsItsOwnKindOrItsFilter) {
  ASSERT_TRUE(source_);
  // Empty filters give each Subscribe call its own kind of topic. Device takes a 16-byte GUID, and
  // a given filter replaces the kind entirely.
  auto session = MakeObject<Recorder>(), power = MakeObject<Recorder>(),
       hw = MakeObject<Recorder>(), device = MakeObject<Recorder>(),
       disconnects = MakeObject<Recorder>(), either = MakeObject<Recorder>();
  source_->SubscribeSession(session, {});
  source_->SubscribePower(power, {});
  source_->SubscribeHwConfig(hw, {});
  source_->SubscribeDevice(device, Value(Binary(16)), {});
  source_->SubscribeSession(disconnects, u"sysnotify/session/connection/disconnect");
  // Filters are prefixes joined by ':'. Though subscribed as a session observer, `either` hears a
  // power resume and nothing else of power.
  source_->SubscribeSession(either, u"sysnotify/power/resume:sysnotify/session/user/lock");
  // Nothing is delivered until Enable(true). The unlock fed while disabled reaches no recorder,
  // not even `session`.
  source_->Enable(true);

  Feed(689, 7, 3);
  Feed(689, 2, 3);
  Feed(689, 4, 3);
  Feed(536, 18);
  Feed(537, 23);
  Feed(537, 32768);
  Feed(537, 7);  // no change: nobody hears of it
  source_->Enable(false);
  Feed(689, 8, 3);  // delivery off
  source_->Enable(true);
  Feed(536, 4);

  using V = std::vector<std::string>;
  // Only the three session messages that arrived while enabled, in feeding order. The connect
  // messages never fed are absent.
  EXPECT_EQ(session->Topics(), (V{"sysnotify/session/user/lock",
                                  "sysnotify/session/connection/disconnect/local",
                                  "sysnotify/session/connection/disconnect/remote"}));
  EXPECT_EQ(power->Topics(),
            (V{"sysnotify/power/resume/automatic", "sysnotify/power/suspend/end/success"}));
  EXPECT_EQ(hw->Topics(), (V{"sysnotify/hwconfig/query"}));
  EXPECT_EQ(device->Topics(), (V{"sysnotify/device/arrive"}));
  EXPECT_EQ(disconnects->Topics(), (V{"sysnotify/session/connection/disconnect/local",
                                      "sysnotify/session/connection/disconnect/remote"}));
  EXPECT_EQ(either->Topics(),
            (V{"sysnotify/session/user/lock", "sysnotify/power/resume/automatic"}));
}

// Device GUIDs must be exactly 16 bytes. A 20-byte one throws an Error whose text code names the
// size, under module tag "sysnotify".
TEST_F(NotificationSource, ADeviceGuidOfAnotherLengthIsRefused) {
  ASSERT_TRUE(source_);
  auto observer = MakeObject<Recorder>();
  try {
    source_->SubscribeDevice(observer, Value(Binary(20)), {});
    FAIL() << "a 20-byte GUID was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "sysnotify-add-dev: guid-size(20)");
    EXPECT_EQ(e.GetLayers()[0].moduleTag, "sysnotify");
  }
  // A handle designation is taken, and so is a value of another type.
  EXPECT_NE(source_->SubscribeDevice(observer, Value::FromPointer(nullptr), {}), 0u);
  EXPECT_NE(source_->SubscribeDevice(observer, Value(u"none"), {}), 0u);
}

}  // namespace
