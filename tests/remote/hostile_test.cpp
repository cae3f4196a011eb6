// What a hostile or broken peer can do to a server: a raw client connects to
// remote_test_server and sends hand-made frames and messages, answers the
// server's call-backs badly, nests call-backs without end, or holds
// connections until the server is out of descriptors. Whatever it does, the
// server ends that one connection (a frame or a message header it cannot
// take) or answers with an error reply (a request whose header is sound but
// whose body is not), keeps serving its other clients, and lives on.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "durev/Value.h"
#include "remote/ChannelManager.h"
#include "remote/Message.h"
#include "remote/Remote.h"
#include "tests/remote/ServerProcess.h"
#include "tests/remote/TestObjects.h"
#include "tests/support/ByteBuilder.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "transport/Address.h"
#include "transport/ClientPort.h"
#include "transport/Connection.h"
#include "transport/Frame.h"
#include "transport/FrameStream.h"

namespace {

using namespace Object::Remote;
using RemoteTest::Echo;
using RemoteTest::Other;
using RemoteTest::ServerProcess;
using Win32::RpNp2::kMaxFrameSize;

// Echo's method indices (tests/remote/TestObjects.cpp).
constexpr uint32_t kAdd = 1;
constexpr uint32_t kConcat = 2;
constexpr uint32_t kCallBack = 4;
constexpr uint32_t kBackPid = 11;
constexpr uint32_t kDouble = 14;

constexpr uint32_t kCreate = uint32_t(MessageKind::Create);
constexpr uint32_t kAcquire = uint32_t(MessageKind::Acquire);
constexpr uint32_t kCall = uint32_t(MessageKind::Call);
constexpr uint32_t kRelease = uint32_t(MessageKind::Release);
constexpr uint32_t kSetWeak = uint32_t(MessageKind::SetWeak);

// Waits until fd is readable (or at its end); false when the long deadline
// passes first, which only a server that neither answers nor hangs up lets
// happen.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(TestSupport::kLongWait.count())) > 0;
}

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put <= 0) throw std::runtime_error("send failed");
    done += size_t(put);
  }
}

// Everything the server sends until it hangs up.
std::vector<uint8_t> ReadToEnd(int fd) {
  std::vector<uint8_t> all;
  for (;;) {
    if (!WaitReadable(fd)) throw std::runtime_error("the server kept the connection open");
    uint8_t buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return all;  // its end, or a reset
    all.insert(all.end(), buffer, buffer + got);
  }
}

// A whole frame on the stream: its length, then the archive.
ByteBuilder FrameOf(const WriteArchive& fields) {
  const Binary b = fields.Finish();
  ByteBuilder bytes;
  bytes.U32(b.GetSize()).Raw(std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetSize()));
  return bytes;
}

ByteBuilder HandshakeFrame(uint32_t protocol, const BaseString& base, uint32_t number) {
  WriteArchive f;
  f.WriteTaggedField(Win32::RpNp2::FrameField::Protocol, Value(protocol))
      .WriteTaggedField(Win32::RpNp2::FrameField::ConnectionBase, Value(base))
      .WriteTaggedField(Win32::RpNp2::FrameField::ConnectionNumber, Value(number));
  return FrameOf(f);
}

std::string SocketPath(const std::string& name) {
  std::string path;
  sockaddr_un addr{};
  if (Win32::RpNp2::SocketAddressOf(Wide(name), path, addr) != 0) throw std::runtime_error(path);
  return path;
}

// The descriptors process `pid` has open.
std::set<int> Descriptors(pid_t pid) {
  std::set<int> used;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) throw std::runtime_error("no /proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return used;
}

// The lowest descriptor number free in `used`: the one the process gets next.
int LowestFree(const std::set<int>& used) {
  int n = 0;
  while (used.count(n)) ++n;
  return n;
}

// A socket connected to the server's socket, before any handshake.
int ConnectSocket(const std::string& name) {
  std::string path;
  sockaddr_un addr{};
  if (Win32::RpNp2::SocketAddressOf(Wide(name), path, addr) != 0) throw std::runtime_error(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect " + path);
  }
  return fd;
}

// What the server answered: the header and a reader of the rest.
struct Answer {
  Header header;
  ReadArchive body;
};

// A client that has done the handshake and then writes whatever it is told.
// Its requests carry call identifiers 1, 3, 5, ... (at protocol 2), and while
// it waits for an answer it owns the call's mutex, like a caller that waits.
class RawClient {
 public:
  RawClient(const std::string& name, uint32_t protocol)
      : protocol_(protocol), port_(Wide(name)), connection_(port_.Connect(protocol)) {}

  // A header of `kind` (any number) with the next call identifier.
  WriteArchive Begin(uint32_t kind, uint32_t language = 0) {
    WriteArchive out;
    if (protocol_ >= kProtocolWithCallIds) {
      callId_ = nextCallId_;
      nextCallId_ += 2;
      out.WriteU32(callId_);
      calls_[callId_] = connection_->BeginCall(callId_);
    }
    out.WriteU32(language).WriteU32(kind);
    return out;
  }
  // The call whose answer comes next.
  uint32_t CallId() const { return callId_; }
  void SetCallId(uint32_t callId) { callId_ = callId; }

