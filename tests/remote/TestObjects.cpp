/*
 * Implements the Echo and Other test interfaces on one object, gives each interface a forwarding
 * proxy, and registers the class together with proxies and stubs for both. A process that links
 * this file can create kEchoClass directly or serve it to others. A caller in another process
 * holds an EchoProxyImpl; each of its methods forwards by its Row index to the stub, which calls
 * EchoImpl. Two process-wide atomics record what the serving side saw: the thread of the last Add
 * and how many Sleeps were interrupted.
 */
#include "tests/remote/TestObjects.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Nls.h"
#include "durev/Object.h"
#include "remote/ProxyStub.h"

using namespace RemoteTest;

// Each Row pairs a method index with an Echo member. Split's row also carries kOutOnly, matching
// its reference parameters, which are results only.
template <>
struct Object::Remote::RemoteInterface<Echo> {
  using Rows = Table<Row<1, &Echo::Add>, Row<2, &Echo::Concat>, Row<3, &Echo::Fail>,
                     Row<4, &Echo::CallBack>, Row<5, &Echo::Itself>,
                     Row<6, &Echo::Split, kOutOnly>, Row<7, &Echo::Sleep>,
                     Row<8, &Echo::Interruptions>, Row<9, &Echo::Bytes>, Row<10, &Echo::Pid>,
                     Row<11, &Echo::BackPid>, Row<12, &Echo::Relay>, Row<13, &Echo::Keep>,
                     Row<14, &Echo::Double>, Row<15, &Echo::Language>>;
};

// Other carries a single method, Get, at index 1.
template <>
struct Object::Remote::RemoteInterface<Other> {
  using Rows = Table<Row<1, &Other::Get>>;
};

namespace RemoteTest {

namespace {

// This is written by Add and read by LastAddThread. It is atomic so that calls served on different
// threads do not race on it. It stays 0 until Add first runs.
std::atomic<uint64_t> g_lastAddThread{0};
// This counts the Sleep calls ended by an Interrupted error in this process, and Interruptions
// returns it.
std::atomic<uint32_t> g_interruptions{0};

// A single object serves both Echo and Other, so a caller can cast between the two interfaces on
// the same remote object.
class EchoImpl final : public Object::Impl<EchoImpl, Echo, Other> {
 public:
  uint32_t Add(uint32_t a, uint32_t b) override {
    // The pthread id is kept as a number so a test can tell which thread served the call.
    g_lastAddThread = uint64_t(::pthread_self());
    // The sum wraps modulo 2^32, as unsigned arithmetic does.
    return a + b;
  }
  BaseString Concat(const BaseString& a, const char16_t* b) override { return a + BaseString(b); }
  void Fail(uint32_t code) override {
    // The Error gets two layers: the internal one made here, and then one carrying the caller's
    // code and the text "failed".
    Error e = Error::Internal("echo", ErrorCode::Internal, "echo-fail(%u)", unsigned(code));
    e.AddLayer(code, u"failed");
    throw e;
  }
  // When other is a proxy, this Add travels back to the process that holds the real object.
  uint32_t CallBack(const FacePtr<Echo>& other, uint32_t x) override { return other->Add(x, 1000); }
  FacePtr<Echo> Itself() override { return FacePtr<Echo>(this); }
  // For example, a 5-byte input gives n = 5 and first = its first 2 bytes. An empty input gives n
  // = 0 and an empty first.
  void Split(const Binary& in, Binary& first, uint32_t& n) override {
    n = in.GetSize();
    first = Binary(in.GetData(), n / 2);
  }
  void Sleep(uint32_t ms) override {
    try {
      Mt::Sleep(ms);
    } catch (const Error& e) {
      // Only interruptions are counted. The error is rethrown in every case so the caller still
      // sees it.
      if (e.HasCode(ErrorCode::Interrupted)) g_interruptions++;
      throw;
    }
  }
  uint32_t Interruptions() override { return g_interruptions; }
  Binary Bytes(uint32_t n) override {
    // Byte i is i * 7 + 1 (mod 256), which repeats every 256 bytes: the first
    // 256 are made, the rest copied from them in ever larger pieces.
    Binary b = Binary::ForOverwrite(n);
    uint8_t* p = b.GetWritableData();
    for (uint32_t i = 0; i < n && i < 256; ++i) p[i] = uint8_t(i * 7 + 1);
    // Tracing n = 1000: the first loop makes bytes 0..255. Then done = 256 copies 256 bytes to
    // 256..511, and done = 512 copies min(512, 488) = 488 bytes to 512..999. At done = 1024 the
    // loop stops. When n ≤ 256 this loop does not run.
    for (uint32_t done = 256; done < n; done *= 2) std::memcpy(p + done, p, std::min(done, n - done));
    return b;
  }
  uint32_t Pid() override { return uint32_t(::getpid()); }
  uint32_t BackPid(const BaseString& param) override {
    // For param u"x" the address is "(Object::Remote::PROTOCOL_BACK|x)CID_RemoteTest::Echo".
    const BaseString address =
        BaseString(u"(Object::Remote::PROTOCOL_BACK|") + param + BaseString(u")") + kEchoClass;
    auto made = Object::CreateObjectByName(u"Object::Remote::CLIENT", kEchoClass, Echo::IID, address);
    return made.CheckedCast<Echo>("test")->Pid();
  }
  uint32_t Relay(const BaseString& name, const BaseString& param) override {
    // The result is the pid reported by the BackPid of an Echo created on server `name`, so two
    // hops separate the caller from the answering process.
    auto made = Object::CreateObjectByName(u"Object::Remote::CLIENT", kEchoClass, Echo::IID, name);
    return made.CheckedCast<Echo>("test")->BackPid(param);
  }
  void Keep(bool keep) override {
    if (keep) {
      // kept_ holds a reference to this very object, so it outlives its callers' references until
      // Keep(false) resets it.
      kept_ = FacePtr<Echo>(this);
    } else {
      kept_.Reset();
    }
  }
  void Double(std::vector<uint32_t>& values) override {
    // The doubling happens in place and wraps modulo 2^32. Through a proxy the list goes out and
    // comes back changed.
    for (uint32_t& v : values) v *= 2;
  }
  uint32_t Language() override { return Nls::RudivGetLangId(); }
  uint32_t Get() override { return 42; }

