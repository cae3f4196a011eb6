// A static factory object that hands out itself: the object behind a class id
// such as "CID_Io::Memory::FileFactory" is a singleton that is at the same time
// the factory registered for that id.
#pragma once
#include "durev/Object.h"

namespace Io {

// Derived names its class id in `static constexpr const char16_t kClassId[]`.
template <class Derived, class Face>
class SelfFactory : public Object::Impl<Derived, Face, Object::StaticFactory> {
 public:
  SelfFactory() { this->UseFactoryLock(); }

  size_t GetClassCount() noexcept override { return 1; }
  const char16_t* GetClassId(size_t index) noexcept override {
    return index == 0 ? Derived::kClassId : nullptr;
  }
  FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) override {
    if (!WideEquals(clsid, Derived::kClassId)) return {};
    return FacePtr<BaseFace>::Adopt(this->Cast(iid));
  }

  // A new instance, to hand to Module::FactoryRegistration at namespace scope.
  static FacePtr<BaseFace> Instance() { return Object::AsBase(MakeObject<Derived>()); }
};

}  // namespace Io