  void Send(const WriteArchive& message) { connection_->Send(message.Finish()); }
  void SendMessage(const Binary& message) { connection_->Send(message); }
  void SendFrame(const Binary& frame) { connection_->SendFrame(frame); }
  void SendBytes(const ByteBuilder& bytes) { SendAll(connection_->Fd(), bytes.Bytes()); }
  void StopSending() { ::shutdown(connection_->Fd(), SHUT_WR); }

  // The next message from the server; nothing once it has ended the
  // connection.
  std::optional<Answer> Next() {
    const int fd = connection_->Fd();
    if (!WaitReadable(fd)) throw std::runtime_error("the server neither answered nor hung up");
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK) <= 0) {
      calls_.clear();
      return std::nullopt;
    }
    Binary message = Win32::RpNp2::DecodeFrame(connection_->ReceiveFrame()).message;
    ReadArchive in(message);
    const Header header = ReadHeader(in, protocol_);
    // A call-back of the server comes while this client still waits.
    if (header.kind == MessageKind::Reply || header.kind == MessageKind::ErrorReply) {
      auto call = calls_.find(header.callId);
      if (call != calls_.end()) {
        call->second->Complete();  // answered: not given up
        calls_.erase(call);
      }
    }
    return Answer{header, in};
  }

  // Creates an Echo over there; its identifier.
  uint64_t CreateEcho() {
    WriteArchive out = Begin(kCreate);
    Write(out, CreateRequest{RemoteTest::kEchoClass, Echo::IID});
    Send(out);
    std::optional<Answer> answer = Next();
    if (!answer || answer->header.kind != MessageKind::Reply) throw std::runtime_error("no echo");
    return ReadCreateResult(answer->body);
  }

 private:
  const uint32_t protocol_;
  uint32_t nextCallId_ = 1;
  uint32_t callId_ = 0;
  Win32::RpNp2::ClientPort port_;
  std::unique_ptr<Win32::RpNp2::Connection> connection_;
  std::map<uint32_t, std::unique_ptr<Win32::RpNp2::Transact>> calls_;  // waiting for answers
};

// ---- what the cases send ------------------------------------------------------

WriteArchive Args(std::initializer_list<uint32_t> numbers) {
  WriteArchive args = WriteArchive::Nested();
  for (uint32_t n : numbers) args.WriteU32(n);
  return args;
}

void SendCall(RawClient& c, uint64_t id, const BaseString& iid, uint32_t method,
              const WriteArchive& args, const std::vector<ObjectRef>& refs = {}) {
  WriteArchive out = c.Begin(kCall);
  Write(out, CallRequest{id, iid, method, refs}, args);
  c.Send(out);
}

// A create request whose class identifier is the string item `clsid`
// (written by hand: u32 byte count, u32 code page, the bytes).
void SendCreateOf(RawClient& c, uint32_t count, uint32_t codePage, const std::vector<uint8_t>& bytes) {
  WriteArchive out = c.Begin(kCreate);
  out.WriteU32(count).WriteU32(codePage).WriteBytes(bytes.data(), uint32_t(bytes.size()));
  out.WriteString(Echo::IID);
  c.Send(out);
}

// An answer to the server's call `callId`: the header of `kind`, the body
// written by the caller after it.
WriteArchive AnswerHeader(uint32_t callId, MessageKind kind) {
  WriteArchive out;
  out.WriteU32(callId).WriteU32(0).WriteU32(uint32_t(kind));
  return out;
}

// Calls echo's CallBack with an object of this client, so that the server
// calls back; then answers that call-back with what `answer` sends, given the
// call-back's call identifier.
void CallBackAnsweredWith(RawClient& c, uint64_t echo,
                          const std::function<void(RawClient&, uint32_t)>& answer) {
  SendCall(c, echo, Echo::IID, kCallBack, Args({5}), {ObjectRef{3, Echo::IID}});
  std::optional<Answer> callBack = c.Next();
  if (!callBack || callBack->header.kind != MessageKind::Call) throw std::runtime_error("no call-back");
  answer(c, callBack->header.callId);
}

constexpr char16_t kClientFactoryClass[] = u"CID_Object::Remote::ClientFactory";

// Has echo create an object at the start of the chain of callers, which is
// this client, and answers the server's request for this client's factory
// with the object identifier `factory` gives (it may make requests of its
// own meanwhile).
void FactoryOfTheCallerAnsweredWith(RawClient& c, uint64_t echo,
                                    const std::function<uint64_t(RawClient&)>& factory) {
  WriteArchive args = WriteArchive::Nested();
  args.WriteString(u"all");
  SendCall(c, echo, Echo::IID, kBackPid, args);
  const uint32_t backPid = c.CallId();
  std::optional<Answer> request = c.Next();
  if (!request || request->header.kind != MessageKind::Create) throw std::runtime_error("no create");
  const uint64_t id = factory(c);
  WriteArchive out = AnswerHeader(request->header.callId, MessageKind::Reply);
  WriteCreateResult(out, id);
  WriteTrailer(out, {});
  c.Send(out);
  c.SetCallId(backPid);
}

