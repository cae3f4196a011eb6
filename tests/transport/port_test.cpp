// Server and client ports over real sockets in a runtime folder of the test's
// own: the handshake and messages both ways, a name taken twice, stale socket
// files, no server, a server that does not answer, bad handshakes, peers that
// go away (one of them a killed process) and clients of another user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "durev/Value.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/transport/ExpectError.h"
#include "tests/transport/Pattern.h"
#include "transport/Address.h"
#include "transport/ClientPort.h"
#include "transport/FrameStream.h"
#include "transport/ServerPort.h"

using namespace Win32::RpNp2;

namespace {

// Each test gets its own temporary folder as XDG_RUNTIME_DIR. Ports keep their sockets in its
// rudiv subfolder, named rudiv-rpnp7- followed by the lowercased server name.
class Ports : public ::testing::Test {
 protected:
  std::string SocketPath(const std::string& name) const { return folder_ + "/rudiv-rpnp7-" + name; }

  // Declared first so it is built before runtime_ reads its path, and removed only after runtime_
  // has restored the variable.
  TestSupport::TempDir tmp_{"port-test"};
  TestSupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", tmp_.Path()};
  // The fixture does not create this folder: tests that bind or write there by hand call
  // Mt::RuntimeFolder() first.
  const std::string folder_ = tmp_.Path() + "/rudiv";
};

// A socket made by hand at a server's path: listening (accepts into its queue
// but never answers) or only bound (a stale file nobody listens on).
class RawListener {
 public:
  // The zeroed address keeps sun_path terminated, since at most sizeof sun_path - 1 bytes are
  // copied. The backlog of 4 lets connects queue with nobody accepting.
  RawListener(const std::string& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // close leaves the socket file in place, which is how a stale file is made.
  ~RawListener() { ::close(fd_); }

 private:
  int fd_;
};

// A client that speaks frames by hand.
int RawConnect(const std::string& path) {
  // Returns -1 when connect fails, having closed the socket, so callers check only the result.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Connect's argument is the protocol sent in the handshake. Accept runs twice on a thread because
// each Connect waits for its handshake to be answered.
TEST_F(Ports, ConnectHandshakeAndMessagesBothWays) {
  ServerPort server(u"vault");
  std::vector<Accepted> accepted(2);
  std::thread serving([&] {
    for (auto& a : accepted) a = server.Accept();
  });
  // Capitals and the $switchdesktop=0 option don't change the server reached; the option only
  // turns SwitchDesktop off.
  ClientPort port(u"Vault$switchdesktop=0");
  auto first = port.Connect(2);
  auto second = port.Connect(2);
  serving.join();

  for (uint32_t i = 0; i < 2; ++i) {
    const Handshake& h = accepted[i].handshake;
    EXPECT_EQ(h.protocol, 2u);
    // The base names the server, the process and the port's serial, for example vault:1234:7 for
    // pid 1234 and serial 7. Connection numbers count 1 and 2 in Connect order.
    EXPECT_EQ(Narrow(h.connectionBase),
              "vault:" + std::to_string(getpid()) + ":" + std::to_string(port.Serial()));
    EXPECT_EQ(h.connectionNumber, i + 1);
  }
  // The server names a peer by its base, while the client names the server by its lowercased name
  // without options.
  EXPECT_EQ(ServerPort::PeerIdentity(accepted[0].handshake),
            BaseString(u"Win32::PROTOCOL_NPIPE2|") + accepted[0].handshake.connectionBase);
  EXPECT_EQ(port.Identity(), BaseString(u"Win32::PROTOCOL_NPIPE2|vault"));
  EXPECT_FALSE(port.SwitchDesktop());

  Connection& served = *accepted[0].connection;
  first->Send(Binary::FromString("call"), BaseString(u":0"));
  const FrameContent got = served.Receive();
  EXPECT_EQ(got.message, Binary::FromString("call"));
  EXPECT_EQ(got.display, BaseString(u":0"));

  // A reply larger than any socket buffer arrives whole while the client reads.
  const Binary big = Pattern(3u << 20);
  // 3 << 20 is 3145728 bytes. The sender blocks until the receiver drains the socket, so the send
  // runs on a thread while this one receives.
  std::thread replying([&] { served.Send(big); });
  const FrameContent reply = first->Receive();
  replying.join();
  EXPECT_EQ(reply.message, big);
  EXPECT_FALSE(reply.display.has_value());

  // An empty message still makes a frame, and it arrives on the second connection.
  second->Send(Binary());
  EXPECT_EQ(accepted[1].connection->Receive().message, Binary());
}

TEST_F(Ports, RuntimeFolderIsPrivateAndSocketOwnerOnly) {
  ServerPort server(u"vault");
  // The folder admits only its owner (0700) and the socket allows only owner read and write
  // (0600). lstat looks at the path itself.
  struct stat st{};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(SocketPath("vault").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server.SocketPath(), SocketPath("vault"));
}

TEST_F(Ports, RuntimeFolderOpenToOthersIsRefusedOnBothSides) {
  // chmod after mkdir sets 0755 exactly, whatever the umask. A server and a client's Connect then
  // both refuse the folder, naming it in the code.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  const std::string code = "mt-rtdir(" + folder_ + ")";
  ExpectError([] { ServerPort server(u"vault"); }, ErrorCode::Internal, code, "shared");
  ClientPort port(u"vault");
  ExpectError([&] { port.Connect(1); }, ErrorCode::Internal, code, "shared");
}

TEST_F(Ports, CapitalsAndOptionsReachTheSameSocket) {
  std::string plain, upper;
  sockaddr_un a{}, b{};
  // SocketAddressOf returns 0 or an errno and fills in the path and the address. 200 characters
  // make a path longer than sun_path can hold.
  ASSERT_EQ(SocketAddressOf(ParseAddress(u"vault").serverName, plain, a), 0);
  ASSERT_EQ(SocketAddressOf(ParseAddress(u"VAULT$SWITCHDESKTOP=0").serverName, upper, b), 0);
  EXPECT_EQ(plain, upper);
  EXPECT_EQ(plain, SocketPath("vault"));
  EXPECT_EQ(SocketAddressOf(std::u16string(200, u'x'), plain, a), ENAMETOOLONG);
}

TEST_F(Ports, SecondServerOfANameIsRefusedUntilTheFirstEnds) {
  {
    ServerPort first(u"vault");
    // The second server fails with srvdup and must not unlink the first one's socket. The first
    // removes it when it ends, after which the name can be served again.
    ExpectError([] { ServerPort second(u"vault"); }, ErrorCode::Internal, "srvdup(vault)");
    // The refused server left the first one's socket alone.
    struct stat st{};
    EXPECT_EQ(::lstat(SocketPath("vault").c_str(), &st), 0);
  }
  struct stat st{};
  EXPECT_NE(::lstat(SocketPath("vault").c_str(), &st), 0);  // removed by the first
  ServerPort again(u"vault");
}

TEST_F(Ports, StaleSocketIsReplaced) {
  // A socket file with no listener behind it is taken over: the new server binds the same path and
  // a client gets through.
  Mt::RuntimeFolder();
  { RawListener stale(SocketPath("vault"), false); }  // closed: only the file is left
  ServerPort server(u"vault");
  // Accept runs on a thread because Connect waits for the handshake answer that Accept gives.
  std::thread serving([&] { server.Accept(); });
  ClientPort port(u"vault");
  EXPECT_NE(port.Connect(1), nullptr);
  serving.join();
}

TEST_F(Ports, SomethingOtherThanASocketAtThePathIsLeftAlone) {
  Mt::RuntimeFolder();
  // Unlike a stale socket, a plain file at the path makes the server fail with EEXIST, and its
  // contents stay as written.
  tmp_.Write("rudiv/rudiv-rpnp7-vault", "not mine");
  ExpectError([] { ServerPort server(u"vault"); }, ErrorCode::Internal,
              "cr(" + SocketPath("vault") + "," + std::to_string(EEXIST) + ")");
  EXPECT_EQ(tmp_.Read("rudiv/rudiv-rpnp7-vault"), "not mine");
}

TEST_F(Ports, NoServerFailsAtOnceWithItsOwnCode) {
  Mt::RuntimeFolder();
  // The server name in the code is lowercased. A missing file and a bound socket that refuses
  // connections both count as no server.
  ClientPort port(u"Vault");
  // No socket file at all.
  ExpectError([&] { port.Connect(1); }, ErrorCode::NoServer, "no-svr(vault)", "rpnp2");
  // A socket file that nobody listens on.
  { RawListener stale(SocketPath("vault"), false); }
  ExpectError([&] { port.Connect(1); }, ErrorCode::NoServer, "no-svr(vault)", "rpnp2");
}

TEST_F(Ports, ConnectToABadNameFails) {
  // A slash in the name fails with EINVAL, and the code quotes the name as given.
  ClientPort port(u"a/b");
  ExpectError([&] { port.Connect(1); }, ErrorCode::Internal,
              "svr-connect('a/b'," + std::to_string(EINVAL) + ")");
}

TEST_F(Ports, ServerThatDoesNotAnswerTheHandshake) {
  Mt::RuntimeFolder();
  RawListener silent(SocketPath("vault"), true);
  ClientPort port(u"vault");
  // The listening socket queues the connect but never accepts or answers, so Connect gives up
  // after its limit of 100 and reports svr-unrsp. A second try on the same port fails the same
  // way.
  ExpectError([&] { port.Connect(1, 100); }, ErrorCode::Internal,
              "svr-unrsp(" + SocketPath("vault") + ")");
  // The port survives the failure.
  ExpectError([&] { port.Connect(1, 100); }, ErrorCode::Internal,
              "svr-unrsp(" + SocketPath("vault") + ")");
}

TEST_F(Ports, ServerWhoseQueueStaysFull) {
  Mt::RuntimeFolder();
  RawListener silent(SocketPath("vault"), true);
  // Fill the listen queue until the next connect would have to wait.
  std::vector<int> queued;
  // Nonblocking connects fill the backlog until one fails with EAGAIN, the only failure allowed
  // here. The 1000 tries bound the loop.
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    SocketPath("vault").copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 1000u) << "the queue never filled";
  ClientPort port(u"vault");
  // A Connect that finds the queue full still ends within its limit, with the same code as an
  // unanswered handshake.
  ExpectError([&] { port.Connect(1, 100); }, ErrorCode::Internal,
              "svr-unrsp(" + SocketPath("vault") + ")");
  for (int fd : queued) ::close(fd);
}

TEST_F(Ports, BadHandshakeCostsOnlyThatConnection) {
  // Builds a handshake archive field by field, so a case can leave out a field or give one the
  // wrong type.
  auto archive = [](std::initializer_list<std::pair<uint32_t, Value>> fields) {
    WriteArchive out;
    for (const auto& [field, value] : fields) out.WriteTaggedField(field, value);
    return out.Finish();
  };
  const BaseString base(u"vault:1:1");
  const struct {
    const char* what;
    Binary request;
    std::string code;
  } cases[] = {
      {"protocol 0", archive({{1, Value(0u)}, {2, Value(base)}, {3, Value(1u)}}), "svr-hshk-bad-rq"},
      {"connection 0", archive({{1, Value(1u)}, {2, Value(base)}, {3, Value(0u)}}), "svr-hshk-bad-rq"},
      {"empty base", archive({{1, Value(1u)}, {2, Value(BaseString())}, {3, Value(1u)}}),
       "svr-hshk-bad-rq"},
      {"no connection", archive({{1, Value(1u)}, {2, Value(base)}}), "svr-hshk-bad-rq"},
      {"empty frame", Binary(), "svr-hshk-bad-rq"},
      {"protocol as string", archive({{1, Value(base)}, {2, Value(base)}, {3, Value(1u)}}),
       "bad val type 1"},
      {"base as number", archive({{1, Value(1u)}, {2, Value(7u)}, {3, Value(1u)}}), "bad val type 2"},
  };
  ServerPort server(u"vault");
  ClientPort port(u"vault");
  // One server and one client port serve every case, so a bad request must not spoil later
  // accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> dropped;
    Accepted accepted;
    std::thread serving([&] {
      // Accept reports each dropped connection to the callback and goes on until it returns a good
      // one. The raw client connects first, so it is queued ahead of port.Connect's.
      accepted = server.Accept([&](const Error& e) { dropped.push_back(e.GetTextCode(0)); });
    });
    const int raw = RawConnect(server.SocketPath());
    ASSERT_GE(raw, 0);
    WriteFrame(raw, c.request);
    // The server closes the bad connection without writing an answer, so the raw read sees a
    // broken connection.
    ExpectError([&] { ReadFrame(raw); }, ErrorCode::Internal, "br-conn");  // no answer, closed
    ::close(raw);
    auto good = port.Connect(1);  // the next client is served
    serving.join();
    // Exactly one connection was dropped, with the case's code, and the good client was accepted.
    EXPECT_EQ(dropped, std::vector<std::string>{c.code});
    EXPECT_NE(accepted.connection, nullptr);
  }
}

TEST_F(Ports, PeerThatGoesAwayShowsAsBrokenConnection) {
  ServerPort server(u"vault");
  Accepted accepted;
  std::thread serving([&] { accepted = server.Accept(); });
  ClientPort port(u"vault");
  auto client = port.Connect(1);
  serving.join();

  // A receive that waits (or is about to) ends when the other side closes.
  std::thread closing([&] { accepted.connection->Close(); });
  // Close runs on a thread, so it may come before or during Receive. Either way the waiting side
  // gets br-conn, and afterwards PeerGone is true and Send fails too.
  ExpectError([&] { client->Receive(); }, ErrorCode::Internal, "br-conn");
  closing.join();
  EXPECT_TRUE(client->PeerGone());
  ExpectError([&] { client->Send(Binary::FromString("late")); }, ErrorCode::Internal, "br-conn");
}

TEST_F(Ports, ClientKilledInTheMiddleOfAFrame) {
  ServerPort server(u"vault");
  // Everything the child sends is made before the fork: after it the child
  // makes only system calls.
  Handshake h{1, u"vault:1:1", 1};
  const Binary request = EncodeHandshake(h);
  // The array holds kFrameLengthSize + 3 bytes: the length word first, then the three body bytes.
  uint8_t prefix[kFrameLengthSize + 3] = {100, 0, 0, 0, 'a', 'b', 'c'};  // 100 bytes promised, 3 sent
  const std::string path = server.SocketPath();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = RawConnect(path);
    // _exit keeps the forked child from running the parent's exit handlers and destructors. Each
    // exit status tells which step failed.
    if (fd < 0) _exit(1);
    WriteFrame(fd, request);
    uint8_t reply[4];
    // The child waits for four bytes of the server's answer, so the partial frame goes out only
    // after the handshake has been accepted.
    if (::recv(fd, reply, sizeof reply, MSG_WAITALL) != 4) _exit(2);
    if (::send(fd, prefix, sizeof prefix, MSG_NOSIGNAL) != ssize_t(sizeof prefix)) _exit(3);
    // The child stays alive with its socket open until it is killed.
    for (;;) ::pause();
  }
  Accepted accepted = server.Accept();
  // PeerGone is false while the child lives. waitpid before Receive makes sure the child is dead,
  // and so its end of the socket is closed, before the read.
  EXPECT_FALSE(accepted.connection->PeerGone());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ExpectError([&] { accepted.connection->Receive(); }, ErrorCode::Internal, "br-conn");
}

