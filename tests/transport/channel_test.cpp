// Channels between a server port and a client port of one process: messages
// of any size both ways and from several threads, the display a client
// announces, hang-up and readability, a receive interrupted or ended by
// Close, and the call mutexes of BeginCall and WatchCall.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Value.h"
#include "tests/support/Eventually.h"
#include "tests/transport/ExpectError.h"
#include "tests/transport/Pattern.h"
#include "tests/transport/PortObjects.h"
#include "transport/Call.h"
#include "transport/ServerPort.h"

using namespace Object::Remote;
using TestSupport::Eventually;

namespace {

// The shared long wait, as the millisecond count that the blockers' Wait takes.
constexpr uint32_t kLongWaitMs = uint32_t(TestSupport::kLongWait.count());

// Each test starts with one connected pair over "vault". Tests that need raw frames first drop
// server_ and serve the name with an underlying port of their own.
class Channels : public PortObjects {
 protected:
  void SetUp() override {
    server_ = Make<ServerPort>(u"vault");
    client_ = Make<ClientPort>(u"vault");
    c_ = Connect(*client_, *server_);
  }

  FacePtr<ServerPort> server_;
  FacePtr<ClientPort> client_;
  Connected c_;
};

// Sends on a thread of its own, so that a message larger than the socket's
// buffer can be received meanwhile.
void SendAside(Channel& from, const Binary& message, Channel& to, Binary& got) {
  std::thread sending([&] { from.Send(message); });
  // The receive runs on this thread while the send runs on the other. The join comes last so that
  // message and from outlive the send.
  got = to.Receive();
  sending.join();
}

TEST_F(Channels, MessagesOfAnySizeGoBothWays) {
  // The sizes include an empty message and one of 1 MiB. Each is sent in both directions over the
  // same pair.
  for (const uint32_t size : {0u, 8161u, 1u << 20}) {
    SCOPED_TRACE(size);
    const Binary message = Pattern(size);
    Binary got;
    SendAside(*c_.client, message, *c_.server, got);
    EXPECT_EQ(got, message);
    SendAside(*c_.server, message, *c_.client, got);
    EXPECT_EQ(got, message);
  }
}

TEST_F(Channels, AMessageSentInPiecesArrivesAsOne) {
  // The empty Binary in the middle adds nothing: the receiver gets a single message equal to the
  // four pieces joined, not four messages.
  const std::vector<Binary> pieces = {Pattern(100), Binary(), Pattern(1u << 20), Pattern(7)};
  const Binary whole = Binary::Join(pieces);
  // Both directions are tried. The receiving end is the channel that is not from, found by
  // comparing pointers.
  for (Channel* from : {c_.client.get(), c_.server.get()}) {
    Channel& to = from == c_.client.get() ? *c_.server : *c_.client;
    std::thread sending([&] { from->SendPieces(pieces); });
    EXPECT_EQ(to.Receive(), whole);
    sending.join();
  }
  // SendPieces with no pieces still delivers exactly one message, and it is empty.
  std::thread sending([&] { c_.client->SendPieces({}); });
  EXPECT_TRUE(c_.server->Receive().IsEmpty());
  sending.join();
}

TEST_F(Channels, SendsFromSeveralThreadsArriveWhole) {
  // Larger than the socket's buffer, so a send is cut into several writes.
  constexpr int kThreads = 3, kEach = 4;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's messages have their own size, 300000 + t, so the receiver can tell them apart.
    // Comparing each message with Pattern of its size shows that writes from different threads
    // were not interleaved.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) c_.client->Send(Pattern(300000 + t));
    });
  }
  std::vector<int> perThread(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    const Binary got = c_.server->Receive();
    // A 300002-byte message came from thread 2. A size below 300000 gives a negative t and fails
    // the assert.
    const int t = int(got.GetSize()) - 300000;
    ASSERT_TRUE(t >= 0 && t < kThreads) << got.GetSize();
    EXPECT_EQ(got, Pattern(got.GetSize()));
    ++perThread[t];
  }
  for (auto& s : senders) s.join();
  // Every thread's kEach messages arrived, none lost or doubled.
  EXPECT_EQ(perThread, std::vector<int>(kThreads, kEach));
}