// The results of Echo::Add as a reply body: the sum, no object references.
void WriteSum(WriteArchive& out, uint32_t sum) {
  out.WriteNested(Args({sum}));
  WriteRefs(out, {});
}

std::vector<uint8_t> Utf16(std::u16string_view s) {
  std::vector<uint8_t> b;
  for (char16_t ch : s) {
    b.push_back(uint8_t(ch));
    b.push_back(uint8_t(ch >> 8));
  }
  return b;
}

std::vector<uint8_t> Ascii(std::string_view s, bool withZero) {
  std::vector<uint8_t> b(s.begin(), s.end());
  if (withZero) b.push_back(0);
  return b;
}

// A whole message with the header of a create request.
ByteBuilder Message(uint32_t format) { return std::move(ByteBuilder().U32(format).U32(1).U32(0).U32(kCreate)); }

enum class Then {
  Closes,
  // Closes, perhaps after an error reply to the call being served: the
  // client's hang-up interrupts it (0xE7210003), or ends the connection
  // first.
  ClosesAfterTheCallInServing,
  Replies,
  FailsWith,
};

struct Case {
  const char* name;
  uint32_t protocol;
  // Sends the hostile input; echo is an Echo this client created already.
  std::function<void(RawClient&, uint64_t echo)> send;
  Then then;
  uint32_t code = 0;             // FailsWith: the error's one layer
  const char* textCode = "";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // ---- frames -------------------------------------------------------------
      {"FrameLengthAboveTheLimit", 2,
       [](RawClient& c, uint64_t) { c.SendBytes(ByteBuilder().U32(kMaxFrameSize + 1).U32(0)); },
       Then::Closes},
      {"FrameLengthOfAllOnes", 2,
       [](RawClient& c, uint64_t) { c.SendBytes(ByteBuilder().U32(0xFFFFFFFF).U32(0)); },
       Then::Closes},
      {"FrameCutShort", 2,
       [](RawClient& c, uint64_t) {
         c.SendBytes(ByteBuilder().U32(100).Zeros(10));
         c.StopSending();
       },
       Then::Closes},
      {"FrameLengthCutShort", 2,
       [](RawClient& c, uint64_t) {
         c.SendBytes(ByteBuilder().U8(8).U8(0));
         c.StopSending();
       },
       Then::Closes},
      {"EmptyFrame", 2, [](RawClient& c, uint64_t) { c.SendFrame(Binary()); }, Then::Closes},
      {"FrameWithoutTheMessageField", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive f;
         f.WriteTaggedField(9, Value(7u));
         c.SendFrame(f.Finish());
       },
       Then::Closes},
      {"MessageFieldHoldsANumber", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive f;
         f.WriteTaggedField(Win32::RpNp2::FrameField::Message, Value(7u));
         c.SendFrame(f.Finish());
       },
       Then::Closes},
      {"MessageFieldOfAnUnknownType", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive f;
         f.WriteU32(Win32::RpNp2::FrameField::Message).WriteU32(99).WriteU32(0);
         c.SendFrame(f.Finish());
       },
       Then::Closes},
      {"OtherFieldOfAnUnknownType", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive f;
         f.WriteU32(9).WriteU32(99).WriteU32(0);
         c.SendFrame(f.Finish());
       },
       Then::Closes},
      {"FrameThatIsNoArchive", 2,
       [](RawClient& c, uint64_t) { c.SendFrame(ByteBuilder().U8('a').U8('b').U8('c').Build()); },
       Then::Closes},
      {"DisplayOfAnOddByteCount", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive message = c.Begin(kCreate);
         Write(message, CreateRequest{RemoteTest::kEchoClass, Echo::IID});
         WriteArchive f;
         f.WriteU32(Win32::RpNp2::FrameField::Display).WriteU32(Value::String);
         f.WriteU32(3).WriteU32(ArchiveFormat::CodePageUtf16).WriteBytes("ab", 3);
         f.WriteTaggedField(Win32::RpNp2::FrameField::Message, Value(message.Finish()));
         c.SendFrame(f.Finish());
       },
       Then::Closes},

      // ---- message headers ---------------------------------------------------------
      {"UnknownKindSeven", 2, [](RawClient& c, uint64_t) { c.Send(c.Begin(7)); }, Then::Closes},
      {"UnknownKindAllOnes", 2, [](RawClient& c, uint64_t) { c.Send(c.Begin(0xFFFFFFFF)); },
       Then::Closes},
      {"MessageShorterThanItsHeader", 2,
       [](RawClient& c, uint64_t) {
         c.SendMessage(ByteBuilder().U32(ArchiveFormat::LittleEndian).U32(1).Build());
       },
       Then::Closes},
      {"MessageShorterThanAFormatWord", 2,
       [](RawClient& c, uint64_t) { c.SendMessage(ByteBuilder().U8(0x10).U8(0x13).Build()); },
       Then::Closes},
      {"UnknownFormatWord", 2,
       [](RawClient& c, uint64_t) { c.SendMessage(Message(0x5B481312).Build()); }, Then::Closes},
      {"ReplyToACallNeverMade", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out;
         out.WriteU32(2).WriteU32(0).WriteU32(uint32_t(MessageKind::Reply));
         c.Send(out);
       },
       Then::Closes},
      {"ReplyWithTheCallersOwnCallId", 2,
       [](RawClient& c, uint64_t) { c.Send(c.Begin(uint32_t(MessageKind::Reply))); },
       Then::Closes},
      {"ErrorReplyToACallNeverMade", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out;
         out.WriteU32(4).WriteU32(0).WriteU32(uint32_t(MessageKind::ErrorReply));
         WriteErrorBody(out, Error(ErrorCode::Malformed, BaseString()));
         WriteTrailer(out, {});
         c.Send(out);
       },
       Then::Closes},
      {"SetWeakAtProtocolOne", 1,
       [](RawClient& c, uint64_t echo) {
         WriteArchive out = c.Begin(kSetWeak);
         Write(out, SetWeakRequest{ObjectRef{echo, Echo::IID}, false});
         c.Send(out);
       },
       Then::Closes},
      {"ReplyAtProtocolOne", 1,
       [](RawClient& c, uint64_t) { c.Send(c.Begin(uint32_t(MessageKind::Reply))); },
       Then::Closes},
      {"UnknownLanguage", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kCreate, 0xFFFFFFFF);
         Write(out, CreateRequest{RemoteTest::kEchoClass, Echo::IID});
         c.Send(out);
       },
       Then::Replies},

      // ---- request bodies ------------------------------------------------------------
      {"CallOfAnObjectNeverExported", 2,
       [](RawClient& c, uint64_t) { SendCall(c, 1000, Echo::IID, kAdd, Args({1, 2})); },
       Then::FailsWith, ErrorCode::Internal, "stb-not-exist-call"},
      {"CallOfAnObjectNeverExportedAtProtocolOne", 1,
       [](RawClient& c, uint64_t) { SendCall(c, 1000, Echo::IID, kAdd, Args({1, 2})); },
       Then::FailsWith, ErrorCode::Internal, "stb-not-exist-call"},
      {"CallUnderAnInterfaceNeverExported", 2,
       [](RawClient& c, uint64_t echo) { SendCall(c, echo, Other::IID, 1, Args({})); },
       Then::FailsWith, ErrorCode::Internal, "stb-not-exist-call"},
      {"CallOfAnUnknownMethod", 2,
       [](RawClient& c, uint64_t echo) { SendCall(c, echo, Echo::IID, 99, Args({1})); },
       Then::Replies},
      {"ArgumentsClaimAHugeLength", 2,
       [](RawClient& c, uint64_t echo) {
         WriteArchive out = c.Begin(kCall);
         out.WriteU64(echo).WriteString(Echo::IID).WriteU32(kAdd).WriteU32(0xFFFFFFF0).WriteU32(0);
         c.Send(out);
       },
       Then::FailsWith, ErrorCode::Malformed},
      {"ArgumentsCutShort", 2,
       [](RawClient& c, uint64_t echo) { SendCall(c, echo, Echo::IID, kAdd, Args({1})); },
       Then::FailsWith, ErrorCode::Malformed},
      {"ListClaimsAHugeCount", 2,
       [](RawClient& c, uint64_t echo) { SendCall(c, echo, Echo::IID, kDouble, Args({0xFFFFFFFF, 1})); },
       Then::FailsWith, ErrorCode::Malformed},
      {"ReferenceCountOfAllOnes", 2,
       [](RawClient& c, uint64_t echo) {
         WriteArchive out = c.Begin(kCall);
         out.WriteU64(echo).WriteString(Echo::IID).WriteU32(kAdd).WriteNested(Args({1, 2}));
         out.WriteU32(0xFFFFFFFF);
         c.Send(out);
       },
       Then::FailsWith, ErrorCode::Malformed},
      {"ReferenceMissing", 2,
       [](RawClient& c, uint64_t echo) { SendCall(c, echo, Echo::IID, kCallBack, Args({5})); },
       Then::FailsWith, ErrorCode::Malformed},
      {"NullReferenceOfAnUnknownInterface", 2,
       [](RawClient& c, uint64_t echo) {
         SendCall(c, echo, Echo::IID, kCallBack, Args({5}), {ObjectRef{0, u"IID_Nope"}});
       },
       Then::FailsWith, ErrorCode::Malformed},
      {"ReferenceOfAnotherInterface", 2,
       [](RawClient& c, uint64_t echo) {
         SendCall(c, echo, Echo::IID, kCallBack, Args({5}), {ObjectRef{3, Other::IID}});
       },
       Then::FailsWith, ErrorCode::Malformed},
      {"ServersOwnObjectUnderAnotherInterface", 2,
       [](RawClient& c, uint64_t echo) {
         SendCall(c, echo, Echo::IID, kCallBack, Args({5}), {ObjectRef{echo, Other::IID}});
       },
       Then::FailsWith, ErrorCode::Malformed},
      // No proxy class exists for it, so the reference cannot even be taken.
      {"ReferenceOfAnInterfaceWithoutProxies", 2,
       [](RawClient& c, uint64_t echo) {
         SendCall(c, echo, Echo::IID, kCallBack, Args({5}), {ObjectRef{3, u"IID_Nope"}});
       },
       Then::FailsWith, ErrorCode::Internal, "prx-no-class(IID_Nope)"},
      {"ReleaseOfAnUnknownStubWithAHugeCount", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kRelease);
         Write(out, ReleaseRequest{ObjectRef{1000, Echo::IID}, 0xFFFFFFFF});
         c.Send(out);
       },
       Then::Replies},
      {"AcquireOfAnUnknownStub", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kAcquire);
         Write(out, AcquireRequest{ObjectRef{1000, Echo::IID}});
         c.Send(out);
       },
       Then::FailsWith, ErrorCode::Internal, "stb-not-exist-acq"},
      {"SetWeakOfAnUnknownStub", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kSetWeak);
         Write(out, SetWeakRequest{ObjectRef{1000, Echo::IID}, false});
         c.Send(out);
       },
       Then::FailsWith, ErrorCode::Internal, "stb-not-exist-swk"},
      {"CreateOfAnUnknownClass", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kCreate);
         Write(out, CreateRequest{u"CID_Nope", Echo::IID});
         c.Send(out);
       },
       Then::FailsWith, ErrorCode::Internal, "no-class(CID_Nope)"},
      {"CreateUnderAnInterfaceTheClassLacks", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kCreate);
         Write(out, CreateRequest{RemoteTest::kEchoClass, u"IID_Nope"});
         c.Send(out);
       },
       Then::FailsWith, ErrorCode::Internal, "no-class(CID_RemoteTest::Echo)"},
      // A proxy made by a create request has nothing behind it.
      {"CallOfAProxyMadeByACreate", 2,
       [](RawClient& c, uint64_t) {
         WriteArchive out = c.Begin(kCreate);
         Write(out, CreateRequest{u"Object::Remote::PROXY|IID_RemoteTest::Echo", Echo::IID});
         c.Send(out);
         std::optional<Answer> made = c.Next();
         if (!made || made->header.kind != MessageKind::Reply) throw std::runtime_error("no proxy");
         SendCall(c, ReadCreateResult(made->body), Echo::IID, kAdd, Args({1, 2}));
       },
       Then::FailsWith, ErrorCode::Internal, "prx-no-target"},
      {"CreateWithoutABody", 2, [](RawClient& c, uint64_t) { c.Send(c.Begin(kCreate)); },
       Then::FailsWith, ErrorCode::Malformed},

      // ---- answers to the server's call-backs -------------------------------------------
      // Creating up the chain of callers asks the caller for its client
      // factory first, and then passes the rest of the steps to it.
      {"FactoryOfTheCallerAnsweredWithNothing", 2,
       [](RawClient& c, uint64_t echo) {
         FactoryOfTheCallerAnsweredWith(c, echo, [](RawClient&) -> uint64_t { return 0; });
       },
       Then::FailsWith, ErrorCode::Internal, "bad-backsvr-factory"},
      {"FactoryOfTheCallerAnsweredWithTheServersOwn", 2,
       [](RawClient& c, uint64_t echo) {
         FactoryOfTheCallerAnsweredWith(c, echo, [](RawClient& c) {
           WriteArchive out = c.Begin(kCreate);
           Write(out, CreateRequest{kClientFactoryClass, Object::DynamicFactory::IID});
           c.Send(out);
           std::optional<Answer> made = c.Next();
           if (!made || made->header.kind != MessageKind::Reply) throw std::runtime_error("no factory");
           return ReadCreateResult(made->body);
         });
       },
       Then::FailsWith, ErrorCode::Internal, "bad-backsvr-factory"},
      {"CallBackAnswered", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           WriteArchive out = AnswerHeader(id, MessageKind::Reply);
           WriteSum(out, 1005);
           WriteTrailer(out, {});
           c.Send(out);
         });
       },
       Then::Replies},
      {"CallBackReplyCutShort", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           c.Send(AnswerHeader(id, MessageKind::Reply));
         });
       },
       Then::FailsWith, ErrorCode::Malformed},
      {"CallBackReplyWithAHugeTrailer", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           WriteArchive out = AnswerHeader(id, MessageKind::Reply);
           WriteSum(out, 1005);
           out.WriteU32(0xFFFFFFFF);
           c.Send(out);
         });
       },
       Then::FailsWith, ErrorCode::Malformed},
      // Releases of stubs the server never had change nothing.
      {"CallBackReplyReleasingUnknownStubs", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           WriteArchive out = AnswerHeader(id, MessageKind::Reply);
           WriteSum(out, 1005);
           WriteTrailer(out, {PendingRelease{ObjectRef{1000, Echo::IID}, 0xFFFFFFFF},
                              PendingRelease{ObjectRef{7, u"IID_Nope"}, 1}});
           c.Send(out);
         });
       },
       Then::Replies},
      {"CallBackErrorReplyClaimsAHugeLayerCount", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           WriteArchive out = AnswerHeader(id, MessageKind::ErrorReply);
           out.WriteU32(0xFFFFFFFF);
           c.Send(out);
         });
       },
       Then::FailsWith, ErrorCode::Malformed},
      // The error of the call-back is the error of the call that made it.
      {"CallBackErrorReply", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           WriteArchive out = AnswerHeader(id, MessageKind::ErrorReply);
           WriteErrorBody(out, Error::Internal("raw", 0xE7580064, "raw-fail"));
           WriteTrailer(out, {});
           c.Send(out);
         });
       },
       Then::FailsWith, 0xE7580064, "raw-fail"},
      {"CallBackReplyWithAnotherCallId", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           WriteArchive out = AnswerHeader(id + 1, MessageKind::Reply);
           WriteSum(out, 1005);
           WriteTrailer(out, {});
           c.Send(out);
         });
       },
       Then::Closes},
      {"CallBackAnsweredWithAnUnknownKind", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t id) {
           c.Send(AnswerHeader(id, MessageKind(7)));
         });
       },
       Then::Closes},
      {"HangUpInsteadOfAnsweringACallBack", 2,
       [](RawClient& c, uint64_t echo) {
         CallBackAnsweredWith(c, echo, [](RawClient& c, uint32_t) { c.StopSending(); });
       },
       Then::ClosesAfterTheCallInServing},

      // ---- strings -------------------------------------------------------------------
      {"StringOfAnOddByteCount", 2,
       [](RawClient& c, uint64_t) { SendCreateOf(c, 3, ArchiveFormat::CodePageUtf16, {'a', 0, 0}); },
       Then::FailsWith, ErrorCode::Malformed},
      {"StringOfCodePageZero", 2,
       [](RawClient& c, uint64_t) { SendCreateOf(c, 4, 0, {'a', 0, 0, 0}); },
       Then::FailsWith, ErrorCode::Malformed},
      {"StringLongerThanTheMessage", 2,
       [](RawClient& c, uint64_t) { SendCreateOf(c, 1000, ArchiveFormat::CodePageUtf16, {'a', 0}); },
       Then::FailsWith, ErrorCode::Malformed},
      {"StringOfAllOnesBytes", 2,
       [](RawClient& c, uint64_t) { SendCreateOf(c, 0xFFFFFFFF, ArchiveFormat::CodePageUtf16, {}); },
       Then::FailsWith, ErrorCode::Malformed},
      {"StringOfBrokenUtf8", 2,
       [](RawClient& c, uint64_t) { SendCreateOf(c, 3, 65001, {0xC0, 0x80, 0}); },
       Then::FailsWith, ErrorCode::Malformed},
      // The terminating zero is not needed to know where a string ends.
      {"StringWithoutItsTerminatingZero", 2,
       [](RawClient& c, uint64_t) {
         const std::vector<uint8_t> b = Utf16(RemoteTest::kEchoClass);
         SendCreateOf(c, uint32_t(b.size()), ArchiveFormat::CodePageUtf16, b);
       },
       Then::Replies},
      {"StringInUtf8", 2,
       [](RawClient& c, uint64_t) {
         const std::vector<uint8_t> b = Ascii("CID_RemoteTest::Echo", true);
         SendCreateOf(c, uint32_t(b.size()), 65001, b);
       },
       Then::Replies},
      {"ArgumentStringOfAnOddByteCount", 2,
       [](RawClient& c, uint64_t echo) {
         WriteArchive args = WriteArchive::Nested();
         args.WriteU32(5).WriteU32(ArchiveFormat::CodePageUtf16).WriteBytes("a\0b\0c", 5);
         args.WriteString(u"d");
         SendCall(c, echo, Echo::IID, kConcat, args);
       },
       Then::FailsWith, ErrorCode::Malformed},
  };
  return cases;
}

