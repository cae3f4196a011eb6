// The object model: BaseFace is the root of every interface. Objects are
// reference counted (count word = references x 4, two low flag bits), reached
// through interfaces named by identifier strings, and can be held weakly.
#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "durev/ModuleLock.h"

// 32-bit hash of a wide string; equal strings give equal values.
uint32_t GetSimpleStringHash(const char16_t* s) noexcept;
bool WideEquals(const char16_t* a, const char16_t* b) noexcept;

struct BaseFace {
  static constexpr const char16_t IID[] = u"IID_BaseFace";
  using Base = void;
  class WeakReference;

  // Slot order is fixed: AddRef, Cast, GetObject, AttachWeak, Release, DetachWeak.
  // True when the object was alive; false means the reference taken is worthless.
  virtual bool AddRef() noexcept = 0;
  // The interface named by iid with one new reference; null when the object has no
  // such interface or is dying. A null iid gives the primary interface.
  virtual BaseFace* Cast(const char16_t* iid) noexcept = 0;
  // The primary interface: equal pointers mean the same object.
  virtual BaseFace* GetObject() noexcept = 0;
  virtual std::atomic<uint32_t>* AttachWeak(WeakReference* ref) noexcept = 0;
  // Drops one reference. When this destroyed the object, returns the lock the object
  // held on its module; the caller releases it after this call has returned.
  virtual ModuleLock* Release() noexcept = 0;
  virtual int DetachWeak(WeakReference* ref) noexcept = 0;

 protected:
  ~BaseFace() = default;
};

// Releases one reference and then the module lock the object handed back.
template <class T>
void ReleaseFace(T* p) noexcept {
  if (ModuleLock* lock = p->Release()) lock->Unlock();
}

// Owning interface pointer.
template <class T>
class FacePtr {
 public:
  using element_type = T;
  FacePtr() noexcept = default;
  FacePtr(std::nullptr_t) noexcept {}
  // Takes a new reference on p (null when the object is already dying).
  explicit FacePtr(T* p) noexcept : p_(p) {
    if (p_ && !p_->AddRef()) p_ = nullptr;
  }
  // Takes over a reference the caller already owns.
  static FacePtr Adopt(T* p) noexcept {
    FacePtr r;
    r.p_ = p;
    return r;
  }
  FacePtr(const FacePtr& o) noexcept : FacePtr(o.p_) {}
  FacePtr(FacePtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  FacePtr(const FacePtr<U>& o) noexcept : FacePtr(static_cast<T*>(o.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  FacePtr(FacePtr<U>&& o) noexcept : p_(static_cast<T*>(o.Detach())) {}
  FacePtr& operator=(FacePtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~FacePtr() { Reset(); }

  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) ReleaseFace(p);
  }
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Interface lookup; null when the object lacks the interface (or p is null).
  template <class U>
  FacePtr<U> Cast() const noexcept {
    if (!p_) return {};
    return FacePtr<U>::Adopt(static_cast<U*>(p_->Cast(U::IID)));
  }
  // Like Cast, but a non-null object without the interface raises an internal
  // error "Cast<IID>" with the given module tag.
  template <class U>
  FacePtr<U> CheckedCast(const char* moduleTag) const;

  // Same object (identity through GetObject).
  template <class U>
  bool SameObject(const FacePtr<U>& o) const noexcept {
    if (!p_ || !o.get()) return !p_ && !o.get();
    return p_->GetObject() == o.get()->GetObject();
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const FacePtr<T>& a, const FacePtr<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T>
bool operator==(const FacePtr<T>& a, std::nullptr_t) noexcept {
  return a.get() == nullptr;
}

[[noreturn]] void ThrowCastError(const char16_t* iid, const char* moduleTag);

template <class T>
template <class U>
FacePtr<U> FacePtr<T>::CheckedCast(const char* moduleTag) const {
  if (!p_) return {};
  FacePtr<U> r = Cast<U>();
  if (!r) ThrowCastError(U::IID, moduleTag);
  return r;
}

// A weak reference: names an object without keeping it alive. The object
// unbinds all its weak references before its memory is freed.
class BaseFace::WeakReference {
 public:
  WeakReference() = default;
  WeakReference(const WeakReference&) = delete;
  WeakReference& operator=(const WeakReference&) = delete;
  ~WeakReference() { DetachObject(); }

  // Binds to an object (null unbinds without calling back into the object).
  void AttachObject(BaseFace* object) noexcept;
  // Unbinds from the object, if any.
  void DetachObject() noexcept;
  // The object with a new strong reference, or null when it is gone.
  FacePtr<BaseFace> LockObject(bool unused = false) noexcept;
  template <class U>
  FacePtr<U> Lock() noexcept {
    return LockObject().template Cast<U>();
  }

  // Used by the object's list handling only.
  WeakReference* next = nullptr;

 private:
  std::atomic<uint32_t>* count_ = nullptr;
  BaseFace* object_ = nullptr;
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  friend struct WeakListAccess;
};
