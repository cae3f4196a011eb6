/*
 * Provides an event source holding subscriptions keyed by cookie, each with a topic filter and a
 * strong or weak hold on its observer. Publish collects the matching live observers under the
 * mutex, pruning weak ones that have died, then calls them outside the lock. Each method that may
 * drop the last reference to an observer or subscription keeps it in a local declared before the
 * lock guard, so the release runs after unlocking. The class is registered with the module factory
 * under its class id.
 */
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Object.h"

namespace Event {

// The filter is a colon-separated list of prefixes, and the topic matches if it starts with any of
// them. Filter "a:bc" against "bcd" fails on "a" and matches on "bc". An empty piece, as in an
// empty filter, matches every topic.
bool TopicMatches(std::u16string_view filter, std::u16string_view topic) noexcept {
  size_t start = 0;
  for (;;) {
    const size_t end = filter.find(u':', start);
    const std::u16string_view prefix =
        filter.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (topic.substr(0, prefix.size()) == prefix) return true;
    if (end == std::u16string_view::npos) return false;
    start = end + 1;
  }
}

namespace {

class SourceImpl final : public Object::Impl<SourceImpl, Source> {
 public:
  uint32_t Subscribe(const FacePtr<Observer>& observer, const BaseString& filter,
                     bool holdWeakly) override {
    if (!observer) throw Error::Internal("shared", ErrorCode::Internal, "evt-null-observer");
    auto s = std::make_unique<Subscription>();
    s->filter = filter;
    s->typed = observer.get();
    if (holdWeakly) {
      s->weak = std::make_unique<BaseFace::WeakReference>();
      // A weak hold tracks the object's identity, while typed keeps the interface pointer that
      // events are delivered to.
      s->weak->AttachObject(observer->GetObject());
    } else {
      s->strong = observer;
    }
    std::lock_guard lock(mutex_);
    // Zero is skipped when the counter wraps, so no cookie handed out is 0.
    s->cookie = ++lastCookie_ == 0 ? ++lastCookie_ : lastCookie_;
    const uint32_t cookie = s->cookie;
    subs_.push_back(std::move(s));
    return cookie;
  }

  bool Unsubscribe(uint32_t cookie) override {
    std::unique_ptr<Subscription> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if ((*it)->cookie == cookie) {
        dropped = std::move(*it);
        subs_.erase(it);
        return true;
      }
    }
    return false;
  }

  size_t UnsubscribeObserver(const FacePtr<Observer>& observer) override {
    if (!observer) return 0;
    BaseFace* identity = observer->GetObject();
    // Both are released after the lock: a last release may run a destructor
    // that comes back to this source.
    std::vector<std::unique_ptr<Subscription>> dropped;
    std::vector<FacePtr<Observer>> held;
    std::lock_guard lock(mutex_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      // Each observer is locked and kept in held so it cannot die inside the loop. Matching is by
      // object identity, so any interface of the same object matches.
      FacePtr<Observer> o = (*it)->Lock();
      const bool match = o && o->GetObject() == identity;
      held.push_back(std::move(o));
      if (match) {
        dropped.push_back(std::move(*it));
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
    return dropped.size();
  }

  size_t Publish(const BaseString& topic, const PropertyMap& properties) override {
    std::vector<FacePtr<Observer>> targets;
    {
      std::vector<std::unique_ptr<Subscription>> dead;
      std::vector<FacePtr<Observer>> held;  // released after the lock
      std::lock_guard lock(mutex_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        FacePtr<Observer> o = (*it)->Lock();
        if (!o) {  // a weakly held observer that is gone
          dead.push_back(std::move(*it));
          it = subs_.erase(it);
          continue;
        }
        if (TopicMatches((*it)->filter, topic)) targets.push_back(std::move(o));
        else held.push_back(std::move(o));
        ++it;
      }
    }
    // Every target is called even after one fails; only the first Error is rethrown, while an
    // exception of another type stops delivery at once.
    std::optional<Error> first;
    for (auto& o : targets) {
      try {
        o->OnEvent(topic, properties);
      } catch (const Error& e) {
        if (!first) first.emplace(e);
      }
    }
    if (first) throw *first;
    return targets.size();
  }

  // Counts only observers still alive; dead weak ones are left in place until the next Publish.
  size_t GetSubscriptionCount() override {
    std::vector<FacePtr<Observer>> held;  // released after the lock
    std::lock_guard lock(mutex_);
    for (auto& s : subs_) {
      if (FacePtr<Observer> o = s->Lock()) held.push_back(std::move(o));
    }
    return held.size();
  }

 private:
  struct Subscription {
    uint32_t cookie = 0;
    BaseString filter;
    Observer* typed = nullptr;  // used only while strong or weak holds it
    FacePtr<Observer> strong;
    std::unique_ptr<BaseFace::WeakReference> weak;
    // A strong subscription returns its pointer; a weak one returns typed only if its object could
    // still be locked, otherwise an empty pointer.
    FacePtr<Observer> Lock() {
      if (strong) return strong;
      FacePtr<BaseFace> held = weak->LockObject();
      return held ? FacePtr<Observer>(typed) : FacePtr<Observer>();
    }
  };

  std::mutex mutex_;
  std::vector<std::unique_ptr<Subscription>> subs_;
  // Guarded by mutex_, like subs_.
  uint32_t lastCookie_ = 0;
};

Module::FactoryRegistration g_reg{{u"CID_Event::Source", &Object::CreatorOf<SourceImpl>}};

}  // namespace
}  // namespace Event
