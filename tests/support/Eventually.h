// Waiting in tests for what another thread or process does, without a fixed
// sleep: poll a condition until it holds, with a deadline long enough that
// only a real fault reaches it.
#pragma once
#include <chrono>
#include <functional>

namespace TestSupport {

// A deadline for what must happen: reached only when it never does.
inline constexpr std::chrono::milliseconds kLongWait{30000};
// How long something that must not happen is watched for. It passes as well
// when a slow machine would have been too slow to show the fault.
inline constexpr std::chrono::milliseconds kShortWait{200};

// Polls until condition() is true (true) or `limit` has passed (false).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kLongWait);

// True when condition() stays false for all of `watch`.
inline bool StaysFalse(const std::function<bool()>& condition,
                       std::chrono::milliseconds watch = kShortWait) {
  return !Eventually(condition, watch);
}

}  // namespace TestSupport