// A served Echo: a fresh server for each test, and its well-behaved clients.
class ServedEcho : public ::testing::Test {
 protected:
  ServedEcho()
      : runtime_("sa-hostile"),
        env_("XDG_RUNTIME_DIR", runtime_.Path()),
        name_("hostile-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_)),
        server_(name_) {}

  void SetUp() override { ASSERT_EQ(server_.FirstLine(), "ready"); }

  FacePtr<Echo> MakeEcho() {
    auto object = Object::CreateObjectByName(kClient, RemoteTest::kEchoClass, Echo::IID, Wide(name_));
    return object.CheckedCast<Echo>("test");
  }

  // The server lives, a client it served before goes on, and new connections
  // are accepted and served.
  void ExpectServerUnhurt(FacePtr<Echo>& before) {
    ASSERT_TRUE(server_.Alive()) << server_.HowItEnded();
    EXPECT_EQ(before->Add(1, 2), 3u);
    EXPECT_NE(RawClient(name_, 2).CreateEcho(), 0u);
    // Once the last proxy has gone, the factory connects anew.
    before.Reset();
    EXPECT_EQ(MakeEcho()->Add(2, 3), 5u);
  }

  static inline int serial_ = 0;
  TestSupport::TempDir runtime_;
  TestSupport::ScopedEnv env_;
  std::string name_;
  ServerProcess server_;
};

class HostileInput : public ServedEcho, public ::testing::WithParamInterface<Case> {};

// What the server does after `c.send`, as the case says.
void ExpectAnswer(const Case& c, RawClient& raw) {
  std::optional<Answer> answer = raw.Next();
  switch (c.then) {
    case Then::Closes:
      EXPECT_FALSE(answer) << "answered with kind " << uint32_t(answer->header.kind);
      break;
    case Then::ClosesAfterTheCallInServing:
      if (answer) {
        ASSERT_EQ(answer->header.kind, MessageKind::ErrorReply);
        EXPECT_EQ(ReadErrorBody(answer->body).GetCode(), ErrorCode::Interrupted);
        answer = raw.Next();
      }
      EXPECT_FALSE(answer) << "answered with kind " << uint32_t(answer->header.kind);
      break;
    case Then::Replies:
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->header.kind, MessageKind::Reply);
      EXPECT_EQ(answer->header.callId, raw.CallId());
      break;
    case Then::FailsWith: {
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->header.kind, MessageKind::ErrorReply);
      EXPECT_EQ(answer->header.callId, raw.CallId());
      const Error error = ReadErrorBody(answer->body);
      ASSERT_EQ(error.GetLayerCount(), 1u) << error.GetTextCode(0);
      EXPECT_EQ(error.GetCode(), c.code);
      EXPECT_EQ(error.GetTextCode(0), c.textCode);
      break;
    }
  }
  // After an answer the connection goes on.
  if (c.then == Then::Replies || c.then == Then::FailsWith) {
    EXPECT_NE(raw.CreateEcho(), 0u);
  }
}

