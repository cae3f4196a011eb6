// The registry of client ports: one port per address (compared lower-cased)
// while anyone holds it, a new one once the last holder has let go, and one
// port for callers that ask at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/ClientPort.h"
#include "transport/ClientPortRegistry.h"
#include "transport/PortImpls.h"

using namespace Win32::RpNp2;

namespace {

// A fresh registry for each case keeps ports from earlier cases out of the comparison. Case is
// ignored but options are not, so "vault$switchdesktop=0" and "vault" get separate ports.
TEST(ClientPortRegistry, AddressesThatShareAPort) {
  struct Case {
    const char16_t* first;
    const char16_t* second;
    bool same;
  } cases[] = {
      {u"vault", u"vault", true},
      {u"Vault", u"vault", true},
      {u"VAULT$SwitchDesktop=0", u"vault$switchdesktop=0", true},
      {u"vault$switchdesktop=0", u"vault", false},
      {u"vault", u"other", false},
  };
  for (const Case& c : cases) {
    ClientPortRegistry registry;
    auto first = registry.Get(c.first);
    auto second = registry.Get(c.second);
    EXPECT_EQ(first == second, c.same) << Narrow(c.first) << " / " << Narrow(c.second);
  }
}

TEST(ClientPortRegistry, PortTakesItsAddress) {
  ClientPortRegistry registry;
  auto port = registry.Get(u"Vault$switchdesktop=0");
  // Inner exposes the parsed address: the name lower-cased, and the option taken from the address
  // that created the port.
  EXPECT_EQ(port->Inner().ServerName(), BaseString(u"vault"));
  EXPECT_FALSE(port->Inner().SwitchDesktop());
  EXPECT_TRUE(registry.Get(u"vault")->Inner().SwitchDesktop());
}

TEST(ClientPortRegistry, PortIsDroppedWhenTheLastHolderLetsGo) {
  ClientPortRegistry registry;
  auto first = registry.Get(u"vault");
  auto second = registry.Get(u"vault");
  // The serial tells port instances apart: a port made anew gets a different one.
  const uint32_t serial = first->Inner().Serial();
  // The weak reference shows whether the port still lives without keeping it alive.
  BaseFace::WeakReference watch;
  watch.AttachObject(first.get());
  first.Reset();
  EXPECT_TRUE(watch.LockObject()) << "the registry reuses it while one holder is left";
  EXPECT_EQ(registry.Get(u"vault")->Inner().Serial(), serial);
  second.Reset();
  EXPECT_FALSE(watch.LockObject()) << "the registry alone does not keep a port";
  auto fresh = registry.Get(u"vault");
  EXPECT_NE(fresh->Inner().Serial(), serial);
}

TEST(ClientPortRegistry, CallersAskingAtOnceGetOnePort) {
  ClientPortRegistry registry;
  constexpr int kThreads = 4;
  std::vector<FacePtr<ClientPortImpl>> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = registry.Get(u"vault");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& port : got) EXPECT_EQ(port, got[0]);
}

TEST(ClientPortRegistry, ProcessHasOneRegistry) {
  // Process returns the same instance on every call, and ports from it follow the same lower-cased
  // matching.
  EXPECT_EQ(&ClientPortRegistry::Process(), &ClientPortRegistry::Process());
  auto port = ClientPortRegistry::Process().Get(u"vault");
  EXPECT_EQ(ClientPortRegistry::Process().Get(u"VAULT"), port);
}

}  // namespace
