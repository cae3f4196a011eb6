// The client factory: creates objects in other processes.
//
// "Object::Remote::CLIENT" with a transport address connects (once per
// address and process, protocol 2) and creates the object over there; an
// address whose server runs in this very process creates it here.
//
// "Object::Remote::PROTOCOL_BACK" creates the object up the chain of callers:
// in the process whose request this thread serves, or further back. The
// number of steps is its parameter, written with it in parentheses ahead of
// the class: "(Object::Remote::PROTOCOL_BACK|2)CID_..."; an empty parameter
// (or the bare name "Object::Remote::PROTOCOL_BACK") means one step, "all"
// the start of the chain. A step further than one is taken by creating, one step back, the
// client factory itself and asking it for the remaining steps; so every
// process on the way passes the object on as a proxy of a proxy. Where the
// chain ends early (this thread serves nobody), the object is made here.
//
// "Object::Remote::PROTOCOL_LOCAL" keeps one object per address in this
// process (the object manager's named objects).
#include <cwctype>

#include "durev/Object.h"
#include "durev/ObjectManager.h"
#include "durev/Value.h"
#include "remote/ChannelManager.h"
#include "remote/ConnectedSides.h"
#include "remote/Errors.h"
#include "remote/Proxies.h"
#include "remote/Remote.h"
#include "transport/Address.h"

namespace Object::Remote {

namespace {

constexpr char16_t kClientFactoryClass[] = u"CID_Object::Remote::ClientFactory";
constexpr uint32_t kClientProtocol = 2;

std::mutex g_connectMutex;  // one connect at a time per process

FacePtr<ChannelManager> Connect(const BaseString& address, uint32_t protocol, bool mustBeNew) {
  std::lock_guard lock(g_connectMutex);
  FacePtr<ClientPort> port = FacePtr<ClientPort>::Adopt(static_cast<ClientPort*>(
      Object::CreateObjectByName(kProtocolNpipe2, nullptr, ClientPort::IID, address).Detach()));
  if (!port) RaiseRemote("bad-crclnt-clsid(%s)", Narrow(kProtocolNpipe2).c_str());
  const BaseString identity = BaseString(kClient) + BaseString(u"|") + port->GetIdentity();
  if (FacePtr<ChannelManager> side = ConnectedSides::Find(identity)) {
    if (mustBeNew) RaiseRemote("clnt-exists(%s)", Narrow(address).c_str());
    return side;
  }
  FacePtr<Channel> channel = port->Connect(protocol);
  FacePtr<ChannelManager> side = MakeObject<ChannelManager>(
      ChannelManager::Side::Client, protocol, channel, identity, ChannelManager::Current());
  ConnectedSides::Add(side);
  return side;
}

FacePtr<BaseFace> CreateHere(const char16_t* clsid, const char16_t* iid) {
  auto manager = Object::Create<Object::Manager>(u"CID_Object::Manager");
  if (!manager) return Object::CreateObject(clsid, iid);
  return manager->CreateObject(clsid, iid);
}

bool EqualsNoCase(const BaseString& a, const char16_t* b) {
  const BaseString other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(other[i])) return false;
  }
  return true;
}

// The steps of a PROTOCOL_BACK parameter: 0 for "all".
uint32_t BackSteps(const BaseString& param) {
  if (param.empty()) return 1;
  if (EqualsNoCase(param, u"all")) return 0;
  uint64_t n = 0;
  for (char16_t c : param.str()) {
    if (c < u'0' || c > u'9' || n > 0xFFFFFFFFull / 10) {
      RaiseRemote("bad-backsvr-param(%s)", Narrow(param).c_str());
    }
    n = n * 10 + (c - u'0');
  }
  if (n > 0xFFFFFFFFull) RaiseRemote("bad-backsvr-param(%s)", Narrow(param).c_str());
  return uint32_t(n);
}