TEST_F(Channels, ReceivesOnSeveralThreadsGetWholeMessages) {
  constexpr int kThreads = 3, kEach = 4;
  std::vector<std::vector<Binary>> got(kThreads);
  std::vector<std::thread> receivers;
  for (int t = 0; t < kThreads; ++t) {
    receivers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(c_.server->Receive());
    });
  }
  // Message i has size 300000 + i, so its size gives its slot in seen. A message received twice
  // fails the seen check.
  for (int i = 0; i < kThreads * kEach; ++i) c_.client->Send(Pattern(300000 + i));
  for (auto& r : receivers) r.join();
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& messages : got) {
    for (const Binary& m : messages) {
      // The subtraction is unsigned. A message shorter than 300000 wraps to a huge index, and
      // ASSERT_LT catches it.
      const uint32_t i = m.GetSize() - 300000;
      ASSERT_LT(i, seen.size());
      EXPECT_EQ(m, Pattern(m.GetSize()));
      EXPECT_FALSE(seen[i]);
      seen[i] = true;
    }
  }
}

TEST_F(Channels, DisplayIsAnnouncedWhenSetAndAgainOnlyWhenItChanges) {
  // The frames themselves, as a server port underneath sees them.
  server_.Reset();
  Win32::RpNp2::ServerPort raw(u"vault");
  Win32::RpNp2::Accepted accepted;
  std::thread serving([&] { accepted = raw.Accept(); });
  auto client = client_->Connect(2);
  serving.join();

  const struct {
    const char* wayland;
    const char* display;
    // nullopt means the frame carried no display field at all.
    std::optional<BaseString> sent;
  } steps[] = {
      {"", "", std::nullopt},             // nothing set, nothing to tell
      {"", ":7", BaseString(u":7")},
      {"", ":7", std::nullopt},           // told already
      {"wayland-1", ":7", BaseString(u"wayland-1")},  // Wayland's comes first
      {"wayland-1", ":7", std::nullopt},
      {"", ":7", BaseString(u":7")},
      {"", "", std::nullopt},             // unset: the peer keeps the last one
      {"", ":7", std::nullopt},
  };
  int n = 0;
  // Both variables are set before each send. The client compares against the display it last
  // announced and sends one only when it differs, with a non-empty WAYLAND_DISPLAY taking
  // precedence. In step 5 ":7" is sent again because the last one announced was "wayland-1". In
  // the last step it is not, because nothing announced in between replaced it.
  for (const auto& step : steps) {
    SCOPED_TRACE(n++);
    ::setenv("WAYLAND_DISPLAY", step.wayland, 1);
    ::setenv("DISPLAY", step.display, 1);
    client->Send(Binary::FromString("m"));
    const Win32::RpNp2::FrameContent got = accepted.connection->Receive();
    EXPECT_EQ(got.message, Binary::FromString("m"));
    EXPECT_EQ(got.display, step.sent);
  }
}