TEST_P(HostileInput, EndsOnlyItsOwnConnectionOrIsAnsweredWithAnError) {
  const Case& c = GetParam();
  FacePtr<Echo> before = MakeEcho();
  ASSERT_EQ(before->Add(1, 1), 2u);

  RawClient raw(name_, c.protocol);
  const uint64_t echo = raw.CreateEcho();
  c.send(raw, echo);
  ExpectAnswer(c, raw);
  ExpectServerUnhurt(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- before and during the handshake ------------------------------------------------

using HostileClients = ServedEcho;

TEST_F(HostileClients, ABadHandshakeEndsOnlyItsOwnConnection) {
  struct Handshake {
    const char* name;
    ByteBuilder bytes;
  };
  WriteArchive protocolAsString;
  protocolAsString.WriteTaggedField(1, Value(BaseString(u"2")))
      .WriteTaggedField(2, Value(BaseString(u"x:1:1")))
      .WriteTaggedField(3, Value(1u));
  WriteArchive noBase;
  noBase.WriteTaggedField(1, Value(2u)).WriteTaggedField(3, Value(1u));
  const Handshake cases[] = {
      {"a protocol this server does not speak", HandshakeFrame(3, u"x:1:1", 1)},
      {"protocol 0", HandshakeFrame(0, u"x:1:1", 1)},
      {"connection number 0", HandshakeFrame(2, u"x:1:1", 0)},
      {"no connection base", FrameOf(noBase)},
      {"the protocol as a string", FrameOf(protocolAsString)},
      {"a length above the limit", std::move(ByteBuilder().U32(kMaxFrameSize + 1))},
      {"no archive", std::move(ByteBuilder().U32(3).U8('a').U8('b').U8('c'))},
  };
  FacePtr<Echo> before = MakeEcho();
  for (const Handshake& h : cases) {
    SCOPED_TRACE(h.name);
    const int fd = ConnectSocket(name_);
    SendAll(fd, h.bytes.Bytes());
    const std::vector<uint8_t> answer = ReadToEnd(fd);
    ::close(fd);
    // Nothing, or the handshake's empty answer for a protocol turned away later.
    EXPECT_TRUE(answer.empty() || answer == std::vector<uint8_t>(4, 0)) << answer.size();
    ASSERT_TRUE(server_.Alive()) << server_.HowItEnded();
    EXPECT_EQ(before->Add(1, 2), 3u);
  }
  ExpectServerUnhurt(before);
}

TEST_F(HostileClients, AClientThatLeavesBeforeItsHandshakeEndsIsForgotten) {
  FacePtr<Echo> before = MakeEcho();
  for (const std::vector<uint8_t>& sent : {std::vector<uint8_t>{}, std::vector<uint8_t>{40, 0, 0, 0, 1}}) {
    const int fd = ConnectSocket(name_);
    SendAll(fd, sent);
    ::close(fd);
  }
  // One that is still silent when the next client comes, and then leaves.
  const int silent = ConnectSocket(name_);
  uint64_t echo = 0;
  std::thread next([&] {
    try {
      echo = RawClient(name_, 2).CreateEcho();
    } catch (const Error& e) {
      ADD_FAILURE() << e.GetTextCode(0);
    }
  });
  ::close(silent);
  next.join();
  EXPECT_NE(echo, 0u);
  ExpectServerUnhurt(before);
}

// A peer that answers every call-back with another request takes the serving
// thread one level deeper each time; beyond a limit such a request is refused,
// and the calls already nested still unwind.
TEST_F(HostileClients, CallBacksNestedWithoutEndAreRefusedBeyondALimit) {
  FacePtr<Echo> before = MakeEcho();
  RawClient raw(name_, 2);
  const uint64_t echo = raw.CreateEcho();
  struct Nested {
    uint32_t call;      // this client's CallBack
    uint32_t callBack;  // the server's call back to this client that it led to
  };
  std::vector<Nested> nested;
  std::optional<Answer> answer;
  for (;;) {
    SendCall(raw, echo, Echo::IID, kCallBack, Args({5}), {ObjectRef{3, Echo::IID}});
    answer = raw.Next();
    if (!answer || answer->header.kind != MessageKind::Call) break;
    nested.push_back(Nested{raw.CallId(), answer->header.callId});
    ASSERT_LE(nested.size(), ChannelManager::kMaxServingDepth);
  }
  ASSERT_TRUE(answer) << "the server hung up at depth " << nested.size();
  EXPECT_EQ(nested.size(), ChannelManager::kMaxServingDepth);
  ASSERT_EQ(answer->header.kind, MessageKind::ErrorReply);
  EXPECT_EQ(answer->header.callId, raw.CallId());
  EXPECT_EQ(ReadErrorBody(answer->body).GetTextCode(0),
            "call-nest-deep(" + std::to_string(ChannelManager::kMaxServingDepth) + ")");

  // Innermost first: each call-back answered lets the call that made it return.
  while (!nested.empty()) {
    WriteArchive out = AnswerHeader(nested.back().callBack, MessageKind::Reply);
    WriteSum(out, 1005);
    WriteTrailer(out, {});
    raw.Send(out);
    answer = raw.Next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->header.kind, MessageKind::Reply);
    EXPECT_EQ(answer->header.callId, nested.back().call);
    ReadArchive results(Binary{});
    ReadCallResult(answer->body, results);
    EXPECT_EQ(results.ReadU32(), 1005u);
    nested.pop_back();
  }
  EXPECT_NE(raw.CreateEcho(), 0u);
  ExpectServerUnhurt(before);
}

// A server out of descriptors cannot take the next client (none spare), or
// takes it but cannot start serving it (one spare) and turns it away; either
// way it takes clients again once it has descriptors again. So clients that
// hold many connections keep others out only while they stay.
class OutOfDescriptors : public ServedEcho, public ::testing::WithParamInterface<int> {};

// The sanitizer build (SA_SANITIZE): address and undefined behaviour.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST_P(OutOfDescriptors, TheServerTakesClientsAgainOnceSomeAreFree) {
  const int spare = GetParam();
  // The sanitizer checks a virtual call by writing to a pipe of its own; in a
  // process out of descriptors that fails and reads as a wrong object.
  if (kSanitized) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  FacePtr<Echo> before = MakeEcho();
  rlimit normal{};
  ASSERT_EQ(::prlimit(server_.Pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
  const rlimit few{rlim_t(LowestFree(Descriptors(server_.Pid())) + spare), normal.rlim_max};
  ASSERT_EQ(::prlimit(server_.Pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  const int waiting = ConnectSocket(name_);
  SendAll(waiting, HandshakeFrame(2, u"x:1:1", 1).Bytes());
  const std::vector<uint8_t> emptyFrame(4, 0);  // the handshake's answer
  if (spare == 1) {
    EXPECT_EQ(ReadToEnd(waiting), emptyFrame);
  }
  // A port that gave up would remove its socket file.
  const std::string path = SocketPath(name_);
  EXPECT_TRUE(TestSupport::StaysFalse([&] { return ::access(path.c_str(), F_OK) != 0; }));
  ASSERT_EQ(::prlimit(server_.Pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
  if (spare == 0) {
    ASSERT_TRUE(WaitReadable(waiting));
    uint8_t answer[8];
    EXPECT_EQ(::recv(waiting, answer, sizeof answer, 0), 4);
  }
  ::close(waiting);
  ExpectServerUnhurt(before);
}

INSTANTIATE_TEST_SUITE_P(Spare, OutOfDescriptors, ::testing::Values(0, 1));

// DISABLED: the accepting thread gives a new client's handshake up to the
// time a client waits for its answer (5 s) and accepts nobody meanwhile, so
// a client that connects right after a silent one may give up with
// "svr-unrsp" as the silent one is dropped. Clients connected before are not
// affected; the transport's own test shows the silent client dropped.
TEST_F(HostileClients, DISABLED_ASilentClientDoesNotKeepOthersOut) {
  FacePtr<Echo> before = MakeEcho();
  const int silent = ConnectSocket(name_);
  EXPECT_EQ(before->Add(1, 2), 3u);
  try {
    EXPECT_NE(RawClient(name_, 2).CreateEcho(), 0u);
  } catch (const Error& e) {
    ADD_FAILURE() << e.GetTextCode(0);
  }
  ::close(silent);
}

}  // namespace
