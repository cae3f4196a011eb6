/*
 * These tests check ModuleLock through an injected tick source, so time moves only when g_now is
 * changed. While held, the word is 2n + 1 for n Lock calls. The last Unlock clears it and records
 * the release tick, and IsUnlocked(delay) is true only once delay ticks have passed since then.
 */
#include <gtest/gtest.h>

#include "durev/ModuleLock.h"

namespace {
uint32_t g_now = 1000;
uint32_t FakeTick() { return g_now; }
}  // namespace

TEST(ModuleLock, NeverLockedIsUnlockedForEveryDelay) {
  ModuleLock lock;
  lock.SetTickSource(&FakeTick);
  for (uint32_t delay : {0u, 1u, 5000u, 0xFFFFFFFFu}) EXPECT_TRUE(lock.IsUnlocked(delay));
}

TEST(ModuleLock, HeldThenReleasedWaitsForDelay) {
  ModuleLock lock;
  lock.SetTickSource(&FakeTick);
  g_now = 1000;
  lock.Lock();
  lock.Lock();
  // Two Lock calls give 2 * 2 + 1 = 5.
  EXPECT_EQ(lock.Word(), 5u);  // 2n + 1
  EXPECT_FALSE(lock.IsUnlocked(0));
  lock.Unlock();
  EXPECT_FALSE(lock.IsUnlocked(0));
  lock.Unlock();
  EXPECT_EQ(lock.Word(), 0u);
  EXPECT_EQ(lock.ReleaseTime(), 1000u);
  EXPECT_TRUE(lock.IsUnlocked(0));
  EXPECT_FALSE(lock.IsUnlocked(100));
  g_now = 1099;
  EXPECT_FALSE(lock.IsUnlocked(100));
  g_now = 1100;
  EXPECT_TRUE(lock.IsUnlocked(100));
}

TEST(ModuleLock, ReleaseTimeAfterNowCountsAsZeroAndWrapWorks) {
  ModuleLock lock;
  lock.SetTickSource(&FakeTick);
  g_now = 5000;
  lock.Lock();
  lock.Unlock();
  // A release tick after now counts as zero elapsed time, so delay 0 passes and delay 1 does not.
  g_now = 4000;  // release time lies after the current tick
  EXPECT_TRUE(lock.IsUnlocked(0));
  EXPECT_FALSE(lock.IsUnlocked(1));
  // Released just before the 32-bit tick wraps, polled just after.
  g_now = 0xFFFFFFF0u;
  lock.Lock();
  lock.Unlock();
  g_now = 0x10;
  // With unsigned 32-bit arithmetic, 0x10 - 0xFFFFFFF0 gives 0x20 elapsed, so a delay of 0x20
  // passes and 0x21 does not.
  EXPECT_TRUE(lock.IsUnlocked(0x20));
  EXPECT_FALSE(lock.IsUnlocked(0x21));
}

TEST(ModuleLock, ReleaseNeverStoresTickZeroOrAllOnes) {
  static int calls;
  calls = 0;
  ModuleLock lock;
  // The source returns 0, then 0xFFFFFFFF, then 77. Unlock keeps reading until it gets a tick that
  // is neither, so 77 is stored.
  lock.SetTickSource(+[]() -> uint32_t { return ++calls < 3 ? (calls == 1 ? 0u : 0xFFFFFFFFu) : 77u; });
  lock.Lock();
  lock.Unlock();
  EXPECT_EQ(lock.ReleaseTime(), 77u);
}
