/*
 * Polls a condition every 2 ms against a steady-clock deadline; the condition is tested at least
 * once, even with a zero limit.
 */
#include "tests/support/Eventually.h"

#include <thread>

namespace TestSupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace TestSupport
