// The proxies and stubs of the runtime's own interfaces: the root interface
// (a proxy object's identity; its stub has no method) and the dynamic
// factory, through which a request for an object further up the chain of
// callers is passed on.
#include "remote/ProxyStub.h"

template <>
struct Object::Remote::RemoteInterface<BaseFace> {
  using Rows = Table<>;
};

template <>
struct Object::Remote::RemoteInterface<Object::DynamicFactory> {
  using Rows = Table<Row<1, &Object::DynamicFactory::CreateByName>>;
};

namespace Object::Remote {

namespace {

class BaseFaceProxyImpl final : public ProxyImpl<BaseFaceProxyImpl, BaseFace> {};

class DynamicFactoryProxyImpl final
    : public ProxyImpl<DynamicFactoryProxyImpl, Object::DynamicFactory> {
 public:
  FacePtr<BaseFace> CreateByName(const char16_t* name, const char16_t* clsid, const char16_t* iid,
                                 const BaseString& address) override {
    return Forward<&Object::DynamicFactory::CreateByName>(name, clsid, iid, address);
  }
};

Module::FactoryRegistration g_proxyStubFactory{
    ProxyEntry<BaseFace, BaseFaceProxyImpl>(), StubEntry<BaseFace>(),
    ProxyEntry<Object::DynamicFactory, DynamicFactoryProxyImpl>(),
    StubEntry<Object::DynamicFactory>()};

}  // namespace

}  // namespace Object::Remote
