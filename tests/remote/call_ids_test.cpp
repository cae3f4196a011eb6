/*
 * Checks CallIdCounter. A client side hands out odd identifiers starting at 1 and a server side
 * even ones starting at 0, each Next moving up by 2. Next calls made concurrently on one counter
 * never return the same value.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "remote/CallIds.h"

using Object::Remote::CallIdCounter;

TEST(CallIds, ClientsCountOddServersEven) {
  struct Case {
    CallIdCounter::Side side;
    std::vector<uint32_t> first;
  };
  const Case cases[] = {{CallIdCounter::Side::Client, {1, 3, 5, 7}},
                        {CallIdCounter::Side::Server, {0, 2, 4, 6}}};
  for (const Case& c : cases) {
    CallIdCounter ids(c.side);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.first.size(); ++i) got.push_back(ids.Next());
    EXPECT_EQ(got, c.first);
  }
}

TEST(CallIds, ThreadsNeverShareAnIdentifier) {
  CallIdCounter ids(CallIdCounter::Side::Client);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(ids.Next());
    });
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  // The 4 × 5000 = 20000 identifiers must all be distinct.
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  // 20000 odd values starting at 1 with no gap end at 2 × 20000 − 1 = 39999.
  EXPECT_EQ(*all.rbegin(), uint32_t(2 * kThreads * kEach - 1));  // no gap: 1, 3, ..., all odd
}