 private:
  FacePtr<Echo> kept_;
};

using Object::Remote::ProxyImpl;

// Every override passes its arguments unchanged to Forward for the same Echo member. Echo is
// abstract, so a new Echo method needs an override both here and in EchoImpl.
class EchoProxyImpl final : public ProxyImpl<EchoProxyImpl, Echo> {
 public:
  uint32_t Add(uint32_t a, uint32_t b) override { return Forward<&Echo::Add>(a, b); }
  BaseString Concat(const BaseString& a, const char16_t* b) override {
    return Forward<&Echo::Concat>(a, b);
  }
  void Fail(uint32_t code) override { Forward<&Echo::Fail>(code); }
  uint32_t CallBack(const FacePtr<Echo>& other, uint32_t x) override {
    return Forward<&Echo::CallBack>(other, x);
  }
  FacePtr<Echo> Itself() override { return Forward<&Echo::Itself>(); }
  void Split(const Binary& in, Binary& first, uint32_t& n) override {
    Forward<&Echo::Split>(in, first, n);
  }
  void Sleep(uint32_t ms) override { Forward<&Echo::Sleep>(ms); }
  uint32_t Interruptions() override { return Forward<&Echo::Interruptions>(); }
  Binary Bytes(uint32_t n) override { return Forward<&Echo::Bytes>(n); }
  uint32_t Pid() override { return Forward<&Echo::Pid>(); }
  uint32_t BackPid(const BaseString& param) override { return Forward<&Echo::BackPid>(param); }
  uint32_t Relay(const BaseString& name, const BaseString& param) override {
    return Forward<&Echo::Relay>(name, param);
  }
  void Keep(bool keep) override { Forward<&Echo::Keep>(keep); }
  void Double(std::vector<uint32_t>& values) override { Forward<&Echo::Double>(values); }
  uint32_t Language() override { return Forward<&Echo::Language>(); }
};

class OtherProxyImpl final : public ProxyImpl<OtherProxyImpl, Other> {
 public:
  uint32_t Get() override { return Forward<&Other::Get>(); }
};

using Object::Remote::ProxyEntry;
using Object::Remote::StubEntry;

// This object is built at static initialization. It registers the creator of EchoImpl under
// kEchoClass and a proxy and a stub for each of the two interfaces.
Module::FactoryRegistration g_classes{
    {kEchoClass, &Object::CreatorOf<EchoImpl>},
    ProxyEntry<Echo, EchoProxyImpl>(),
    StubEntry<Echo>(),
    ProxyEntry<Other, OtherProxyImpl>(),
    StubEntry<Other>()};

}  // namespace

// This reads the value of the last Add served in this process, or 0 if no Add has run.
uint64_t LastAddThread() { return g_lastAddThread; }

}  // namespace RemoteTest
