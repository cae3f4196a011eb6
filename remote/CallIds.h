// Call identifiers of one side of a connection. Each request a channel manager
// sends takes the counter's value and adds 2, so the client's requests carry
// odd identifiers (1, 3, 5, ...) and the server's even ones (0, 2, 4, ...):
// the two sides never hand out the same identifier, and a reply names the
// request it answers. The counter wraps at 2^32 and keeps its parity.
#pragma once
#include <atomic>
#include <cstdint>

namespace Object::Remote {

class CallIdCounter {
 public:
  enum class Side { Client, Server };

  explicit CallIdCounter(Side side) noexcept : next_(side == Side::Client ? 1 : 0) {}
  CallIdCounter(const CallIdCounter&) = delete;
  CallIdCounter& operator=(const CallIdCounter&) = delete;

  // The identifier of the next request; safe from any thread.
  uint32_t Next() noexcept { return next_.fetch_add(2, std::memory_order_relaxed); }
  // The identifier the next request will take (every one below it of the
  // same parity has been handed out).
  uint32_t Peek() const noexcept { return next_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> next_;
};

}  // namespace Object::Remote
