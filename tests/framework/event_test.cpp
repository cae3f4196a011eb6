/*
 * These tests drive an event source created by class id, with Recorder observers that append one
 * "name:topic:wm" line per delivery to a shared log. Each subscription joins an observer, a topic
 * filter and a weak flag, and returns a cookie that Unsubscribe takes. Publish hands the topic and
 * properties to each matching subscription in subscription order and returns how many it reached.
 * The tests check filter matching, per-subscription and per-observer removal, the end of weak
 * subscriptions, re-entrant removal during a publish, and an observer error that reaches the
 * publisher only after every observer has run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Object.h"

namespace {

// Test observer: several Recorders share one log vector, which the caller owns and which must
// outlive them, so the log shows the order of delivery across observers.
class Recorder final : public Object::Impl<Recorder, Event::Observer> {
 public:
  explicit Recorder(std::vector<std::string>* log, std::string name,
                    std::function<void()> hook = {})
      : log_(log), name_(std::move(name)), hook_(std::move(hook)) {}
  // A missing "wm" property is logged as 0, so a publish with empty properties on topic "t" gives
  // "name:t:0".
  void OnEvent(const BaseString& topic, const PropertyMap& properties) override {
    auto it = properties.find(u"wm");
    log_->push_back(name_ + ":" + topic.ToUtf8() + ":" +
                    std::to_string(it == properties.end() ? 0 : it->second.GetNumber()));
    // The hook runs after the log line is written, so an observer whose hook throws or
    // unsubscribes still shows up in the log.
    if (hook_) hook_();
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  std::function<void()> hook_;
};

// EXPECT_TRUE does not stop the test, so a failed creation still returns a null pointer and the
// caller fails on its first use.
FacePtr<Event::Source> NewSource() {
  auto s = Object::Create<Event::Source>(u"CID_Event::Source");
  EXPECT_TRUE(s);
  return s;
}

}  // namespace

TEST(Event, TopicFilters) {
  struct Case {
    std::u16string_view filter, topic;
    bool match;
  };
  // By the expectations, a filter is a ':'-separated list of prefixes matched case-sensitively,
  // and any one of them may match. For example, "sysnotify/power:sysnotify/hwconfig" matches
  // "sysnotify/hwconfig/query" through its second part. A filter longer than the topic never
  // matches.
  const Case cases[] = {
      {u"sysnotify/session/connection/disconnect", u"sysnotify/session/connection/disconnect/local", true},
      {u"sysnotify/session/connection/disconnect", u"sysnotify/session/connection/disconnect/remote", true},
      {u"sysnotify/session/connection/disconnect", u"sysnotify/session/connection/connect/local", false},
      {u"sysnotify/power:sysnotify/hwconfig", u"sysnotify/hwconfig/query", true},
      {u"sysnotify/power:sysnotify/hwconfig", u"sysnotify/device/arrive", false},
      {u"", u"anything", true},
      {u"a::b", u"zzz", true},  // an empty prefix matches everything
      {u"Sysnotify", u"sysnotify/power", false},
      {u"sysnotify/power/suspend/query/more", u"sysnotify/power/suspend/query", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Event::TopicMatches(c.filter, c.topic), c.match)
        << Narrow(c.filter) << " / " << Narrow(c.topic);
  }
}

TEST(Event, PublishReachesMatchingSubscriptionsInOrder) {
  auto source = NewSource();
  std::vector<std::string> log;
  auto a = MakeObject<Recorder>(&log, "a");
  auto b = MakeObject<Recorder>(&log, "b");
  // The third argument false makes the subscription strong; the weak test passes true.
  const uint32_t ca = source->Subscribe(a, u"sysnotify/session", false);
  const uint32_t cb = source->Subscribe(b, u"sysnotify/power:sysnotify/session/user", false);
  EXPECT_NE(ca, cb);
  PropertyMap props{{u"wm", Value(689u)}, {u"session", Value(3u)}};
  // The logon topic starts with a's prefix "sysnotify/session" and with b's second prefix
  // "sysnotify/session/user", so it reaches 2. The log lists a before b, the order in which they
  // subscribed.
  EXPECT_EQ(source->Publish(u"sysnotify/session/user/logon", props), 2u);
  EXPECT_EQ(source->Publish(u"sysnotify/session/connection/connect/local", props), 1u);
  // The device topic matches neither filter, so nothing is delivered and no log line is added.
  EXPECT_EQ(source->Publish(u"sysnotify/device/arrive", props), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"a:sysnotify/session/user/logon:689",
                                           "b:sysnotify/session/user/logon:689",
                                           "a:sysnotify/session/connection/connect/local:689"}));
  EXPECT_TRUE(source->Unsubscribe(ca));
  // A cookie works once: the second removal of the same cookie reports false.
  EXPECT_FALSE(source->Unsubscribe(ca));
  // Only b is left; its "sysnotify/session/user" prefix still matches the lock topic, so the count
  // is 1.
  EXPECT_EQ(source->Publish(u"sysnotify/session/user/lock", {}), 1u);
  source->Subscribe(b, u"x", false);
  // UnsubscribeObserver removes every subscription of b, here its filter subscription and the "x"
  // one, and returns 2.
  EXPECT_EQ(source->UnsubscribeObserver(b), 2u);
  EXPECT_EQ(source->GetSubscriptionCount(), 0u);
}

TEST(Event, WeakSubscriptionsEndWithTheirObserver) {
  auto source = NewSource();
  std::vector<std::string> log;
  auto weak = MakeObject<Recorder>(&log, "w");
  // The weak subscription does not keep the observer alive; the local pointer is its only owner.
  source->Subscribe(weak, u"", true);
  source->Subscribe(MakeObject<Recorder>(&log, "s"), u"", false);  // kept alive by the source
  EXPECT_EQ(source->GetSubscriptionCount(), 2u);
  weak.Reset();
  // Dropping the last strong reference ends the weak subscription at once, before any publish, so
  // the count falls to 1.
  EXPECT_EQ(source->GetSubscriptionCount(), 1u);
  EXPECT_EQ(source->Publish(u"t", {}), 1u);
  EXPECT_EQ(log, std::vector<std::string>{"s:t:0"});
}

// The quitter removes its own subscription while it is being called, the thrower raises, and the
// last observer must still be called. Publish then rethrows the error, and the count drops from 3
// to 2.
TEST(Event, ObserversMayReenterAndErrorsReachThePublisherAfterEveryone) {
  auto source = NewSource();
  std::vector<std::string> log;
  // Captured by reference, so the hook sees the cookie assigned below before anything is
  // published.
  uint32_t selfCookie = 0;
  auto quitter = MakeObject<Recorder>(&log, "q", [&] { source->Unsubscribe(selfCookie); });
  auto thrower = MakeObject<Recorder>(&log, "x", [] {
    throw Error::Internal("sysnotify", ErrorCode::Internal, "observer-failed");
  });
  auto last = MakeObject<Recorder>(&log, "l");
  selfCookie = source->Subscribe(quitter, u"", false);
  source->Subscribe(thrower, u"", false);
  source->Subscribe(last, u"", false);
  try {
    source->Publish(u"t", {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "observer-failed");
  }
  // All three lines are present, so neither the removal during delivery nor the exception skipped
  // a later observer.
  EXPECT_EQ(log, (std::vector<std::string>{"q:t:0", "x:t:0", "l:t:0"}));
  EXPECT_EQ(source->GetSubscriptionCount(), 2u);
}
