/*
 * Implements a spin lock word that counts holders in steps of 2 and keeps the low bit set while
 * the lock is held. It also records when the last holder left, so IsUnlocked can require a quiet
 * period after release.
 */
#include "durev/ModuleLock.h"

#include <sched.h>
#include <time.h>

uint32_t GetTickCount32() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t ModuleLock::ReadTick() const noexcept {
  TickSource source = tick_.load();
  return source ? source() : GetTickCount32();
}

void ModuleLock::Lock() noexcept {
  uint32_t v = word_.load();
  while (!word_.compare_exchange_weak(v, (v + 2) | 1u)) sched_yield();
}

void ModuleLock::Unlock() noexcept {
  // Example: a word of 5 (two holders) becomes 3 and returns. From 3, the last holder leaves the
  // word at 1 while the release time is stored.
  const uint32_t old = word_.fetch_sub(2);
  if ((old & ~1u) != 2) return;
  // Last lock gone: publish the release time before the word reads 0.
  uint32_t now = ReadTick();
  while (now == 0 || now == 0xFFFFFFFFu) now = ReadTick();
  releaseTime_.store(now);
  uint32_t expected = 1;
  // This fails if a new Lock raised the word in the meantime, which leaves the lock held.
  word_.compare_exchange_strong(expected, 0);
}

bool ModuleLock::IsUnlocked(uint32_t delayMs) const noexcept {
  if (word_.load() != 0) return false;
  const uint32_t released = releaseTime_.load();
  uint32_t elapsed;
  // 0 means no release has been recorded yet, which counts as long ago.
  if (released == 0) {
    elapsed = 0xFFFFFFFFu;
  } else {
    const uint32_t now = ReadTick();
    // A release time not earlier than now, judged by the wrapping signed difference, counts as 0
    // elapsed.
    if (released == 0xFFFFFFFFu || static_cast<int32_t>(released - now) >= 0) {
      elapsed = 0;
    } else {
      elapsed = now - released;
    }
  }
  return elapsed >= delayMs;
}