TEST_F(Ports, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ServerPort server(u"vault");
  // Let the other user reach the socket at all, so that only the server's own
  // check stands in its way.
  ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0711), 0);
  // Others may pass through both folders and connect to the socket, so only the server's own check
  // on the peer can refuse them.
  ASSERT_EQ(::chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.SocketPath().c_str(), 0666), 0);
  const Binary request = EncodeHandshake({1, u"vault:1:1", 1});
  const std::string path = server.SocketPath();

  std::vector<Error> dropped;
  Accepted accepted;
  std::thread serving([&] { accepted = server.Accept([&](const Error& e) { dropped.push_back(e); }); });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, since after giving up root the group could no longer
    // be changed. Both are set to 65534.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(1);
    const int fd = RawConnect(path);
    if (fd < 0) _exit(2);
    // The server may close before it has read anything: send what goes.
    (void)::send(fd, request.GetData(), request.GetSize(), MSG_NOSIGNAL);
    uint8_t byte;
    _exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 3);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The folder goes back to 0700 before the good client connects, because a client refuses a
  // folder open to others.
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  ClientPort port(u"vault");
  auto good = port.Connect(1);
  serving.join();
  ASSERT_EQ(dropped.size(), 1u);
  // The refusal comes back as Refused, with the peer's uid, 65534, in the code.
  EXPECT_EQ(dropped[0].GetCode(), ErrorCode::Refused);
  EXPECT_EQ(dropped[0].GetTextCode(0), "svr-peer(65534)");
  EXPECT_NE(accepted.connection, nullptr);
}

