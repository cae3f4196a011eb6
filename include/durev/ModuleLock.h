// The module lock: counts the locks held on one loaded binary and remembers
// when the last one went away, so that a host can tell when unloading is safe.
#pragma once
#include <atomic>
#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits.
uint32_t GetTickCount32() noexcept;

class ModuleLock {
 public:
  using TickSource = uint32_t (*)();

  // While n locks are held the word is 2n + 1; 0 means none held and the last
  // release is complete (its release time is then visible).
  void Lock() noexcept;
  void Unlock() noexcept;

  // True when no lock is held and at least delayMs have passed since the last
  // release (0xFFFFFFFF counts as elapsed when nothing was ever released).
  bool IsUnlocked(uint32_t delayMs) const noexcept;

  uint32_t Word() const noexcept { return word_.load(); }
  uint32_t ReleaseTime() const noexcept { return releaseTime_.load(); }

  // Tests replace the clock; nullptr restores GetTickCount32.
  void SetTickSource(TickSource source) noexcept { tick_ = source; }

 private:
  uint32_t ReadTick() const noexcept;

  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> releaseTime_{0};
  std::atomic<TickSource> tick_{nullptr};
};

// Every binary (library, tool, test) has its own pair of locks and its own
// static factory list; the definitions are linked privately into each one.
namespace Module {
struct ListItemType;
__attribute__((visibility("hidden"))) ModuleLock& ThisLock() noexcept;
__attribute__((visibility("hidden"))) ModuleLock& ThisFactoryLock() noexcept;
// index 0: factory registrations, 1: module initializers.
__attribute__((visibility("hidden"))) ListItemType*& StaticListHead(int index) noexcept;
}  // namespace Module
