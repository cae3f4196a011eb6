#include "transport/ClientPortRegistry.h"

#include <iterator>

#include "transport/Address.h"
#include "transport/PortImpls.h"

namespace Win32::RpNp2 {

ClientPortRegistry& ClientPortRegistry::Process() {
  // A static of the module, not a leaked one: a host that unloads the module
  // gets its memory back.
  static ClientPortRegistry registry;
  return registry;
}

FacePtr<ClientPortImpl> ClientPortRegistry::Get(const BaseString& address) {
  const BaseString key = LowerInvariant(address);
  std::lock_guard lock(mutex_);
  if (auto found = ports_.find(key); found != ports_.end()) {
    if (FacePtr<BaseFace> live = found->second.LockObject()) {
      return FacePtr<ClientPortImpl>(static_cast<ClientPortImpl*>(live->GetObject()));
    }
  }
  // Entries of ports that are gone are dropped here, so the map holds no more
  // than the live ports and the one being made. A port that is dying still
  // has its entry bound until its weak references are unbound: a fresh entry
  // is made rather than rebinding that one.
  for (auto it = ports_.begin(); it != ports_.end();) {
    it = it->second.LockObject() ? std::next(it) : ports_.erase(it);
  }
  FacePtr<ClientPortImpl> made = MakeObject<ClientPortImpl>(key);
  ports_[key].AttachObject(made.get());
  return made;
}

}  // namespace Win32::RpNp2