TEST_F(Channels, FramesOfAnyLayoutAreReadAndARefusedOneLeavesTheNextWhole) {
  // Frames written by hand by a server port underneath, small and large (a
  // large message is read straight into a buffer of its own when it comes last).
  server_.Reset();
  Win32::RpNp2::ServerPort raw(u"vault");
  Win32::RpNp2::Accepted accepted;
  std::thread serving([&] { accepted = raw.Accept(); });
  auto client = client_->Connect(2);
  serving.join();

  // The frame builds an archive of tagged fields in the given order. In these cases field 4 holds
  // the message and field 5 the display, while other numbers such as 9 are passed over by the
  // receiver whether they come before or after.
  auto frame = [](std::initializer_list<std::pair<uint32_t, Value>> fields) {
    WriteArchive out;
    for (const auto& [field, value] : fields) out.WriteTaggedField(field, value);
    return out.Finish();
  };
  const struct {
    const char* what;
    Binary frame;
    Binary message;         // when received
    const char* display;    // the peer display after it
    const char* refused;    // the error's text code instead
  } cases[] = {
      {"large, last", frame({{5, Value(BaseString(u":3"))}, {4, Value(Pattern(300000))}}),
       Pattern(300000), ":3", nullptr},
      {"large, then another field", frame({{4, Value(Pattern(300001))}, {9, Value(7u)}}),
       Pattern(300001), ":3", nullptr},
      {"large, display changes", frame({{9, Value(Pattern(70000))}, {5, Value(BaseString(u":4"))},
                                        {4, Value(Pattern(300002))}}),
       Pattern(300002), ":4", nullptr},
      {"large, display a number", frame({{5, Value(1u)}, {4, Value(Pattern(300003))}}), Binary(),
       ":4", "bad val type 2"},
      {"small, display a number", frame({{5, Value(1u)}, {4, Value(Pattern(3))}}), Binary(), ":4",
       "bad val type 2"},
      {"small", frame({{4, Value(Pattern(8161))}}), Pattern(8161), ":4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sending runs on its own thread because a 300000-byte frame can exceed the socket's buffer
    // before the client starts reading.
    std::thread sending([&] { accepted.connection->SendFrame(c.frame); });
    // A display field holding a number is refused with "bad val type 2". The next case still reads
    // a whole frame, so the refused frame, large message included, was consumed to its end.
    if (c.refused) {
      ExpectError([&] { client->Receive(); }, ErrorCode::Internal, c.refused);
    } else {
      EXPECT_EQ(client->Receive(), c.message);
    }
    sending.join();
    // The display is checked after refused cases too: a refused frame leaves the previous ":4".
    EXPECT_EQ(Narrow(client->GetPeerDisplay()), c.display);
  }
}

TEST_F(Channels, PeerDisplayIsTheLastOneAnnounced) {
  // Before anything has been received, the peer display is empty.
  EXPECT_EQ(c_.server->GetPeerDisplay(), BaseString());
  ::setenv("DISPLAY", ":7", 1);
  c_.client->Send(Binary::FromString("first"));
  c_.server->Receive();
  EXPECT_EQ(c_.server->GetPeerDisplay(), BaseString(u":7"));
  c_.client->Send(Binary::FromString("second"));  // carries no display
  c_.server->Receive();
  EXPECT_EQ(c_.server->GetPeerDisplay(), BaseString(u":7"));
  ::setenv("DISPLAY", ":8", 1);
  c_.client->Send(Binary::FromString("third"));
  c_.server->Receive();
  EXPECT_EQ(c_.server->GetPeerDisplay(), BaseString(u":8"));

  c_.server->Send(Binary::FromString("reply"));
  c_.client->Receive();
  EXPECT_EQ(c_.client->GetPeerDisplay(), BaseString()) << "a server announces nothing";
}

TEST_F(Channels, HangUpIsSignalledByThePeerLeavingNotByData) {
  const struct {
    const char* how;
    bool release;
  } cases[] = {{"Close", false}, {"release", true}};
  // Two ways of hanging up are tried: an explicit Close, and dropping the client's last reference
  // to its channel. Each uses a fresh connection from the fixture's ports.
  for (const auto& how : cases) {
    SCOPED_TRACE(how.how);
    Connected c = Connect(*client_, *server_);
    auto hangUp = c.server->GetHangUp();
    auto readable = c.server->GetReadable();
    // TryAcquire does not block. On a fresh, idle connection neither blocker is signalled.
    EXPECT_FALSE(hangUp->TryAcquire());
    EXPECT_FALSE(readable->TryAcquire());

    c.client->Send(Binary::FromString("last words"));
    // Data sets readable within the long wait but leaves hangUp unsignalled.
    EXPECT_TRUE(readable->Wait(kLongWaitMs));
    EXPECT_FALSE(hangUp->TryAcquire()) << "data waiting is no hang-up";

    if (how.release) {
      c.client.Reset();
    } else {
      c.client->Close();
    }
    EXPECT_TRUE(hangUp->Wait(kLongWaitMs));
    EXPECT_TRUE(hangUp->TryAcquire()) << "a wait does not consume it";
    // What was sent before is still received, then the connection is broken.
    EXPECT_EQ(c.server->Receive(), Binary::FromString("last words"));
    // Readable stays signalled after the data is drained, because the broken connection is itself
    // something for a receive to find.
    EXPECT_TRUE(readable->TryAcquire());
    ExpectError([&] { c.server->Receive(); }, ErrorCode::Internal, "br-conn");

    // The blockers outlive the channel that handed them out.
    c.server.Reset();
    EXPECT_TRUE(hangUp->TryAcquire());
  }
}

// The interrupter belongs to the receiving thread's CurrentThread object, so it is taken inside
// that thread. ready tells the main thread it is set before Interrupt is called. code stays 0
// until the catch stores the error's code.
TEST_F(Channels, InterruptedReceiveRaisesAndTheChannelStaysUsable) {
  FacePtr<Mt::CurrentThread::Interrupter> interrupter;
  std::atomic<bool> ready{false};
  std::atomic<uint32_t> code{0};
  Binary got;
  std::thread receiving([&] {
    auto self = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
    interrupter = self->GetInterrupter();
    ready = true;
    try {
      c_.server->Receive();
    } catch (const Error& e) {
      code = e.GetCode();
    }
    // The interruption is cleared before the channel is used again on this thread.
    self->ClearInterruption();
    got = c_.server->Receive();
  });
  ASSERT_TRUE(Eventually([&] { return ready.load(); }));
  interrupter->Interrupt();
  ASSERT_TRUE(Eventually([&] { return code.load() != 0; }));
  EXPECT_EQ(code.load(), ErrorCode::Interrupted);
  // The message is sent only after the first receive has raised, so only the second Receive can
  // get it.
  c_.client->Send(Pattern(8161));
  receiving.join();
  EXPECT_EQ(got, Pattern(8161));
}

TEST_F(Channels, CloseWakesAReceiveThatWaits) {
  // Close may run before or after Receive starts to wait. Either way, Receive raises br-conn.
  // After Close, the peer's Receive and this end's Send fail the same way.
  std::thread closing([&] { c_.server->Close(); });
  ExpectError([&] { c_.server->Receive(); }, ErrorCode::Internal, "br-conn");
  closing.join();
  ExpectError([&] { c_.client->Receive(); }, ErrorCode::Internal, "br-conn");
  ExpectError([&] { c_.server->Send(Binary::FromString("late")); }, ErrorCode::Internal, "br-conn");
}

TEST_F(Channels, WatchOfACallIsAcquiredOnceTheCallIsReleased) {
  // BeginCall holds the call's mutex until the returned object is dropped. The server's watch for
  // the same identifier cannot be acquired meanwhile.
  auto call = c_.client->BeginCall(21);
  ASSERT_TRUE(call);
  auto watch = c_.server->WatchCall(21);
  EXPECT_FALSE(watch->TryAcquire());
  EXPECT_TRUE(c_.server->WatchCall(22)->TryAcquire()) << "nobody began call 22";
  // A second BeginCall of an identifier still held is refused, and the error text names the call's
  // mutex.
  ExpectError([&] { c_.client->BeginCall(21); }, ErrorCode::Internal,
              "call-busy(" + Narrow(Win32::RpNp2::CallMutexName(c_.client->GetName(), 21)) + ")");

  std::atomic<bool> gone{false};
  std::thread watching([&] { gone = watch->Wait(kLongWaitMs); });
  // StaysFalse shows the watcher stays blocked while the call is held. Dropping the call wakes it.
  EXPECT_TRUE(TestSupport::StaysFalse([&] { return gone.load(); }));
  call.Reset();
  watching.join();
  EXPECT_TRUE(gone.load());
  EXPECT_TRUE(c_.client->BeginCall(21)) << "the identifier is free again";
}

}  // namespace
