#include "remote/ConnectedSides.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "remote/ChannelManager.h"

namespace Object::Remote::ConnectedSides {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<BaseString, std::unique_ptr<BaseFace::WeakReference>> sides;
  std::multiset<BaseString> served;
};

// A static of the module, not a leaked one: a host that unloads the module
// gets its memory back. Servers end their threads before the module goes.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

FacePtr<ChannelManager> Find(const BaseString& identity) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.sides.find(identity);
  if (it == r.sides.end()) return {};
  FacePtr<ChannelManagerFace> face = it->second->Lock<ChannelManagerFace>();
  if (!face) {
    r.sides.erase(it);
    return {};
  }
  auto* side = static_cast<ChannelManager*>(face.get());
  if (side->IsBroken()) return {};
  return FacePtr<ChannelManager>(side);
}

void Add(const FacePtr<ChannelManager>& side) {
  Registry& r = TheRegistry();
  auto weak = std::make_unique<BaseFace::WeakReference>();
  weak->AttachObject(side.get());
  std::unique_ptr<BaseFace::WeakReference> replaced;
  std::lock_guard lock(r.mutex);
  // Entries of sides that are gone are dropped as new ones come.
  for (auto it = r.sides.begin(); it != r.sides.end();) {
    if (!it->second->LockObject()) {
      it = r.sides.erase(it);
    } else {
      ++it;
    }
  }
  replaced = std::exchange(r.sides[side->GetIdentity()], std::move(weak));
}

void AddServedName(const BaseString& serverName) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.served.insert(serverName);
}

void RemoveServedName(const BaseString& serverName) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.served.find(serverName);
  if (it != r.served.end()) r.served.erase(it);
}

bool IsServedHere(const BaseString& serverName) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.served.count(serverName) != 0;
}

}  // namespace Object::Remote::ConnectedSides
