// The proxies of one connection: this side's stand-ins for objects of the
// other side.
//
// One ProxyObject per remote object identifier, so that identity survives the
// channel: every interface proxy of it answers GetObject with the ProxyObject,
// and Cast to "IID_BaseFace" gives the ProxyObject itself. Per interface there
// is one proxy (made by its class identifier "Object::Remote::PROXY|<iid>")
// over one ProxyTargetImpl, which counts the references this side holds on the
// other side's stub (id, iid): one per time the reference arrived. When the
// target goes, those references go back to the other side in one release.
//
// Ownership: an interface proxy holds its target, a target holds its
// ProxyObject, the ProxyObject holds its proxies and targets only weakly,
// except the target of "IID_BaseFace", which lives exactly as long as the
// ProxyObject: so whoever holds any face of a remote object keeps it alive
// on the other side.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "durev/Impl.h"
#include "remote/Message.h"
#include "remote/Remote.h"

namespace Object::Remote {

class ChannelManager;
class ProxyObject;

class ProxyTargetImpl final : public Object::Impl<ProxyTargetImpl, Proxy::Target> {
 public:
  // owner is held strongly unless this is the owner's own "IID_BaseFace" target.
  ProxyTargetImpl(ProxyObject& owner, bool ownedByOwner, BaseString iid);
  ~ProxyTargetImpl() override;

  FacePtr<BaseFace> RemoteCast(const char16_t* iid) override;
  ReadArchive Call(uint32_t method, const WriteArchive& args, const RefQueue& argRefs,
                   RefQueue& resultRefs) override;
  uint64_t GetObjectId() noexcept override;
  const BaseString& GetIid() noexcept override { return iid_; }
  bool SetStrong(bool strong) override;
  BaseFace* GetIdentity() noexcept override;

  ChannelManager& Manager() noexcept;
  // One more reference of the other side's stub arrived for this target.
  void AddRemoteReference() noexcept { remoteRefs_.fetch_add(1); }

 private:
  ProxyObject& owner_;
  FacePtr<BaseFace> ownerRef_;  // empty for the owner's own target
  const BaseString iid_;
  std::atomic<uint32_t> remoteRefs_{1};
};

class ProxyObject final : public Object::Impl<ProxyObject, BaseFace> {
 public:
  ProxyObject(FacePtr<ChannelManager> manager, uint64_t id);
  ~ProxyObject() override;

  // IID_BaseFace (and null) give this object; other interfaces a proxy.
  BaseFace* Cast(const char16_t* iid) noexcept override;

  // A reference (id, iid) arrived from the other side: the proxy for iid,
  // counting one more reference on it. Raises "prx-no-class(%s)" when no
  // proxy class exists for iid.
  FacePtr<BaseFace> Import(const BaseString& iid);
  // The proxy for iid: a local one when there is one, else acquired from the
  // other side; null when the object lacks the interface or is gone.
  FacePtr<BaseFace> CastTo(const char16_t* iid);

  uint64_t GetId() const noexcept { return id_; }
  ChannelManager& Manager() noexcept { return *manager_; }
  void ForgetTarget(const BaseString& iid, ProxyTargetImpl* target) noexcept;

 private:
  // The live proxy for iid with a new reference, or null. Under mutex_.
  FacePtr<BaseFace> LiveProxy(const BaseString& iid);
  // Makes target and proxy for iid (one reference of the other side).
  FacePtr<BaseFace> MakeProxy(const BaseString& iid);

  FacePtr<ChannelManager> manager_;
  const uint64_t id_;
  std::recursive_mutex mutex_;
  std::map<BaseString, std::unique_ptr<BaseFace::WeakReference>> proxies_;
  std::map<BaseString, ProxyTargetImpl*> targets_;
  FacePtr<ProxyTargetImpl> root_;  // the target of IID_BaseFace, when held
};

class ProxyManager {
 public:
  explicit ProxyManager(ChannelManager& owner) : owner_(owner) {}
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // The object named by a reference that arrived from the other side: a
  // proxy (counting the reference), the local object when the identifier is
  // one of this side's, or null for identifier 0.
  FacePtr<BaseFace> Import(const ObjectRef& ref);
  void Forget(uint64_t id, ProxyObject* object) noexcept;
  size_t ObjectCount();

 private:
  ChannelManager& owner_;
  std::mutex mutex_;
  std::map<uint64_t, ProxyObject*> objects_;  // entries remove themselves
};

}  // namespace Object::Remote
