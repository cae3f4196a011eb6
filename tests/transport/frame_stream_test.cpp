// Frames through a socket pair: what goes on the wire, whole frames however
// large, lengths refused before anything is read for them, a peer that goes
// away at every point, and a read that waits for a frame's first byte only
// when none is there (and leaves the frame whole when that wait raises).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Mt.h"
#include "tests/support/ByteBuilder.h"
#include "tests/transport/ExpectError.h"
#include "tests/transport/Pattern.h"
#include "transport/FrameStream.h"

using namespace Win32::RpNp2;

namespace {

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int Ours() const { return fds_[0]; }
  int Theirs() const { return fds_[1]; }
  void CloseTheirs() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Raw bytes from the peer's side.
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

 private:
  int fds_[2] = {-1, -1};
};

// A frame read in steps, as a channel reads one.
Binary ReadFrameWaiting(int fd, Mt::Blocker& firstByte) {
  Binary frame(ReadFrameLength(fd, firstByte));
  if (!frame.IsEmpty()) ReadFrameBytes(fd, frame.GetWritableData(), frame.GetSize());
  return frame;
}

// A first-byte blocker for ReadFrameLength that counts its waits and, instead
// of waiting, does what the test tells it.
class ScriptedBlocker final : public Object::Impl<ScriptedBlocker, Mt::Blocker> {
 public:
  explicit ScriptedBlocker(std::function<void()> onWait) : onWait_(std::move(onWait)) {}
  bool Wait(uint32_t) override {
    ++waits;
    onWait_();
    return true;
  }
  Mt::PollInfo GetPollInfo() noexcept override { return {}; }
  bool TryAcquire() override { return false; }
  int waits = 0;

 private:
  std::function<void()> onWait_;
};

}  // namespace

TEST(FrameStream, LengthThenBytesOnTheWire) {
  SocketPair pair;
  WriteFrame(pair.Ours(), Binary::FromString("abc"));
  WriteFrame(pair.Ours(), Binary());
  // A frame in two parts is one frame.
  WriteFrameParts(pair.Ours(), Binary::FromString("de"), Binary::FromString("f"));
  WriteFrameParts(pair.Ours(), Binary(), Binary::FromString("g"));
  uint8_t got[23];
  ASSERT_EQ(::recv(pair.Theirs(), got, sizeof got, MSG_WAITALL), ssize_t(sizeof got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof got),
            ByteBuilder()
                .U32(3).Raw({'a', 'b', 'c'})
                .U32(0)
                .U32(3).Raw({'d', 'e', 'f'})
                .U32(1).Raw({'g'})
                .Bytes());
}

TEST(FrameStream, FramesOfAnySizeArriveWhole) {
  // Larger than the socket buffer, so the writer blocks until the reader drains it.
  const std::vector<uint32_t> sizes = {0, 1, 8160, 8161, 16320, 300000, 5};
  SocketPair pair;
  std::thread writer([&] {
    for (uint32_t size : sizes) WriteFrame(pair.Theirs(), Pattern(size));
  });
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ReadFrame(pair.Ours()), Pattern(size));
  }
  writer.join();
}

TEST(FrameStream, ABodyInPiecesIsOneFrame) {
  // A few pieces go out as they are; more than one write names, joined.
  for (const size_t count : {size_t(3), size_t(40)}) {
    SCOPED_TRACE(count);
    std::vector<Binary> pieces;
    Binary whole = Binary::FromString("head");
    for (size_t i = 0; i < count; ++i) {
      pieces.push_back(i % 3 == 1 ? Binary() : Pattern(uint32_t(1000 * i + 1)));
      whole.Append(pieces.back());
    }
    SocketPair pair;
    std::thread writer([&] { WriteFrameParts(pair.Theirs(), Binary::FromString("head"), pieces); });
    EXPECT_EQ(ReadFrame(pair.Ours()), whole);
    writer.join();
  }
  SocketPair pair;
  const std::vector<Binary> tooLong = {Pattern(600), Pattern(500)};
  ExpectError([&] { WriteFrameParts(pair.Ours(), Binary(), tooLong, 1000); }, ErrorCode::Internal,
              "send-toobig(1100)");
}

