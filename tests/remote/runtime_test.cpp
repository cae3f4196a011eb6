// Calls across real processes: the test starts remote_test_server, which
// serves the objects of tests/remote/TestObjects.h under a server name, and
// makes and calls them through the client factory like any host would.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Nls.h"
#include "durev/Object.h"
#include "remote/ChannelManager.h"
#include "remote/Proxies.h"
#include "remote/Remote.h"
#include "remote/StubManager.h"
#include "tests/remote/ServerProcess.h"
#include "tests/remote/TestObjects.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Object::Remote;
using RemoteTest::Echo;
using RemoteTest::Other;
using RemoteTest::ServerProcess;
using TestSupport::Eventually;

// Each test gets its own temporary runtime folder, exported as XDG_RUNTIME_DIR, and its own
// freshly started server process under a name no other test in this run uses.
class RemoteCalls : public ::testing::Test {
 protected:
  // Members are built in declaration order, so XDG_RUNTIME_DIR already points at runtime_ when
  // server_, declared last, starts. name_ joins the pid and the incremented serial_: the third
  // fixture in process 4321 serves "echo-4321-3".
  RemoteCalls()
      : runtime_("sa-remote"),
        env_("XDG_RUNTIME_DIR", runtime_.Path()),
        name_("echo-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_)),
        server_(name_) {}

  // The server prints "ready" only once it accepts clients. Waiting for that line keeps a test
  // from connecting too early, and any other first line, such as "srvdup(...)", fails the setup.
  void SetUp() override { ASSERT_EQ(server_.FirstLine(), "ready"); }

  // An empty address means the fixture's own server; any other address lets a test aim at a name
  // that may not be served.
  FacePtr<Echo> MakeEcho(const std::string& address = {}) {
    auto object = Object::CreateObjectByName(kClient, RemoteTest::kEchoClass, Echo::IID,
                                             Wide(address.empty() ? name_ : address));
    return object.CheckedCast<Echo>("test");
  }

  // The connection's manager on this side, behind a proxy.
  static ChannelManager& ManagerOf(const FacePtr<Echo>& proxy) {
    // The proxy's target is reached through its Proxy interface; the static_cast requires that
    // target to be a ProxyTargetImpl, whose Manager() is the connection's channel manager.
    auto target = proxy.Cast<Proxy>()->GetTarget();
    return static_cast<ProxyTargetImpl*>(target.get())->Manager();
  }

  // Shared by every fixture in the process and incremented once per construction, so each
  // fixture's server name differs.
  static inline int serial_ = 0;
  TestSupport::TempDir runtime_;
  TestSupport::ScopedEnv env_;
  std::string name_;
  ServerProcess server_;
};

// Every layer of an error, as the test compares them.
std::vector<Error::Layer> Layers(const std::function<void()>& f) {
  // Returns the thrown Error's layers. If f returns normally, a nonfatal failure is recorded and
  // an empty list is returned, so a following size check fails as well.
  try {
    f();
  } catch (const Error& e) {
    return e.GetLayers();
  }
  ADD_FAILURE() << "no error";
  return {};
}

std::string OnlyTextCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    // Only the last layer's text code is kept: with two layers that is index 1. When nothing is
    // thrown, the "no error" string makes any comparison with an expected code fail.
    return e.GetTextCode(e.GetLayerCount() - 1);
  }
  return "no error";
}

TEST_F(RemoteCalls, CreateAndCallCarryEveryKindOfItem) {
  FacePtr<Echo> echo = MakeEcho();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Pid(), uint32_t(server_.Pid()));
  EXPECT_EQ(echo->Add(40, 2), 42u);
  EXPECT_EQ(echo->Concat(u"ab", u"cd"), BaseString(u"abcd"));
  // A null second string arrives on the server side as an empty one, so the result is the empty
  // string.
  EXPECT_EQ(echo->Concat(u"", nullptr), BaseString(u""));
  // Results only: whatever the caller's variables held is not sent.
  Binary first(u"\x1\x2", 2);
  uint32_t n = 77;
  // 9000 bytes go out; Split must report n = 9000 and return the first 4500 bytes.
  Binary in(std::string(9000, 'x').data(), 9000);
  echo->Split(in, first, n);
  EXPECT_EQ(n, 9000u);
  EXPECT_EQ(first.GetSize(), 4500u);
  // An in-out list goes there and comes back.
  std::vector<uint32_t> values{1, 2, 3};
  echo->Double(values);
  EXPECT_EQ(values, (std::vector<uint32_t>{2, 4, 6}));
}

