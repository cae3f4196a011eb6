// Factories, the static lists a module hands its host, and creation of
// objects by class identifier.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Impl.h"

namespace Object {

// A factory that announces the class identifiers it can create.
struct StaticFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::StaticFactory";
  using Base = BaseFace;
  virtual size_t GetClassCount() noexcept = 0;
  virtual const char16_t* GetClassId(size_t index) noexcept = 0;
  // The object cast to iid (null iid: its primary interface); null when this factory
  // does not know clsid or the object lacks iid.
  virtual FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) = 0;
};

// A factory that answers by name (protocols, roles) rather than by class
// identifier: "Object::Remote::CLIENT" makes an object of class clsid at an
// address, "Win32::PROTOCOL_NPIPE2" a port for an address.
struct DynamicFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::DynamicFactory";
  using Base = BaseFace;
  // The object cast to iid; null when this factory does not answer name.
  virtual FacePtr<BaseFace> CreateByName(const char16_t* name, const char16_t* clsid,
                                         const char16_t* iid, const BaseString& address) = 0;
};

// A module initializer: one operation, start.
struct ModuleInitializer {
  virtual int Start() = 0;

 protected:
  ~ModuleInitializer() = default;
};

// Creates an object of any registered class, cast to iid; null when the class is
// unknown or lacks the interface.
FacePtr<BaseFace> CreateObject(const char16_t* clsid, const char16_t* iid);
// Same, asking the dynamic factories by name; null when none answers it.
FacePtr<BaseFace> CreateObjectByName(const char16_t* name, const char16_t* clsid,
                                     const char16_t* iid, const BaseString& address);

template <class I>
FacePtr<I> Create(const char16_t* clsid) {
  return FacePtr<I>::Adopt(static_cast<I*>(CreateObject(clsid, I::IID).Detach()));
}

// Makes the factories of a loaded module known to CreateObject (the host does this
// with list 0 of each module it loads) and forgets them again before unloading.
void RegisterFactory(const FacePtr<BaseFace>& factory);
void UnregisterFactory(const FacePtr<BaseFace>& factory);

using Creator = FacePtr<BaseFace> (*)();

template <class T>
FacePtr<BaseFace> CreatorOf() {
  return AsBase(MakeObject<T>());
}

// A static factory over a table of (class identifier, creator) pairs.
class ClassFactory final : public Impl<ClassFactory, StaticFactory> {
 public:
  ClassFactory(std::initializer_list<std::pair<const char16_t*, Creator>> classes)
      : classes_(classes) {
    UseFactoryLock();
  }
  size_t GetClassCount() noexcept override { return classes_.size(); }
  const char16_t* GetClassId(size_t index) noexcept override {
    return index < classes_.size() ? classes_[index].first : nullptr;
  }
  FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) override {
    for (auto& [id, create] : classes_) {
      if (WideEquals(id, clsid)) {
        FacePtr<BaseFace> object = create();
        if (!object) return {};
        return FacePtr<BaseFace>::Adopt(object->Cast(iid));
      }
    }
    return {};
  }

 private:
  std::vector<std::pair<const char16_t*, Creator>> classes_;
};

}  // namespace Object

namespace Module {

enum StateType : uint32_t { StateInitial = 0, StateRunning = 1, StateStopping = 2 };

// An item of a binary's static lists (0: factories, 1: initializers).
struct ListItemType {
  ListItemType* next = nullptr;
  FacePtr<BaseFace> factory;
  Object::ModuleInitializer* initializer = nullptr;
};

// Pushes a factory on this binary's list 0 at static-initialization time.
class FactoryRegistration {
 public:
  explicit FactoryRegistration(FacePtr<BaseFace> factory) {
    item_.factory = std::move(factory);
    item_.next = StaticListHead(0);
    StaticListHead(0) = &item_;
  }
  FactoryRegistration(std::initializer_list<std::pair<const char16_t*, Object::Creator>> classes)
      : FactoryRegistration(Object::AsBase(MakeObject<Object::ClassFactory>(classes))) {}

 private:
  ListItemType item_;
};

// Registers every factory on this binary's list 0 with CreateObject (tests and
// hosts that link their classes in directly).
__attribute__((visibility("hidden"))) void RegisterOwnFactories();

}  // namespace Module
