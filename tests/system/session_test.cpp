// Sessions: their states follow the session notifications that carry their
// number, each change is published once under the topic less its first
// level, the blocker hands the changes out in order, and the creator keeps
// one object per session. The notifications are fed straight into the
// process's notification source through its raw-source observer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "system/Session.h"
#include "system/SystemNotification.h"
#include "tests/support/ScopedEnv.h"

namespace {

// Logs each event as "topic conn,logon", using the numeric "conn-state" and "logon-state"
// properties. at() throws if either is missing.
class Recorder final : public Object::Impl<Recorder, Event::Observer> {
 public:
  void OnEvent(const BaseString& topic, const PropertyMap& p) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(topic.ToUtf8() + " " + std::to_string(p.at(u"conn-state").GetNumber()) +
                       "," + std::to_string(p.at(u"logon-state").GetNumber()));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class SessionTest : public ::testing::Test {
 protected:
  TestSupport::ScopedEnv noBus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  // Held for the whole test, so that the sessions share it.
  FacePtr<Win32::SystemNotificationSource> notifications_ =
      Object::Create<Win32::SystemNotificationSource>(Win32::kSystemNotificationSourceClsid);
  FacePtr<System::Session::Creator> creator_ =
      Object::Create<System::Session::Creator>(System::kSessionCreatorClsid);

  // Sends message 689 (the session group) with the session number as lParam, the way session
  // changes reach the notification source.
  void Session(uint32_t wParam, uint32_t session) {
    notifications_.Cast<Win32::RawSystemNotificationSource::Observer>()->OnMessage(689, wParam,
                                                                                   session);
  }
};

TEST_F(SessionTest, StatesFollowTheNotificationsOfItsOwnNumberAndEachChangeIsPublishedOnce) {
  ASSERT_TRUE(creator_);
  // Session 3 is the only one that must react, so every lParam other than 3 is foreign.
  auto session = creator_->Create(Value(3u));
  auto recorder = MakeObject<Recorder>();
  session->Subscribe(recorder, {});
  struct Step {
    uint32_t wParam;
    uint32_t session;
    // Published topics drop the leading "sysnotify/" level, as in "session/user/lock".
    std::string published;  // empty: nothing
  };
  const Step steps[] = {
      {7, 3, "session/user/lock 0,2"},
      {7, 4, ""},  // another session's
      {8, 3, "session/user/unlock 0,1"},
      {8, 3, ""},  // unchanged: once only
      {4, 3, "session/connection/disconnect/remote 2,1"},
      {3, 3, "session/connection/connect/remote 1,1"},
      {2, 3, "session/connection/disconnect/local 2,1"},
      {1, 3, "session/connection/connect/local 0,1"},
      {6, 3, "session/user/logoff 0,0"},
      {9, 3, ""},  // control: states kept
      {5, 3, "session/user/logon 0,1"},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    Session(step.wParam, step.session);
    // expected accumulates, so each step also checks that nothing extra was published.
    if (!step.published.empty()) expected.push_back(step.published);
    EXPECT_EQ(recorder->Entries(), expected) << "after " << step.wParam << "/" << step.session;
  }
  // 9 is a sentinel, so a GetStates that wrote nothing would fail. The result must match the last
  // published pair, 0,1.
  uint32_t connection = 9, logon = 9;
  session->GetStates(connection, logon);
  EXPECT_EQ(connection, System::ConnectedLocal);
  EXPECT_EQ(logon, System::LoggedOn);
}

TEST_F(SessionTest, TheBlockerHandsOutTheChangesInOrder) {
  auto session = creator_->Create(Value(5u));
  auto blocker = session->CreateBlocker();
  // Wait(0) returns at once. Before any change, nothing is pending.
  EXPECT_FALSE(blocker->Wait(0));
  Session(7, 5);
  Session(7, 5);  // no change
  Session(2, 5);
  Session(8, 5);
  // Lock gives (0,2). The repeated lock is dropped. A local disconnect gives (2,2), then unlock
  // gives (2,1). The queue keeps all three in order.
  const std::pair<uint32_t, uint32_t> expected[] = {{0, 2}, {2, 2}, {2, 1}};
  for (const auto& [c, l] : expected) {
    ASSERT_TRUE(blocker->Wait(0));
    uint32_t connection = 9, logon = 9;
    ASSERT_TRUE(blocker->Take(connection, logon));
    EXPECT_EQ(connection, c);
    EXPECT_EQ(logon, l);
  }
  EXPECT_FALSE(blocker->Wait(0));
  // A change back to the pair taken last is no change.
  Session(8, 5);
  EXPECT_FALSE(blocker->Wait(0));
}

TEST_F(SessionTest, TheBlockerRefusesAnEventWithoutNumberedStates) {
  auto session = creator_->Create(Value(6u));
  auto blocker = session->CreateBlocker();
  // conn-state given as a string instead of a number must make the blocker throw.
  PropertyMap bad{{u"conn-state", Value(u"local")}, {u"logon-state", Value(1u)}};
  try {
    blocker.Cast<Event::Observer>()->OnEvent(u"session/user/lock", bad);
    FAIL() << "taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "bad val type 2");
    EXPECT_EQ(e.GetLayers()[0].moduleTag, "session");
  }
}

TEST_F(SessionTest, TheCreatorKeepsOneObjectPerSessionAndChecksItsArguments) {
  auto first = creator_->Create(Value(3u));
  // The creator returns the same object for a session number it has seen, and a new one for
  // another number.
  EXPECT_EQ(creator_->Create(Value(3u)).get(), first.get());
  EXPECT_NE(creator_->Create(Value(4u)).get(), first.get());
  EXPECT_EQ(first->GetId(), 3u);
  // Property 0 is the session number. Any other index, such as 7 below, throws "bad-sess-prop(n)".
  EXPECT_EQ(first->GetProperty(0), Value(3u));
  try {
    creator_->Create(Value(u"3"));
    FAIL() << "a string was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "bad val type 2");
  }
  try {
    first->GetProperty(7);
    FAIL() << "property 7 was answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "bad-sess-prop(7)");
    EXPECT_EQ(e.GetLayers()[0].moduleTag, "session");
  }
  // The thread's own session comes first, else the process's.
  auto thread = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
  // An empty Value asks for the current session. The thread's context slot wins, so 42 comes back.
  thread->SetContext(System::kSessionSlot, Value(42u));
  EXPECT_EQ(creator_->Create(Value())->GetId(), 42u);
  thread->SetContext(System::kSessionSlot, Value());
  {
    // With the slot cleared, the answer must equal the kernel's session id for this process. The
    // "e" mode is glibc's close-on-exec flag.
    FILE* f = std::fopen("/proc/self/sessionid", "re");
    ASSERT_TRUE(f);
    unsigned long id = 0;
    ASSERT_EQ(std::fscanf(f, "%lu", &id), 1);
    std::fclose(f);
    EXPECT_EQ(creator_->Create(Value())->GetId(), uint32_t(id));
  }
}

}  // namespace