TEST_F(RemoteCalls, MessagesLongerThanAPipeBufferArriveWhole) {
  FacePtr<Echo> echo = MakeEcho();
  // Sizes of 8160 and 8161 bytes, and 1 MiB. Each byte i must equal (i * 7 + 1) truncated to 8
  // bits: byte 37 gives 260, which is stored as 4.
  for (uint32_t size : {8160u, 8161u, 1u << 20}) {
    Binary b = echo->Bytes(size);
    ASSERT_EQ(b.GetSize(), size);
    bool same = true;
    for (uint32_t i = 0; i < size; ++i) same = same && b.GetData()[i] == uint8_t(i * 7 + 1);
    EXPECT_TRUE(same) << size;
  }
}

TEST_F(RemoteCalls, AResultTooLongForAFrameIsAnErrorNotTheEndOfTheConnection) {
  FacePtr<Echo> echo = MakeEcho();
  // A 65 MiB reply (65 << 20 bytes) is asked for. rfind at position 0 tests for a prefix, so the
  // text code must begin with "reply-toobig(". The Add after it shows that the same connection
  // still serves calls.
  EXPECT_EQ(OnlyTextCode([&] { echo->Bytes(65u << 20); }).rfind("reply-toobig(", 0), 0u);
  EXPECT_EQ(echo->Add(1, 2), 3u);
}

TEST_F(RemoteCalls, AnErrorIsRaisedAgainInTheCallerWithAllItsLayers) {
  FacePtr<Echo> echo = MakeEcho();
  // 0xE7580064 is 3881304164 in decimal, the number inside the first layer's text code. That first
  // layer is the Internal error tagged "echo", and the second layer carries the code that was
  // passed in.
  const auto layers = Layers([&] { echo->Fail(0xE7580064); });
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].code, ErrorCode::Internal);
  EXPECT_EQ(layers[0].textCode, "echo-fail(3881304164)");
  EXPECT_EQ(layers[0].moduleTag, "echo");
  EXPECT_EQ(layers[1].code, 0xE7580064u);
  EXPECT_EQ(layers[1].text, BaseString(u"failed"));
  // The connection goes on after an error reply.
  EXPECT_EQ(echo->Add(1, 1), 2u);
}

TEST_F(RemoteCalls, ACallBackIsServedOnTheWaitingThreadAndTheOuterReplyStillArrives) {
  FacePtr<Echo> echo = MakeEcho();
  FacePtr<Echo> local = Object::Create<Echo>(RemoteTest::kEchoClass);
  // The server calls back into local, an object that lives in this process. The expected results
  // are 1000 plus the argument: 5 gives 1005 and 6 gives 1006.
  EXPECT_EQ(echo->CallBack(local, 5), 1005u);
  // The callback's Add ran on this very thread, the one blocked waiting for the outer reply, and
  // not on some other thread.
  EXPECT_EQ(RemoteTest::LastAddThread(), uint64_t(::pthread_self()));
  // Passing the server's own object back reaches it without a detour.
  EXPECT_EQ(echo->CallBack(echo, 6), 1006u);
}

TEST_F(RemoteCalls, TheServedCallRunsInTheCallersLanguage) {
  FacePtr<Echo> echo = MakeEcho();
  auto languages = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  // The thread's language is set to 1031 and then to 1041 around two calls, and each call must
  // report the caller's language. The previous language is kept so it can be restored.
  auto previous = languages->SetThreadLanguage(languages->Create(1031));
  const uint32_t german = echo->Language();
  languages->SetThreadLanguage(languages->Create(1041));
  const uint32_t japanese = echo->Language();
  // The earlier language is restored before the checks, so later tests running on this thread keep
  // it.
  languages->SetThreadLanguage(previous);
  EXPECT_EQ(german, 1031u);
  EXPECT_EQ(japanese, 1041u);
}

TEST_F(RemoteCalls, OneObjectUnderTwoInterfacesKeepsOneIdentity) {
  FacePtr<Echo> echo = MakeEcho();
  // Itself returns the same remote object again, and this side maps it onto the proxy it already
  // has, so the two pointers are equal.
  FacePtr<Echo> again = echo->Itself();
  EXPECT_EQ(again.get(), echo.get());  // the same proxy
  FacePtr<Other> other = echo.Cast<Other>();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Get(), 42u);
  EXPECT_TRUE(other.SameObject(echo));
  FacePtr<BaseFace> root = echo.Cast<BaseFace>();
  EXPECT_EQ(root.get(), echo->GetObject());
  // Back from the root to an interface it had.
  EXPECT_EQ(root.Cast<Echo>().get(), echo.get());
}

