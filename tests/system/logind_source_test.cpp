// The notification source against logind's signals, end to end: a private
// bus started by the test, a stand-in logind on it, and the source pointed
// at that bus as its system bus. What the stand-in emits must come out as
// the numbered changes' topics; what somebody else on the bus emits under
// logind's names must not.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "system/SystemNotification.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnv.h"

namespace {

using TestSupport::Eventually;

class Recorder final : public Object::Impl<Recorder, Event::Observer> {
 public:
  void OnEvent(const BaseString& topic, const PropertyMap& properties) override {
    std::string entry = topic.ToUtf8();
    if (auto s = properties.find(u"session"); s != properties.end()) {
      entry += " " + std::to_string(s->second.GetNumber());
    }
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  size_t Count() { return Entries().size(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class LogindSource : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<TestSupport::PrivateBus>();
    env_ = std::make_unique<TestSupport::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());
    logind_ = std::make_unique<TestSupport::FakeLogind>(bus_->Address());
    source_ = Object::Create<Win32::SystemNotificationSource>(Win32::kSystemNotificationSourceClsid);
    ASSERT_TRUE(source_);
    recorder_ = MakeObject<Recorder>();
    source_->SubscribeSession(recorder_, {});
    source_->SubscribePower(recorder_, {});
  }
  void TearDown() override { source_ = {}; }

  std::unique_ptr<TestSupport::PrivateBus> bus_;
  std::unique_ptr<TestSupport::ScopedEnv> env_;
  std::unique_ptr<TestSupport::FakeLogind> logind_;
  FacePtr<Win32::SystemNotificationSource> source_;
  FacePtr<Recorder> recorder_;
};

TEST_F(LogindSource, LogindSignalsBecomeTheirTopics) {
  struct Case {
    std::function<void()> emit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {[&] { logind_->Lock("7"); }, {"sysnotify/session/user/lock 7"}},
      {[&] { logind_->Unlock("7"); }, {"sysnotify/session/user/unlock 7"}},
      {[&] { logind_->SessionNew("12"); }, {"sysnotify/session/user/logon 12"}},
      {[&] { logind_->SessionRemoved("12"); }, {"sysnotify/session/user/logoff 12"}},
      {[&] { logind_->PrepareForSleep(true); }, {"sysnotify/power/suspend/end/success"}},
      {[&] { logind_->PrepareForSleep(false); },
       {"sysnotify/power/resume/automatic", "sysnotify/power/resume/normal"}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    c.emit();
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    ASSERT_TRUE(Eventually([&] { return recorder_->Count() >= expected.size(); }))
        << expected.back();
    EXPECT_EQ(recorder_->Entries(), expected);
  }
}

TEST_F(LogindSource, SignalsFromAnotherSenderOrOfAnUnnumberedSessionAreIgnored) {
  TestSupport::FakeLogind impostor(bus_->Address(), false);
  impostor.Lock("7");
  impostor.PrepareForSleep(true);
  logind_->Lock("c2");  // a session without an audit number
  logind_->Unlock("7");
  ASSERT_TRUE(Eventually([&] { return recorder_->Count() >= 1; }));
  EXPECT_EQ(recorder_->Entries(), std::vector<std::string>{"sysnotify/session/user/unlock 7"});
}

TEST_F(LogindSource, ALogindThatStartsLaterIsHeardFromThen) {
  logind_.reset();  // gives up the name
  auto later = std::make_unique<TestSupport::FakeLogind>(bus_->Address());
  // The name's new owner is learnt from the bus in order with its signals.
  later->Lock("3");
  ASSERT_TRUE(Eventually([&] { return recorder_->Count() >= 1; }));
  EXPECT_EQ(recorder_->Entries(), std::vector<std::string>{"sysnotify/session/user/lock 3"});
}

TEST(LogindSourceWithoutBus, StartsAndReportsNothing) {
  TestSupport::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus");
  auto source = Object::Create<Win32::SystemNotificationSource>(Win32::kSystemNotificationSourceClsid);
  ASSERT_TRUE(source);
  auto recorder = MakeObject<Recorder>();
  EXPECT_NE(source->SubscribeSession(recorder, {}), 0u);
  EXPECT_NO_THROW(source->Enable(true));
  EXPECT_EQ(recorder->Count(), 0u);
}

}  // namespace