TEST_F(Ports, ASilentClientIsDroppedAndTheNextOneServed) {
  ServerPort server(u"vault");
  // This client connects and sends nothing. Accept's limit of 100 drops it with a read error and
  // then serves the next client.
  const int silent = RawConnect(server.SocketPath());
  ASSERT_GE(silent, 0);
  std::vector<Error> dropped;
  Accepted accepted;
  std::thread serving([&] {
    accepted = server.Accept([&](const Error& e) { dropped.push_back(e); }, 100);
  });
  ClientPort port(u"vault");
  auto good = port.Connect(2);
  serving.join();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].GetTextCode(0), "rd(11)");
  EXPECT_NE(accepted.connection, nullptr);
  ::close(silent);
}

TEST_F(Ports, WaitingForAClientIsInterruptible) {
  ServerPort server(u"vault");
  FacePtr<Mt::CurrentThread::Interrupter> interrupter;
  std::atomic<bool> ready{false};
  uint32_t code = 0;
  std::thread serving([&] {
    // The interrupter is made on the serving thread from that thread's Mt::CurrentThread, so that
    // thread's Accept is the one interrupted. ready tells the main thread when it is set.
    interrupter = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->GetInterrupter();
    ready = true;
    try {
      server.Accept();
    } catch (const Error& e) {
      code = e.GetCode();
    }
  });
  ASSERT_TRUE(TestSupport::Eventually([&] { return ready.load(); }));
  // Interrupt may run before Accept starts waiting; either way the test expects Accept to throw
  // Interrupted.
  interrupter->Interrupt();
  serving.join();
  EXPECT_EQ(code, ErrorCode::Interrupted);
}