TEST_F(RemoteCalls, ReleasedAndWeakStubsRefuseCalls) {
  FacePtr<Echo> echo = MakeEcho();
  ChannelManager& manager = ManagerOf(echo);
  FacePtr<Echo> second = MakeEcho();
  // The stub's object id paired with Echo's interface id lets the test send weak, release and
  // acquire messages through the manager directly.
  const ObjectRef ref{second.Cast<Proxy>()->GetTarget()->GetObjectId(), Echo::IID};

  // Weak while kept elsewhere over there: not callable, and callable again
  // once strong.
  second->Keep(true);
  // false makes the stub weak: calls through it are refused, and a second false is refused as a
  // bad state. true makes it strong and callable again.
  EXPECT_TRUE(manager.SetWeak(ref, false));
  EXPECT_EQ(OnlyTextCode([&] { second->Add(1, 2); }), "stb-weak-call");
  EXPECT_EQ(OnlyTextCode([&] { manager.SetWeak(ref, false); }), "stb-setwk-badst");
  EXPECT_TRUE(manager.SetWeak(ref, true));
  EXPECT_EQ(second->Add(1, 2), 3u);
  // The server drops its own extra reference, so the release below leaves the stub with none.
  second->Keep(false);

  // Every reference released: the identifier is gone over there.
  manager.SendRelease(ref, 1);
  EXPECT_EQ(OnlyTextCode([&] { second->Add(1, 2); }), "stb-not-exist-call");
  EXPECT_EQ(OnlyTextCode([&] { manager.SetWeak(ref, false); }), "stb-not-exist-swk");
  EXPECT_EQ(OnlyTextCode([&] { manager.Acquire(ObjectRef{ref.id, Other::IID}); }),
            "stb-not-exist-acq");
  EXPECT_EQ(echo->Add(2, 2), 4u);
}

TEST_F(RemoteCalls, AnAbandonedCallInterruptsTheServingThread) {
  FacePtr<Echo> echo = MakeEcho();
  FacePtr<Mt::CurrentThread::Interrupter> interrupter;
  std::atomic<bool> started{false};
  uint32_t code = 0;
  // The interrupter belongs to the caller thread, so it is fetched on that thread. started is set
  // only after interrupter is assigned, so the main thread reads it after the Eventually wait.
  std::thread caller([&] {
    interrupter = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->GetInterrupter();
    started = true;
    try {
      echo->Sleep(60000);
    } catch (const Error& e) {
      code = e.GetCode();
    }
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Gives the Sleep call time to reach the server before it is interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  interrupter->Interrupt();
  caller.join();
  EXPECT_EQ(code, ErrorCode::Interrupted);
  // The server counts the interruption on its own serving thread, so the count is polled until it
  // reaches 1.
  EXPECT_TRUE(Eventually([&] { return echo->Interruptions() == 1; }));
  // The serving thread goes on serving.
  EXPECT_EQ(echo->Add(3, 4), 7u);
}

TEST_F(RemoteCalls, ProtocolBackCreatesUpTheChainOfCallers) {
  FacePtr<Echo> echo = MakeEcho();
  // One step back from the server is this process.
  EXPECT_EQ(echo->BackPid(u""), uint32_t(::getpid()));
  // Through a second server: one step back is the first server, all the way
  // back is this process.
  ServerProcess second(name_ + "-2");
  ASSERT_EQ(second.FirstLine(), "ready");
  // The first server relays the question to the second server, which then creates back up the
  // chain. "" and "1" both stop one step back, at the first server. "ALL" and "2" reach this
  // process. "x" is refused with its text in the code.
  EXPECT_EQ(echo->Relay(Wide(name_ + "-2"), u""), uint32_t(server_.Pid()));
  EXPECT_EQ(echo->Relay(Wide(name_ + "-2"), u"1"), uint32_t(server_.Pid()));
  EXPECT_EQ(echo->Relay(Wide(name_ + "-2"), u"ALL"), uint32_t(::getpid()));
  EXPECT_EQ(echo->Relay(Wide(name_ + "-2"), u"2"), uint32_t(::getpid()));
  EXPECT_EQ(OnlyTextCode([&] { echo->BackPid(u"x"); }), "bad-backsvr-param(x)");
}

TEST_F(RemoteCalls, ASecondServerOfATakenNameIsRefused) {
  // A second server under the same name reports srvdup as its first line, and creating a server in
  // this process under that name fails with the same text code.
  ServerProcess second(name_);
  EXPECT_EQ(second.FirstLine(), "srvdup(" + name_ + ")");
  EXPECT_EQ(OnlyTextCode([&] {
              Object::CreateObjectByName(kServer, nullptr, Server::IID, Wide(name_));
            }),
            "srvdup(" + name_ + ")");
}

TEST_F(RemoteCalls, NoServerOfTheNameFailsAtOnce) {
  try {
    // Reaching ADD_FAILURE means that creating an object on an unserved name did not throw.
    MakeEcho(name_ + "-none");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::NoServer);
  }
}

TEST_F(RemoteCalls, APeerKilledDuringACallBreaksTheConnectionAtOnce) {
  FacePtr<Echo> echo = MakeEcho();
  // The server is killed 100 ms into a 60 s Sleep. The pending call must fail with "br-conn"
  // instead of waiting out the sleep.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.Kill();
  });
  const std::string code = OnlyTextCode([&] { echo->Sleep(60000); });
  killer.join();
  EXPECT_EQ(code, "br-conn");
  // Later calls on the broken connection fail the same way, without waiting.
  EXPECT_EQ(OnlyTextCode([&] { echo->Add(1, 1); }), "br-conn");
}

