// One client port per address in the process: the port of an address is
// reused while anyone holds it (a caller, or a channel it made) and forgotten
// once the last holder lets go; the registry itself holds ports only weakly.
// Addresses are compared after lower-casing, so "Vault" and "vault" share a
// port; "vault$switchdesktop=0" is an address of its own.
#pragma once
#include <map>
#include <mutex>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"

namespace Win32::RpNp2 {

class ClientPortImpl;

class ClientPortRegistry {
 public:
  // The registry of the process (the one the factory answers from).
  static ClientPortRegistry& Process();

  ClientPortRegistry() = default;
  ClientPortRegistry(const ClientPortRegistry&) = delete;
  ClientPortRegistry& operator=(const ClientPortRegistry&) = delete;

  // The live port of address, made when there is none. Thread-safe: two
  // callers asking for one address at once get the same port.
  FacePtr<ClientPortImpl> Get(const BaseString& address);

 private:
  std::mutex mutex_;
  // By lower-cased address. Map nodes stay put, which a weak reference needs.
  std::map<BaseString, BaseFace::WeakReference> ports_;
};

}  // namespace Win32::RpNp2
