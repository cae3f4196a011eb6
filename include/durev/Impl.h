// Implementation template for objects: gives a class its reference-count word,
// its weak-reference list, the BaseFace operations for each of its interfaces
// and its lock on the module. Create objects with MakeObject, never with new.
#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "durev/BaseFace.h"

namespace Object {

// Weak-list handling shared by every object (the head is all-ones while locked).
void LinkWeak(std::atomic<uintptr_t>& head, BaseFace::WeakReference* ref) noexcept;
void UnlinkWeak(std::atomic<uintptr_t>& head, BaseFace::WeakReference* ref) noexcept;
// Locks the list for good and unbinds every reference in it.
void UnbindAllWeak(std::atomic<uintptr_t>& head) noexcept;

// The identifier hash of interface I, computed on first use (0 = not yet).
template <class I>
uint32_t IidHash() noexcept {
  static std::atomic<uint32_t> cached{0};
  uint32_t h = cached.load(std::memory_order_relaxed);
  if (h == 0) {
    h = GetSimpleStringHash(I::IID);
    cached.store(h, std::memory_order_relaxed);
  }
  return h;
}

// Does I, or one of its bases up to BaseFace, carry the identifier?
template <class I>
bool InterfaceMatches(uint32_t hash, const char16_t* iid) noexcept {
  if constexpr (std::is_void_v<I>) {
    return false;
  } else {
    if (IidHash<I>() == hash && WideEquals(I::IID, iid)) return true;
    return InterfaceMatches<typename I::Base>(hash, iid);
  }
}

template <class Derived, class First, class... Rest>
class Impl : public First, public Rest... {
 public:
  using PrimaryFace = First;

  bool AddRef() noexcept override { return (count_.fetch_add(4) & 3u) == 0; }

  BaseFace* Cast(const char16_t* iid) noexcept override {
    BaseFace* found = nullptr;
    if (iid == nullptr) {
      found = Primary();
    } else {
      const uint32_t hash = GetSimpleStringHash(iid);
      if (InterfaceMatches<First>(hash, iid)) {
        found = Primary();
      } else {
        (void)((InterfaceMatches<Rest>(hash, iid) &&
                (found = static_cast<BaseFace*>(static_cast<Rest*>(this)), true)) ||
               ...);
      }
    }
    if (found != nullptr && !AddRef()) return nullptr;
    return found;
  }

  BaseFace* GetObject() noexcept override { return Primary(); }

  std::atomic<uint32_t>* AttachWeak(BaseFace::WeakReference* ref) noexcept override {
    LinkWeak(weakHead_, ref);
    return &count_;
  }

  ModuleLock* Release() noexcept override {
    // The last reference turns the word from 4 straight into the destroying
    // flag in one compare-and-swap, so the count never shows 0 to a weak lock:
    // a weak lock that comes first makes this a plain decrement.
    uint32_t old = count_.load();
    while (!count_.compare_exchange_weak(old, old == 4 ? 1u : old - 4)) {
    }
    if (old != 4) return nullptr;
    UnbindAllWeak(weakHead_);
    ModuleLock* lock = lock_;
    delete static_cast<Derived*>(this);
    return lock;
  }

  int DetachWeak(BaseFace::WeakReference* ref) noexcept override {
    UnlinkWeak(weakHead_, ref);
    return 0;
  }

  // The lock this object holds on its module (taken by MakeObject).
  ModuleLock* HeldLock() const noexcept { return lock_; }

  // A strong pointer to this object (only valid once MakeObject has returned).
  FacePtr<Derived> Self() noexcept { return FacePtr<Derived>(static_cast<Derived*>(this)); }

 protected:
  Impl() = default;
  virtual ~Impl() = default;
  // Factories hold the factory lock, which the unload check ignores.
  void UseFactoryLock() noexcept { lock_ = &Module::ThisFactoryLock(); }

 private:
  BaseFace* Primary() noexcept { return static_cast<BaseFace*>(static_cast<First*>(this)); }

  std::atomic<uint32_t> count_{0};
  std::atomic<uintptr_t> weakHead_{0};
  ModuleLock* lock_ = &Module::ThisLock();
};

// Allocates and constructs T, takes its first reference and a lock on the module.
template <class T, class... A>
FacePtr<T> MakeObject(A&&... args) {
  T* p = new T(std::forward<A>(args)...);
  p->AddRef();
  p->HeldLock()->Lock();
  return FacePtr<T>::Adopt(p);
}

// The primary BaseFace of any object, with a reference of its own.
template <class T>
FacePtr<BaseFace> AsBase(const FacePtr<T>& p) noexcept {
  return p ? FacePtr<BaseFace>(p->GetObject()) : FacePtr<BaseFace>();
}

}  // namespace Object

using Object::MakeObject;