FacePtr<BaseFace> CreateBack(const BaseString& param, const char16_t* clsid, const char16_t* iid) {
  const uint32_t steps = BackSteps(param);
  const bool all = steps == 0 && !param.empty();
  FacePtr<ChannelManager> current = ChannelManager::Current();
  FacePtr<ChannelManager> caller = current ? current->CallerSide() : FacePtr<ChannelManager>();
  if (!caller || (steps == 0 && !all)) return CreateHere(clsid, iid);
  if (steps == 1) return caller->Create(clsid, iid);
  // Further back: the client factory one step back takes the remaining steps.
  char remaining[16];
  std::snprintf(remaining, sizeof remaining, "%u", unsigned(steps - 1));
  const BaseString forward = BaseString(u"(") + BaseString(kProtocolBack) + BaseString(u"|") +
                             (all ? BaseString(u"all") : Wide(remaining)) + BaseString(u")") +
                             BaseString(clsid);
  FacePtr<BaseFace> factory = caller->Create(kClientFactoryClass, Object::DynamicFactory::IID);
  // The factory one step back lives over there, so it arrives as a proxy.
  // Nothing, or an object of this process (which would send this thread round
  // the same steps again, without end), can only come from a faulty peer.
  if (!factory || !dynamic_cast<ProxyObject*>(factory->GetObject())) {
    RaiseRemote("bad-backsvr-factory");
  }
  FacePtr<Object::DynamicFactory> back = factory.CheckedCast<Object::DynamicFactory>("remote");
  FacePtr<BaseFace> object = back->CreateByName(kClient, clsid, iid, forward);
  return object ? FacePtr<BaseFace>::Adopt(object->Cast(iid)) : FacePtr<BaseFace>();
}

class Client final
    : public Object::Impl<Client, Object::StaticFactory, Object::DynamicFactory, ClientFactory> {
 public:
  Client() { UseFactoryLock(); }

  // StaticFactory
  size_t GetClassCount() noexcept override { return 1; }
  const char16_t* GetClassId(size_t index) noexcept override {
    return index == 0 ? kClientFactoryClass : nullptr;
  }
  FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) override {
    if (!WideEquals(clsid, kClientFactoryClass)) return {};
    return FacePtr<BaseFace>::Adopt(Cast(iid));
  }

  // DynamicFactory
  FacePtr<BaseFace> CreateByName(const char16_t* name, const char16_t* clsid, const char16_t* iid,
                                 const BaseString& address) override {
    if (name == nullptr) return {};
    if (WideEquals(name, kProtocolLocal)) {
      auto manager = Object::Create<Object::Manager>(u"CID_Object::Manager");
      const BaseString key = BaseString(kProtocolNpipe2) + BaseString(u"|") + address;
      return manager->CreateNamedObject(Value(key), clsid, iid);
    }
    if (!WideEquals(name, kClient)) return {};
    if (WideEquals(clsid, kClientFactoryClass)) return FacePtr<BaseFace>::Adopt(Cast(iid));
    // "(<protocol>|<parameter>)<rest>": the protocol in the parentheses
    // names where to create, the rest is the class (the form forwarding
    // produces, and the one "up the chain of callers" takes).
    BaseString rest = address;
    if (!address.empty() && address[0] == u'(') {
      const size_t close = address.str().find(u')');
      if (close == std::u16string::npos) RaiseRemote("bad-backsvr-param(%s)", Narrow(address).c_str());
      const std::u16string part = address.str().substr(1, close - 1);
      const size_t bar = part.find(u'|');
      const BaseString protocol(part.substr(0, bar));
      const BaseString param(bar == std::u16string::npos ? std::u16string() : part.substr(bar + 1));
      if (protocol == BaseString(kProtocolBack)) return CreateBack(param, clsid, iid);
      rest = BaseString(address.str().substr(close + 1));
    }
    if (rest == BaseString(kProtocolBack)) return CreateBack(BaseString(), clsid, iid);
    const Win32::RpNp2::Address parsed = Win32::RpNp2::ParseAddress(rest);
    if (ConnectedSides::IsServedHere(parsed.serverName)) return CreateHere(clsid, iid);
    FacePtr<ChannelManager> side = Connect(rest, kClientProtocol, false);
    return side->Create(BaseString(clsid), BaseString(iid));
  }

  // ClientFactory
  FacePtr<BaseFace> CreateClient(const BaseString& clsid, const BaseString& name,
                                 uint32_t protocol) override {
    if (clsid != BaseString(kProtocolNpipe2)) {
      RaiseRemote("bad-crclnt-clsid(%s)", Narrow(clsid).c_str());
    }
    if (protocol != 1 && protocol != 2) RaiseRemote("bad-client-proto:(%d, %d)", int(protocol), 1);
    return AsBase(Connect(name, protocol, true));
  }
};

Module::FactoryRegistration g_client(AsBase(MakeObject<Client>()));

}  // namespace

}  // namespace Object::Remote
