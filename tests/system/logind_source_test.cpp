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
#include "system/Session.h"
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

// Fast user switching: a session's Active going false and true is a
// disconnection and a connection, local or remote by the session's Remote.
TEST_F(LogindSource, ActiveChangesBecomeConnectionTopics) {
  logind_->AddSession("7", {.active = true, .remote = false});
  logind_->AddSession("8", {.active = true, .remote = true});
  using In = TestSupport::FakeLogind::ActiveIn;
  struct Case {
    std::string id;
    bool active;
    In in;  // Invalidated: the value is asked of logind
    std::string expected;
  };
  const Case cases[] = {
      {"7", false, In::Changed, "sysnotify/session/connection/disconnect/local 7"},
      {"7", true, In::Changed, "sysnotify/session/connection/connect/local 7"},
      {"8", false, In::Changed, "sysnotify/session/connection/disconnect/remote 8"},
      {"8", true, In::Changed, "sysnotify/session/connection/connect/remote 8"},
      {"7", false, In::Invalidated, "sysnotify/session/connection/disconnect/local 7"},
      {"8", true, In::Invalidated, "sysnotify/session/connection/connect/remote 8"},
      // A session logind does not answer for is taken as local.
      {"9", false, In::Changed, "sysnotify/session/connection/disconnect/local 9"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    logind_->SetActive(c.id, c.active, c.in);
    expected.push_back(c.expected);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count() >= expected.size(); })) << c.expected;
    EXPECT_EQ(recorder_->Entries(), expected);
  }
}

TEST_F(LogindSource, PropertyChangesFromAnotherSenderOrWithoutActiveAreIgnored) {
  logind_->AddSession("7", {});
  TestSupport::FakeLogind impostor(bus_->Address(), false);
  impostor.SetActive("7", false);
  logind_->SetActive("c2", false);  // a session without an audit number
  logind_->SetActive("7", false, TestSupport::FakeLogind::ActiveIn::Neither);
  logind_->Lock("7");  // the marker that all before was taken
  ASSERT_TRUE(Eventually([&] { return recorder_->Count() >= 1; }));
  EXPECT_EQ(recorder_->Entries(), std::vector<std::string>{"sysnotify/session/user/lock 7"});
}

// A session object starts as logind says and follows the connection changes.
TEST_F(LogindSource, ASessionStartsAsLogindSaysAndFollowsItsConnection) {
  struct Case {
    uint32_t id;
    TestSupport::FakeLogind::SessionState state;
    std::vector<std::pair<uint32_t, uint32_t>> states;  // at the start, then after false, true
  };
  const Case cases[] = {
      {21, {.active = true, .remote = false}, {{0, 1}, {2, 1}, {0, 1}}},
      {22, {.active = true, .remote = true}, {{1, 1}, {2, 1}, {1, 1}}},
      {23, {.active = false, .remote = false, .lockedHint = true}, {{2, 2}, {2, 2}, {0, 2}}},
  };
  auto creator = Object::Create<System::Session::Creator>(System::kSessionCreatorClsid);
  ASSERT_TRUE(creator);
  for (const auto& c : cases) {
    const std::string id = std::to_string(c.id);
    logind_->AddSession(id, c.state);
    auto session = creator->Create(Value(c.id));
    auto blocker = session->CreateBlocker();  // follows from here on
    auto states = [&] {
      std::pair<uint32_t, uint32_t> now;
      session->GetStates(now.first, now.second);
      return now;
    };
    EXPECT_EQ(states(), c.states[0]) << id;
    logind_->SetActive(id, false);
    logind_->SetActive(id, true);
    // What the session went through, in order, as its blocker hands it out.
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    for (size_t i = 1; i < c.states.size(); ++i) {
      if (c.states[i] != c.states[i - 1]) changes.push_back(c.states[i]);
    }
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    ASSERT_TRUE(Eventually([&] {
      std::pair<uint32_t, uint32_t> change;
      while (blocker->Take(change.first, change.second)) seen.push_back(change);
      return seen.size() >= changes.size();
    })) << id;
    EXPECT_EQ(seen, changes) << id;
    EXPECT_EQ(states(), c.states.back()) << id;
  }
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
