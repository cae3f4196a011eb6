// Signals: one notification lets one waiter through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "durev/Object.h"
#include "safearchive/FileArchive.h"
#include "tests/support/Eventually.h"

namespace {

using TestSupport::Eventually;
using TestSupport::StaysFalse;

FacePtr<SafeArchive::Signal> NewSignal() {
  return Object::Create<SafeArchive::Signal>(SafeArchive::kSignalClsid);
}

// Threads that each wait once on the signal; the count of those let through.
class Waiters {
 public:
  explicit Waiters(FacePtr<SafeArchive::Signal> signal) : signal_(std::move(signal)) {}
  ~Waiters() {
    // Whatever a failed expectation left waiting is let go before the join.
    const int all = static_cast<int>(threads_.size());
    Eventually([&] {
      if (released_ < all) signal_->Notify();
      return released_ == all;
    });
    for (auto& t : threads_) t.join();
  }
  void Add() {
    threads_.emplace_back([this] {
      signal_->Wait();
      ++released_;
    });
  }
  int Released() const { return released_.load(); }

 private:
  FacePtr<SafeArchive::Signal> signal_;
  std::vector<std::thread> threads_;
  std::atomic<int> released_{0};
};

TEST(SignalTest, NotificationBeforeTheWaitIsKept) {
  auto signal = NewSignal();
  ASSERT_TRUE(signal);
  signal->Notify();
  Waiters waiters(signal);
  waiters.Add();
  EXPECT_TRUE(Eventually([&] { return waiters.Released() == 1; }));
}

TEST(SignalTest, EachNotificationReleasesOneWaiter) {
  auto signal = NewSignal();
  ASSERT_TRUE(signal);
  Waiters waiters(signal);
  waiters.Add();
  waiters.Add();
  signal->Notify();
  ASSERT_TRUE(Eventually([&] { return waiters.Released() >= 1; }));
  // The one notification is used up: the other waiter still blocks.
  EXPECT_TRUE(StaysFalse([&] { return waiters.Released() > 1; }));
  signal->Notify();
  EXPECT_TRUE(Eventually([&] { return waiters.Released() == 2; }));
}

TEST(SignalTest, NotificationsWithNobodyWaitingCountAsOne) {
  auto signal = NewSignal();
  ASSERT_TRUE(signal);
  signal->Notify();
  signal->Notify();
  Waiters waiters(signal);
  waiters.Add();
  ASSERT_TRUE(Eventually([&] { return waiters.Released() == 1; }));
  waiters.Add();
  EXPECT_TRUE(StaysFalse([&] { return waiters.Released() > 1; }));
}

TEST(SignalTest, FileArchiveKeepsTheSignalItIsGiven) {
  auto archive = Object::Create<SafeArchive::FileArchive>(SafeArchive::kFileArchiveClsid);
  auto signal = NewSignal();
  archive->SetSignal(signal);
  archive->SetSignal(NewSignal());  // replaces, releasing the first
  archive->SetSignal(nullptr);
}

}  // namespace
