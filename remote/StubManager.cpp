/*
 * Tracks which local objects the other side holds, and how strongly it holds them. Export assigns
 * or reuses an identifier per primary object through byObject_ and byId_, adds a stub entry per
 * iid and counts references. Acquire, StubForCall, Release and SetWeak serve the other side's
 * requests against those entries, while Forget and Clear retire identifiers. Each method that may
 * let references go collects them in a dropLater vector declared before its lock_guard. Because
 * locals are destroyed in reverse order, those releases happen only after the lock is freed. A
 * weak reference per identifier confirms that the stored primary pointer still names a live
 * object.
 */
#include "remote/StubManager.h"

#include "durev/Object.h"
#include "remote/ChannelManager.h"
#include "remote/Errors.h"
#include "remote/Proxies.h"

namespace Object::Remote {

namespace {

// Role R and iid X give the class identifier "R|X".
BaseString RoleClassId(const char16_t* role, const BaseString& iid) {
  return BaseString(role) + BaseString(u"|") + iid;
}

}  // namespace

StubManager::~StubManager() { Clear(); }

void StubManager::AddStub(Exported& exported, const FacePtr<BaseFace>& object,
                          const BaseString& iid, std::vector<FacePtr<BaseFace>>& dropLater) {
  // The cast comes first, so a missing interface raises before any stub is created.
  FacePtr<BaseFace> face = FacePtr<BaseFace>::Adopt(object->Cast(iid.c_str()));
  if (!face) RaiseRemote("stub-no-iface(%s)", Narrow(iid).c_str());
  FacePtr<Stub> stub = FacePtr<Stub>::Adopt(static_cast<Stub*>(
      Object::CreateObject(RoleClassId(kStubRole, iid).c_str(), Stub::IID).Detach()));
  if (!stub) {
    // A copy in dropLater makes the final release of face happen after the caller's lock is left,
    // even though this raises.
    dropLater.push_back(face);
    RaiseRemote("stub-no-iface(%s)", Narrow(iid).c_str());
  }
  stub->SetTarget(face);
  Entry& entry = exported.stubs[iid];
  entry.stub = std::move(stub);
  entry.strong = std::move(face);
  // The count starts at 0 because Export and Acquire each add exactly one after calling here.
  entry.count = 0;
}

ObjectRef StubManager::Export(const FacePtr<BaseFace>& object, const BaseString& iid) {
  if (!object) return ObjectRef{0, iid};
  // A proxy of this very connection travels as the other side's own
  // reference: the other side finds its object again. (Every face of a
  // proxy answers GetObject with its proxy object.)
  if (auto* proxy = dynamic_cast<ProxyObject*>(object->GetObject())) {
    if (&proxy->Manager() == &owner_) return ObjectRef{proxy->GetId(), iid};
  }
  std::vector<FacePtr<BaseFace>> dropLater;
  std::lock_guard lock(mutex_);
  // Keying by the primary identity gives one identifier however many interfaces the object is
  // exported under.
  BaseFace* primary = object->GetObject();
  auto found = byObject_.find(primary);
  if (found != byObject_.end()) {
    Exported& exported = byId_.at(found->second);
    // The address may belong to a new object once the old one is gone.
    if (exported.weak->LockObject().get() != primary) {
      // The stale identifier is dropped, and the branch below assigns a fresh one.
      Forget(found->second, dropLater);
      found = byObject_.end();
    }
  }
  uint64_t id;
  if (found == byObject_.end()) {
    id = owner_.NextObjectId();
    Exported& exported = byId_[id];
    exported.primary = primary;
    exported.weak = std::make_unique<BaseFace::WeakReference>();
    exported.weak->AttachObject(primary);
    byObject_[primary] = id;
    try {
      AddStub(exported, object, iid, dropLater);
    } catch (...) {
      // Undoing the new identifier keeps byId_ free of entries that have no stub.
      Forget(id, dropLater);
      throw;
    }
  } else {
    id = found->second;
    Exported& exported = byId_.at(id);
    auto stub = exported.stubs.find(iid);
    if (stub == exported.stubs.end()) {
      // A new interface of an already exported object joins its existing identifier.
      AddStub(exported, object, iid, dropLater);
    } else if (!stub->second.strong) {
      // Exported again while held weakly: the new reference is a strong one.
      stub->second.strong = FacePtr<BaseFace>::Adopt(object->Cast(iid.c_str()));
      // The stub is pointed at the strong pointer again, so calls are accepted once more.
      stub->second.stub->SetTarget(stub->second.strong);
    }
  }
  // Each export counts once: exporting the same (id, iid) three times gives count 3, which Release
  // must return.
  byId_.at(id).stubs.at(iid).count++;
  return ObjectRef{id, iid};
}

FacePtr<BaseFace> StubManager::Find(const ObjectRef& ref) {
  std::lock_guard lock(mutex_);
  auto it = byId_.find(ref.id);
  if (it == byId_.end()) return {};
  // Find only locks the weak reference, so it never keeps the object alive and changes no count.
  FacePtr<BaseFace> object = it->second.weak->LockObject();
  if (!object) return {};
  return FacePtr<BaseFace>::Adopt(object->Cast(ref.iid.c_str()));
}

bool StubManager::Acquire(const ObjectRef& ref) {
  std::vector<FacePtr<BaseFace>> dropLater;
  std::lock_guard lock(mutex_);
  auto it = byId_.find(ref.id);
  // An unknown identifier raises, but a known one whose object has died without an entry for iid
  // returns false.
  if (it == byId_.end()) RaiseRemote("stb-not-exist-acq");
  Exported& exported = it->second;
  auto stub = exported.stubs.find(ref.iid);
  if (stub == exported.stubs.end()) {
    FacePtr<BaseFace> object = exported.weak->LockObject();
    if (!object) return false;
    AddStub(exported, object, ref.iid, dropLater);
    stub = exported.stubs.find(ref.iid);
  }
  stub->second.count++;
  return true;
}

FacePtr<Stub> StubManager::StubForCall(const ObjectRef& ref) {
  std::lock_guard lock(mutex_);
  auto it = byId_.find(ref.id);
  if (it == byId_.end()) RaiseRemote("stb-not-exist-call");
  auto stub = it->second.stubs.find(ref.iid);
  if (stub == it->second.stubs.end()) RaiseRemote("stb-not-exist-call");
  // Weakly held entries refuse calls while keeping their stub and count.
  if (!stub->second.strong) RaiseRemote("stb-weak-call");
  return stub->second.stub;
}

void StubManager::Release(const ObjectRef& ref, uint32_t count) {
  std::vector<FacePtr<BaseFace>> dropLater;
  std::lock_guard lock(mutex_);
  auto it = byId_.find(ref.id);
  if (it == byId_.end()) return;
  auto stub = it->second.stubs.find(ref.iid);
  if (stub == it->second.stubs.end()) return;
  Entry& entry = stub->second;
  // With count 5, releasing 2 leaves 3; releasing 5 or more removes the entry.
  if (count < entry.count) {
    entry.count -= count;
    return;
  }
  dropLater.push_back(AsBase(entry.stub));
  dropLater.push_back(std::move(entry.strong));
  it->second.stubs.erase(stub);
  // When the last interface entry goes, the whole identifier is forgotten.
  if (it->second.stubs.empty()) Forget(ref.id, dropLater);
}

bool StubManager::SetWeak(const ObjectRef& ref, bool strong) {
  std::vector<FacePtr<BaseFace>> dropLater;
  std::lock_guard lock(mutex_);
  auto it = byId_.find(ref.id);
  if (it == byId_.end()) RaiseRemote("stb-not-exist-swk");
  auto stub = it->second.stubs.find(ref.iid);
  if (stub == it->second.stubs.end()) RaiseRemote("stb-not-exist-swk");
  Entry& entry = stub->second;
  // Requesting the strength the entry already has is an error.
  if (bool(entry.strong) == strong) RaiseRemote("stb-setwk-badst");
  if (!strong) {
    entry.stub->SetTarget({});
    dropLater.push_back(std::move(entry.strong));
    // Going weak keeps the stub and the count and reports whether the object is still alive.
    return bool(it->second.weak->LockObject());
  }
  FacePtr<BaseFace> object = it->second.weak->LockObject();
  // Going strong needs the object to still be alive; otherwise the entry stays weak.
  if (!object) return false;
  entry.strong = FacePtr<BaseFace>::Adopt(object->Cast(ref.iid.c_str()));
  entry.stub->SetTarget(entry.strong);
  return true;
}

void StubManager::Forget(uint64_t id, std::vector<FacePtr<BaseFace>>& dropLater) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  for (auto& [iid, entry] : it->second.stubs) {
    dropLater.push_back(AsBase(entry.stub));
    dropLater.push_back(std::move(entry.strong));
  }
  auto byObject = byObject_.find(it->second.primary);
  // The id check leaves alone a mapping that a newer export made for a reused address.
  if (byObject != byObject_.end() && byObject->second == id) byObject_.erase(byObject);
  byId_.erase(it);
}

void StubManager::Clear() noexcept {
  std::vector<FacePtr<BaseFace>> dropLater;
  std::map<uint64_t, Exported> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, exported] : byId_) {
      for (auto& [iid, entry] : exported.stubs) {
        dropLater.push_back(AsBase(entry.stub));
        dropLater.push_back(std::move(entry.strong));
      }
    }
    // The swapped map is declared after dropLater, so it is destroyed first, and both are
    // destroyed after the lock.
    all.swap(byId_);
    byObject_.clear();
  }
  // dropLater and the weak references go here, outside the lock.
}

size_t StubManager::ObjectCount() {
  std::lock_guard lock(mutex_);
  return byId_.size();
}

}  // namespace Object::Remote
