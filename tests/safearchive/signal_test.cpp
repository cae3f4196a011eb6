// Signals: one notification lets one waiter through.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "durev/Object.h"
#include "safearchive/FileArchive.h"

namespace {

FacePtr<SafeArchive::Signal> NewSignal() {
  return Object::Create<SafeArchive::Signal>(SafeArchive::kSignalClsid);
}

TEST(SignalTest, NotificationBeforeTheWaitIsKept) {
  auto signal = NewSignal();
  ASSERT_TRUE(signal);
  signal->Notify();
  signal->Wait();  // returns at once
}

TEST(SignalTest, EachNotificationReleasesOneWaiter) {
  auto signal = NewSignal();
  std::atomic<int> released{0};
  std::thread a([&] { signal->Wait(); ++released; });
  std::thread b([&] { signal->Wait(); ++released; });
  signal->Notify();
  while (released.load() == 0) std::this_thread::yield();
  signal->Notify();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(SignalTest, FileArchiveKeepsTheSignalItIsGiven) {
  auto archive = Object::Create<SafeArchive::FileArchive>(SafeArchive::kFileArchiveClsid);
  auto signal = NewSignal();
  archive->SetSignal(signal);
  archive->SetSignal(NewSignal());  // replaces, releasing the first
  archive->SetSignal(nullptr);
}

}  // namespace
