// The dynamic factory behind "Win32::PROTOCOL_NPIPE2": the ports of the socket
// transport by address. The client port interface gets the process's port of
// the address (made when there is none); the server port interface a new
// server under the address's server name, which raises "srvdup(%s)" while
// that name is taken. Other names, and other interfaces, get null.
#include "durev/Object.h"
#include "transport/Address.h"
#include "transport/ClientPortRegistry.h"
#include "transport/PortImpls.h"

namespace Win32::RpNp2 {
namespace {

class Factory final : public Object::Impl<Factory, Object::DynamicFactory> {
 public:
  Factory() { UseFactoryLock(); }

  FacePtr<BaseFace> CreateByName(const char16_t* name, const char16_t*, const char16_t* iid,
                                 const BaseString& address) override {
    if (!WideEquals(name, kProtocolName)) return {};
    if (WideEquals(iid, Object::Remote::ClientPort::IID)) {
      FacePtr<Object::Remote::ClientPort> port = ClientPortRegistry::Process().Get(address);
      return port;
    }
    if (WideEquals(iid, Object::Remote::ServerPort::IID)) {
      FacePtr<Object::Remote::ServerPort> port =
          MakeObject<ServerPortImpl>(ParseAddress(address).serverName);
      return port;
    }
    return {};
  }
};

Module::FactoryRegistration g_factory{Object::AsBase(MakeObject<Factory>())};

}  // namespace
}  // namespace Win32::RpNp2