TEST(FrameStream, LengthOverTheLimitIsRefusedBeforeReading) {
  struct Case {
    uint32_t length;
    uint32_t limit;
  };
  const Case cases[] = {{kMaxFrameSize + 1, kMaxFrameSize}, {0xFFFFFFFF, kMaxFrameSize}, {17, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SocketPair pair;
    // Only the length, then the peer goes: a reader that went on to read the
    // body would see the connection broken instead.
    pair.Send(ByteBuilder().U32(c.length).Raw({1, 2, 3}).Bytes());
    pair.CloseTheirs();
    ExpectError([&] { ReadFrame(pair.Ours(), c.limit); }, ErrorCode::Malformed, "");
  }
  {
    SocketPair pair;
    pair.Send(ByteBuilder().U32(17).Raw({1, 2, 3}).Bytes());
    auto never = MakeObject<ScriptedBlocker>([] {});
    ExpectError([&] { ReadFrameLength(pair.Ours(), *never, 16); }, ErrorCode::Malformed, "");
  }
  // At the limit a frame is fine, in both directions.
  SocketPair pair;
  WriteFrame(pair.Theirs(), Pattern(16), 16);
  EXPECT_EQ(ReadFrame(pair.Ours(), 16), Pattern(16));
  ExpectError([&] { WriteFrame(pair.Theirs(), Pattern(17), 16); }, ErrorCode::Internal, "send-toobig(17)");
  ExpectError([&] { WriteFrameParts(pair.Theirs(), Pattern(10), Pattern(7), 16); },
              ErrorCode::Internal, "send-toobig(17)");
}

TEST(FrameStream, PeerGoneMidFrameIsABrokenConnection) {
  const std::vector<std::vector<uint8_t>> sent = {
      {},                                          // between frames
      {5, 0},                                      // half a length
      ByteBuilder().U32(10).Raw({1, 2, 3}).Bytes(),  // part of the bytes
      ByteBuilder().U32(2).Raw({9, 9}).U32(4).Bytes(),  // a whole frame, then only a length
  };
  for (const auto& bytes : sent) {
    SCOPED_TRACE(bytes.size());
    SocketPair pair;
    pair.Send(bytes);
    pair.CloseTheirs();
    if (bytes.size() == 10) {
      EXPECT_EQ(ReadFrame(pair.Ours()), Binary::FromString("\x09\x09"));
    }
    ExpectError([&] { ReadFrame(pair.Ours()); }, ErrorCode::Internal, "br-conn");
  }
}

TEST(FrameStream, WritingToAPeerThatIsGoneIsABrokenConnection) {
  SocketPair pair;
  pair.CloseTheirs();
  // No SIGPIPE: the test process would not survive it.
  ExpectError([&] { WriteFrame(pair.Ours(), Pattern(100)); }, ErrorCode::Internal, "br-conn");
}

TEST(FrameStream, ReadFailuresNameTheirCause) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end of a pipe cannot be read.
  ExpectError([&] { ReadFrame(fds[1]); }, ErrorCode::Internal, "rd(" + std::to_string(EBADF) + ")");
  // A pipe is not a socket: frames are written to sockets only.
  ExpectError([&] { WriteFrame(fds[1], Pattern(1)); }, ErrorCode::Internal, "wr(" + std::to_string(ENOTSOCK) + ")");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FrameStream, WaitingReadWaitsOnlyWhileNoByteHasCome) {
  const std::vector<uint8_t> frame = ByteBuilder().U32(3).Raw({'a', 'b', 'c'}).Bytes();
  const struct {
    const char* what;
    std::vector<uint8_t> before;  // there before the read
    std::vector<uint8_t> later;   // sent while it waits, or else at once on a thread
    int waits;
  } cases[] = {
      {"whole frame there", frame, {}, 0},
      {"nothing there", {}, frame, 1},
      {"half a length there", {3, 0}, {0, 0, 'a', 'b', 'c'}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    pair.Send(c.before);
    auto first = MakeObject<ScriptedBlocker>([&] { pair.Send(c.later); });
    std::thread rest;
    if (!c.before.empty() && !c.later.empty()) rest = std::thread([&] { pair.Send(c.later); });
    EXPECT_EQ(ReadFrameWaiting(pair.Ours(), *first), Binary::FromString("abc"));
    if (rest.joinable()) rest.join();
    EXPECT_EQ(first->waits, c.waits);
  }
}

TEST(FrameStream, WaitingReadThatIsInterruptedLeavesTheFrameWhole) {
  SocketPair pair;
  auto interrupted = MakeObject<ScriptedBlocker>([] { throw Mt::InterruptedError(); });
  try {
    ReadFrameWaiting(pair.Ours(), *interrupted);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Interrupted);
  }
  WriteFrame(pair.Theirs(), Pattern(8161));
  auto never = MakeObject<ScriptedBlocker>([] { ADD_FAILURE() << "waited with a frame there"; });
  EXPECT_EQ(ReadFrameWaiting(pair.Ours(), *never), Pattern(8161));

  // A peer that has gone needs no wait either.
  pair.CloseTheirs();
  ExpectError([&] { ReadFrameWaiting(pair.Ours(), *never); }, ErrorCode::Internal, "br-conn");
}
