// Objects that are their own factory: one registered instance announces one
// class identifier and hands out itself for it.
#pragma once
#include "durev/Object.h"

namespace Encryption {

template <class Derived, class Face, const char16_t* ClassId>
class SelfFactory : public Object::Impl<Derived, Face, Object::StaticFactory> {
 public:
  static FacePtr<BaseFace> Instance() { return Object::AsBase(MakeObject<Derived>()); }

  size_t GetClassCount() noexcept override { return 1; }
  const char16_t* GetClassId(size_t index) noexcept override {
    return index == 0 ? ClassId : nullptr;
  }
  FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) override {
    if (!WideEquals(clsid, ClassId)) return {};
    return FacePtr<BaseFace>::Adopt(this->Cast(iid));
  }

 protected:
  // Registered factories hold the factory lock, which the unload check ignores.
  SelfFactory() { this->UseFactoryLock(); }
};

}  // namespace Encryption
