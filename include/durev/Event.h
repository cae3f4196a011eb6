// "CID_Event::Source": named events with property maps, delivered to the
// observers whose topic filter matches. A filter is a list of topic prefixes
// separated by ':'; a topic matches when it begins with one of them (compared
// code unit by code unit over the prefix's length, case-sensitive). An empty
// prefix, and so an empty filter, matches every topic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "durev/BaseFace.h"
#include "durev/Value.h"

namespace Event {

struct Observer : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Event::Observer";
  using Base = BaseFace;
  // Called on the publishing thread, outside the source's lock (an observer may
  // subscribe, unsubscribe or publish from here).
  virtual void OnEvent(const BaseString& topic, const PropertyMap& properties) = 0;
};

struct Source : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Event::Source";
  using Base = BaseFace;
  // Adds a subscription and returns its cookie (never 0). With holdWeakly the
  // source does not keep the observer alive: the subscription ends with it.
  virtual uint32_t Subscribe(const FacePtr<Observer>& observer, const BaseString& filter,
                             bool holdWeakly) = 0;
  // Ends one subscription; false when the cookie is unknown.
  virtual bool Unsubscribe(uint32_t cookie) = 0;
  // Ends every subscription of the observer (same object); returns how many.
  virtual size_t UnsubscribeObserver(const FacePtr<Observer>& observer) = 0;
  // Delivers the event to every matching subscription, in the order they were
  // made, and returns how many received it. When observers raise, every other
  // observer still receives the event, then the first Error is raised again.
  virtual size_t Publish(const BaseString& topic, const PropertyMap& properties) = 0;
  // Live subscriptions.
  virtual size_t GetSubscriptionCount() = 0;
};

// The filter rule above.
bool TopicMatches(std::u16string_view filter, std::u16string_view topic) noexcept;

}  // namespace Event