TEST_F(RemoteCalls, TheClientFactoryChecksWhatItIsAskedFor) {
  auto factory = Object::Create<ClientFactory>(u"CID_Object::Remote::ClientFactory");
  ASSERT_TRUE(factory);
  // The factory refuses an unknown class id and protocol version 3, naming the requested and
  // accepted versions. Once MakeEcho has opened a client for the name, a second client for that
  // name is refused.
  EXPECT_EQ(OnlyTextCode([&] { factory->CreateClient(u"CID_Other", Wide(name_), 2); }),
            "bad-crclnt-clsid(CID_Other)");
  EXPECT_EQ(OnlyTextCode([&] { factory->CreateClient(kProtocolNpipe2, Wide(name_), 3); }),
            "bad-client-proto:(3, 1)");
  FacePtr<Echo> echo = MakeEcho();
  EXPECT_EQ(OnlyTextCode([&] { factory->CreateClient(kProtocolNpipe2, Wide(name_), 2); }),
            "clnt-exists(" + name_ + ")");
}

TEST_F(RemoteCalls, ProtocolOneCallsWork) {
  auto factory = Object::Create<ClientFactory>(u"CID_Object::Remote::ClientFactory");
  // The client is created with protocol 1 instead of 2. Creating an object, calling it and calling
  // back into this process all still work, and 1001 comes from argument 1.
  FacePtr<BaseFace> side = factory->CreateClient(kProtocolNpipe2, Wide(name_), 1);
  auto* manager = static_cast<ChannelManager*>(side.Cast<ChannelManagerFace>().get());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetProtocol(), 1u);
  FacePtr<Echo> echo = manager->Create(RemoteTest::kEchoClass, Echo::IID).CheckedCast<Echo>("test");
  EXPECT_EQ(echo->Add(20, 22), 42u);
  FacePtr<Echo> local = Object::Create<Echo>(RemoteTest::kEchoClass);
  EXPECT_EQ(echo->CallBack(local, 1), 1001u);
}

TEST_F(RemoteCalls, TheLocalProtocolKeepsOneObjectPerAddress) {
  // The local protocol hands out the same object for two requests on "here" and a different one
  // for "there".
  auto a = Object::CreateObjectByName(kProtocolLocal, RemoteTest::kEchoClass, Echo::IID, u"here");
  auto b = Object::CreateObjectByName(kProtocolLocal, RemoteTest::kEchoClass, Echo::IID, u"here");
  auto c = Object::CreateObjectByName(kProtocolLocal, RemoteTest::kEchoClass, Echo::IID, u"there");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a.SameObject(b));
  EXPECT_FALSE(a.SameObject(c));
}

TEST_F(RemoteCalls, ReleasingTheLastProxyLetsTheObjectGoOverThere) {
  FacePtr<Echo> keeper = MakeEcho();
  ChannelManager& manager = ManagerOf(keeper);
  FacePtr<Echo> echo = MakeEcho();
  const ObjectRef ref{echo.Cast<Proxy>()->GetTarget()->GetObjectId(), Echo::IID};
  // A second reference to the same stub. Only after both proxies are reset is the stub gone over
  // there; keeper holds the connection open for the checks below.
  FacePtr<Echo> same = echo->Itself();  // a second reference of the same stub
  echo.Reset();
  same.Reset();
  EXPECT_EQ(OnlyTextCode([&] { manager.Acquire(ObjectRef{ref.id, Other::IID}); }),
            "stb-not-exist-acq");
  EXPECT_EQ(keeper->Add(1, 2), 3u);
}

}  // namespace
