// An object that is its own factory: the one registered instance announces one
// class identifier and hands out itself for it (a creator such as
// "CID_Io::Memory::FileFactory" is a singleton that is at the same time the
// factory registered for its id).
#pragma once
#include "durev/Object.h"

namespace Object {

// Derived names its class identifier in a static member kClassId (an array or
// a pointer to one).
template <class Derived, class Face>
class SelfFactory : public Impl<Derived, Face, StaticFactory> {
 public:
  // A new instance, to hand to Module::FactoryRegistration at namespace scope.
  static FacePtr<BaseFace> Instance() { return AsBase(MakeObject<Derived>()); }

  size_t GetClassCount() noexcept override { return 1; }
  const char16_t* GetClassId(size_t index) noexcept override {
    return index == 0 ? Derived::kClassId : nullptr;
  }
  FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) override {
    if (!WideEquals(clsid, Derived::kClassId)) return {};
    return FacePtr<BaseFace>::Adopt(this->Cast(iid));
  }

 protected:
  // Registered factories hold the factory lock, which the unload check ignores.
  SelfFactory() { this->UseFactoryLock(); }
};

}  // namespace Object
