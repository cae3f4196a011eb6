/*
 * Hands out objects by class id, and named objects that are shared through one process-wide weak
 * map, so equal keys give the same object while it is alive.
 */
#include "durev/ObjectManager.h"

#include "durev/Object.h"
#include "durev/Weak.h"

namespace Object {
namespace {

// One process-wide map behind every manager object.
WeakMap<Value, BaseFace>& NamedObjects() {
  static auto* map = new WeakMap<Value, BaseFace>;  // outlives static destruction
  return *map;
}

class ManagerImpl final : public Impl<ManagerImpl, Manager> {
 public:
  FacePtr<BaseFace> CreateObject(const char16_t* clsid, const char16_t* iid) override {
    return Object::CreateObject(clsid, iid);
  }
  FacePtr<BaseFace> CreateNamedObject(const Value& key, const char16_t* clsid,
                                      const char16_t* iid) override {
    FacePtr<BaseFace> object = NamedObjects().FindOrCreate(
        key, [&] { return Object::CreateObject(clsid, nullptr); });
    if (!object) return {};
    // The shared object is created without an interface and cast to iid per call, so callers
    // asking for different interfaces share one instance.
    return FacePtr<BaseFace>::Adopt(object->Cast(iid));
  }
};

Module::FactoryRegistration g_reg{{u"CID_Object::Manager", &CreatorOf<ManagerImpl>}};

}  // namespace
}  // namespace Object
