#include "remote/Proxies.h"

#include "durev/Object.h"
#include "remote/ChannelManager.h"
#include "remote/Errors.h"
#include "remote/StubManager.h"

namespace Object::Remote {

namespace {

// A null iid is treated like BaseFace::IID, so Cast(nullptr) yields the ProxyObject itself.
bool IsBaseFace(const char16_t* iid) { return iid == nullptr || WideEquals(iid, BaseFace::IID); }

}  // namespace

// ---- ProxyTargetImpl ------------------------------------------------------------

ProxyTargetImpl::ProxyTargetImpl(ProxyObject& owner, bool ownedByOwner, BaseString iid)
    : owner_(owner), iid_(std::move(iid)) {
  // Only non-root targets pin the ProxyObject: the root target is held by the owner's root_, so a
  // strong back-reference from it would keep both alive forever.
  if (!ownedByOwner) ownerRef_ = FacePtr<BaseFace>(&owner);
}

ProxyTargetImpl::~ProxyTargetImpl() {
  // Passing this lets ForgetTarget leave alone a newer target that replaced this one under the
  // same iid.
  owner_.ForgetTarget(iid_, this);
  // remoteRefs_ starts at 1 and each repeated Import adds one, so a target imported three times
  // returns 3 here.
  owner_.Manager().DropRemoteReference(ObjectRef{owner_.GetId(), iid_}, remoteRefs_.load());
}

FacePtr<BaseFace> ProxyTargetImpl::RemoteCast(const char16_t* iid) { return owner_.CastTo(iid); }

ReadArchive ProxyTargetImpl::Call(uint32_t method, const WriteArchive& args,
                                  const RefQueue& argRefs, RefQueue& resultRefs) {
  CallRequest request;
  request.objectId = owner_.GetId();
  request.iid = iid_;
  request.method = method;
  // Addressing the call by the owner's identifier and this target's iid makes the other side pick
  // the stub entry for exactly this interface.
  return owner_.Manager().Call(request, args, argRefs, resultRefs);
}

uint64_t ProxyTargetImpl::GetObjectId() noexcept { return owner_.GetId(); }

bool ProxyTargetImpl::SetStrong(bool strong) {
  return owner_.Manager().SetWeak(ObjectRef{owner_.GetId(), iid_}, strong);
}

BaseFace* ProxyTargetImpl::GetIdentity() noexcept { return &owner_; }

ChannelManager& ProxyTargetImpl::Manager() noexcept { return owner_.Manager(); }

// ---- ProxyObject --------------------------------------------------------------------

ProxyObject::ProxyObject(FacePtr<ChannelManager> manager, uint64_t id)
    : manager_(std::move(manager)), id_(id) {}

ProxyObject::~ProxyObject() {
  // Passing this keeps a newer ProxyObject registered under the same id in the manager's map.
  manager_->Proxies().Forget(id_, this);
  FacePtr<ProxyTargetImpl> root;
  {
    std::lock_guard lock(mutex_);
    // root is destroyed after the lock scope ends, so the target's destructor, which calls back
    // into the manager, runs without mutex_ held.
    root = std::move(root_);
    proxies_.clear();
  }
}

BaseFace* ProxyObject::Cast(const char16_t* iid) noexcept {
  if (IsBaseFace(iid)) {
    // Whoever holds the identity alone keeps the object alive over there too.
    try {
      std::lock_guard lock(mutex_);
      // The root target is made lazily on the first identity cast, after the other side grants a
      // reference; any failure is swallowed so the noexcept Cast still returns the identity.
      if (!root_ && manager_->Acquire(ObjectRef{id_, BaseFace::IID})) {
        root_ = MakeObject<ProxyTargetImpl>(*this, true, BaseString(BaseFace::IID));
      }
    } catch (...) {
    }
    return AddRef() ? this : nullptr;
  }
  try {
    // Detach hands the reference CastTo already counted to the raw-pointer caller.
    return CastTo(iid).Detach();
  } catch (...) {
    return nullptr;
  }
}

FacePtr<BaseFace> ProxyObject::LiveProxy(const BaseString& iid) {
  auto it = proxies_.find(iid);
  if (it == proxies_.end()) return {};
  FacePtr<BaseFace> proxy = it->second->LockObject();
  // A dead proxy leaves its stale map entry, which MakeProxy later overwrites.
  if (!proxy) return {};
  return FacePtr<BaseFace>::Adopt(proxy->Cast(iid.c_str()));
}

FacePtr<BaseFace> ProxyObject::MakeProxy(const BaseString& iid) {
  FacePtr<ProxyTargetImpl> target = MakeObject<ProxyTargetImpl>(*this, false, iid);
  // Registered before the proxy exists: if creation raises, target unwinds and its destructor
  // removes this entry and drops its one reference.
  targets_[iid] = target.get();
  const BaseString clsid = BaseString(kProxyRole) + BaseString(u"|") + iid;
  FacePtr<Proxy> proxy = FacePtr<Proxy>::Adopt(
      static_cast<Proxy*>(Object::CreateObject(clsid.c_str(), Proxy::IID).Detach()));
  if (!proxy) RaiseRemote("prx-no-class(%s)", Narrow(iid).c_str());
  proxy->SetTarget(target);
  auto weak = std::make_unique<BaseFace::WeakReference>();
  weak->AttachObject(proxy.get());
  // Only a weak reference is kept, so the proxy lives exactly as long as its holders do.
  proxies_[iid] = std::move(weak);
  return FacePtr<BaseFace>::Adopt(proxy->Cast(iid.c_str()));
}

FacePtr<BaseFace> ProxyObject::Import(const BaseString& iid) {
  std::lock_guard lock(mutex_);
  if (IsBaseFace(iid.c_str())) {
    // A repeated root import adds to the existing count; the first one creates root_ with count 1.
    if (root_) {
      root_->AddRemoteReference();
    } else {
      root_ = MakeObject<ProxyTargetImpl>(*this, true, iid);
    }
    return FacePtr<BaseFace>(this);
  }
  if (FacePtr<BaseFace> proxy = LiveProxy(iid)) {
    auto target = targets_.find(iid);
    // Reuse needs both the live proxy and its target entry; otherwise a fresh target takes this
    // reference.
    if (target != targets_.end()) {
      target->second->AddRemoteReference();
      return proxy;
    }
  }
  return MakeProxy(iid);
}

FacePtr<BaseFace> ProxyObject::CastTo(const char16_t* iid) {
  // Root casts go through Cast so root_ gets acquired from the other side.
  if (IsBaseFace(iid)) return FacePtr<BaseFace>::Adopt(Cast(iid));
  const BaseString wanted(iid);
  std::lock_guard lock(mutex_);
  if (FacePtr<BaseFace> proxy = LiveProxy(wanted)) return proxy;
  // False from Acquire means the other object lacks iid or is gone, so no proxy is made.
  if (!manager_->Acquire(ObjectRef{id_, wanted})) return {};
  return MakeProxy(wanted);
}

void ProxyObject::ForgetTarget(const BaseString& iid, ProxyTargetImpl* target) noexcept {
  std::lock_guard lock(mutex_);
  auto it = targets_.find(iid);
  if (it != targets_.end() && it->second == target) targets_.erase(it);
}

// ---- ProxyManager -------------------------------------------------------------------

FacePtr<BaseFace> ProxyManager::Import(const ObjectRef& ref) {
  // Identifier 0 is the null reference that StubManager::Export produces for a null object.
  if (ref.id == 0) return {};
  if (owner_.IsOwnObjectId(ref.id)) {
    // One of this side's own objects: it must still be exported.
    FacePtr<BaseFace> mine = owner_.Stubs().Find(ref);
    // An identifier of this side that is no longer exported cannot be valid in an incoming
    // message.
    if (!mine) RaiseMalformed();
    return mine;
  }
  FacePtr<ProxyObject> object;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(ref.id);
    if (it != objects_.end()) object = FacePtr<ProxyObject>(it->second);
    if (!object) {
      object = MakeObject<ProxyObject>(owner_.Self(), ref.id);
      // A raw pointer is stored; the ProxyObject's destructor erases it through Forget.
      objects_[ref.id] = object.get();
    }
  }
  // Runs outside the manager's lock; the object's own mutex guards its tables.
  return object->Import(ref.iid);
}

void ProxyManager::Forget(uint64_t id, ProxyObject* object) noexcept {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(id);
  if (it != objects_.end() && it->second == object) objects_.erase(it);
}

size_t ProxyManager::ObjectCount() {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

}  // namespace Object::Remote
