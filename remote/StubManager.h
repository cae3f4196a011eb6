// The stubs of one connection: the objects of this process that the other
// side holds references to.
//
// Each exported object gets one identifier for the life of the connection,
// whatever interface it travels under, so the other side sees one identity.
// Per (identifier, interface) there is one stub entry: the stub object (made
// by its class identifier "Object::Remote::STUB|<iid>"), a weak reference to
// the object, a strong one while the other side holds it strongly, and the
// number of references the other side holds. When that number reaches zero
// the entry goes; when the last entry of an object goes, its identifier is
// forgotten.
//
// Every operation takes the manager's lock; object references are let go
// after the lock is left, since a destructor may call back into the runtime.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "remote/Message.h"
#include "remote/Remote.h"

namespace Object::Remote {

class ChannelManager;

class StubManager {
 public:
  explicit StubManager(ChannelManager& owner) : owner_(owner) {}
  ~StubManager();
  StubManager(const StubManager&) = delete;
  StubManager& operator=(const StubManager&) = delete;

  // The reference under which `object` travels as `iid`, counting one more
  // reference held by the other side. A null object gives identifier 0.
  // Raises "stub-no-iface(%s)" when the object lacks the interface.
  ObjectRef Export(const FacePtr<BaseFace>& object, const BaseString& iid);

  // The local object behind one of this side's identifiers, cast to iid
  // (null when it is gone or lacks the interface). Counts nothing.
  FacePtr<BaseFace> Find(const ObjectRef& ref);

  // Serving the requests of the other side.
  bool Acquire(const ObjectRef& ref);
  // The stub to call, or an error: "stb-not-exist-call", "stb-weak-call".
  FacePtr<Stub> StubForCall(const ObjectRef& ref);
  void Release(const ObjectRef& ref, uint32_t count);
  bool SetWeak(const ObjectRef& ref, bool strong);

  // Lets go of every object (the connection has ended).
  void Clear() noexcept;

  // For tests and status: the exported objects and their stubs.
  size_t ObjectCount();

 private:
  struct Entry {
    FacePtr<Stub> stub;
    FacePtr<BaseFace> strong;  // the interface pointer while held strongly
    uint32_t count = 0;
  };
  struct Exported {
    BaseFace* primary = nullptr;
    std::unique_ptr<BaseFace::WeakReference> weak;
    std::map<BaseString, Entry> stubs;
  };

  // Makes the stub entry of an exported object for iid; false when the
  // object is gone. Under mutex_.
  void AddStub(Exported& exported, const FacePtr<BaseFace>& object, const BaseString& iid,
               std::vector<FacePtr<BaseFace>>& dropLater);
  void Forget(uint64_t id, std::vector<FacePtr<BaseFace>>& dropLater);

  ChannelManager& owner_;
  std::mutex mutex_;
  std::map<uint64_t, Exported> byId_;
  std::map<BaseFace*, uint64_t> byObject_;
};

}  // namespace Object::Remote
