/*
 * Provides the object framework's runtime: string hashing and comparison, lock-protected lists of
 * weak references, weak-reference attach, detach and lock operations, and a registry of class
 * factories. Weak lists use the list head itself as a spin lock. A weak reference takes a strong
 * reference only while the object's count shows it alive, and a dying object unbinds its weak
 * references through UnbindAllWeak. The registry is seeded once from the static module list, then
 * changes through RegisterFactory and UnregisterFactory under a shared mutex.
 */
#include <sched.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "durev/Error.h"
#include "durev/Object.h"

uint32_t GetSimpleStringHash(const char16_t* s) noexcept {
  // FNV-1a over the code units; never 0, which marks a hash not yet computed.
  uint32_t h = 2166136261u;
  if (s) {
    for (; *s; ++s) {
      h ^= static_cast<uint32_t>(*s);
      h *= 16777619u;
    }
  }
  return h ? h : 1;
}

bool WideEquals(const char16_t* a, const char16_t* b) noexcept {
  // The same pointer is equal, including two nulls; a single null pointer is not.
  if (a == b) return true;
  if (!a || !b) return false;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

void ThrowCastError(const char16_t* iid, const char* moduleTag) {
  // Throws an internal error whose message names the interface id, converted to UTF-8.
  throw Error::Internal(moduleTag, ErrorCode::Internal, "Cast<%s>",
                        BaseString(iid).ToUtf8().c_str());
}

// ---- weak lists ---------------------------------------------------------

namespace {
// While one thread works on a list, the head holds this value. LockList hands back the real head,
// and other threads spin until it is stored back.
constexpr uintptr_t kLocked = ~uintptr_t(0);

uintptr_t LockList(std::atomic<uintptr_t>& head) noexcept {
  for (;;) {
    uintptr_t v = head.load();
    if (v != kLocked && head.compare_exchange_weak(v, kLocked)) return v;
    sched_yield();
  }
}
}  // namespace

namespace Object {

void LinkWeak(std::atomic<uintptr_t>& head, BaseFace::WeakReference* ref) noexcept {
  const uintptr_t first = LockList(head);
  ref->next = reinterpret_cast<BaseFace::WeakReference*>(first);
  // Pushes the reference at the front. Storing the new head also releases the list.
  head.store(reinterpret_cast<uintptr_t>(ref));
}

void UnlinkWeak(std::atomic<uintptr_t>& head, BaseFace::WeakReference* ref) noexcept {
  auto* first = reinterpret_cast<BaseFace::WeakReference*>(LockList(head));
  // A reference that is not in the list leaves it unchanged, apart from having its next cleared.
  if (first == ref) {
    first = ref->next;
  } else {
    for (auto* p = first; p != nullptr; p = p->next) {
      if (p->next == ref) {
        p->next = ref->next;
        break;
      }
    }
  }
  ref->next = nullptr;
  head.store(reinterpret_cast<uintptr_t>(first));
}

void UnbindAllWeak(std::atomic<uintptr_t>& head) noexcept {
  auto* p = reinterpret_cast<BaseFace::WeakReference*>(LockList(head));
  while (p != nullptr) {
    auto* next = p->next;
    p->next = nullptr;
    // AttachObject(nullptr) only clears the reference's fields and does not call back into the
    // object, which would try to take this list again.
    p->AttachObject(nullptr);
    p = next;
  }
}

}  // namespace Object

namespace {
// Holds busy_ for a scope, yielding the CPU while another thread has it.
struct SpinGuard {
  explicit SpinGuard(std::atomic_flag& f) : flag(f) {
    while (flag.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~SpinGuard() { flag.clear(std::memory_order_release); }
  std::atomic_flag& flag;
};
// A weak lock's strong reference: taken only while the word shows a live
// strong reference (at least one, no flag), never from 0, so that it cannot
// revive an object whose last Release is under way.
bool AddRefIfAlive(std::atomic<uint32_t>& count) noexcept {
  uint32_t old = count.load();
  do {
    // Counts go in steps of 4 with two low flag bits. For example, 4 (one reference) becomes 8,
    // while 0 to 3, or a flagged value such as 6, is refused.
    if (old < 4 || (old & 3u) != 0) return false;
  } while (!count.compare_exchange_weak(old, old + 4));
  return true;
}
}  // namespace

void BaseFace::WeakReference::AttachObject(BaseFace* object) noexcept {
  if (object == nullptr) {
    // Called by a dying object: forget it without calling back.
    SpinGuard g(busy_);
    object_ = nullptr;
    count_ = nullptr;
    return;
  }
  // Leaves any previous object first, so a reference sits in only one object's list at a time.
  DetachObject();
  // The reference is linked outside busy_. Its fields are set only after the object has linked it.
  std::atomic<uint32_t>* count = object->AttachWeak(this);
  SpinGuard g(busy_);
  object_ = object;
  count_ = count;
}

void BaseFace::WeakReference::DetachObject() noexcept {
  for (;;) {
    BaseFace* object;
    {
      SpinGuard g(busy_);
      object = object_;
      if (object == nullptr) return;
      // The strong reference keeps the object alive while DetachWeak runs outside busy_.
      if (!AddRefIfAlive(*count_)) {
        object = nullptr;  // dying: it will unbind us shortly
      }
    }
    if (object == nullptr) {
      // Waits for the dying object to clear object_ through AttachObject(nullptr).
      sched_yield();
      continue;
    }
    object->DetachWeak(this);
    {
      SpinGuard g(busy_);
      object_ = nullptr;
      count_ = nullptr;
    }
    // Drops the strong reference taken above.
    ReleaseFace(object);
    return;
  }
}

FacePtr<BaseFace> BaseFace::WeakReference::LockObject(bool) noexcept {
  SpinGuard g(busy_);
  // Returns empty when the reference is unbound or the object has no live strong reference.
  if (object_ == nullptr || !AddRefIfAlive(*count_)) return {};
  return FacePtr<BaseFace>::Adopt(object_);
}

// ---- registry -----------------------------------------------------------

namespace {

struct Registry {
  std::shared_mutex mutex;
  // Keyed by class id. emplace keeps the first factory registered for a class and ignores later
  // duplicates.
  std::map<std::u16string, FacePtr<Object::StaticFactory>> byClass;
  std::vector<FacePtr<Object::DynamicFactory>> dynamic;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives past static destruction
  return *r;
}

// A factory can be both kinds, and then it lands in both tables.
void AddFactory(Registry& r, const FacePtr<BaseFace>& factory) {
  if (auto s = factory.Cast<Object::StaticFactory>()) {
    for (size_t i = 0, n = s->GetClassCount(); i < n; ++i) {
      r.byClass.emplace(s->GetClassId(i), s);
    }
  }
  if (auto d = factory.Cast<Object::DynamicFactory>()) r.dynamic.push_back(d);
}

void EnsureFrameworkClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs once, on first use of the registry, and adds every factory on static module list 0.
    Registry& r = TheRegistry();
    std::unique_lock lock(r.mutex);
    for (Module::ListItemType* item = Module::StaticListHead(0); item; item = item->next) {
      AddFactory(r, item->factory);
    }
  });
}

}  // namespace

namespace Object {

void RegisterFactory(const FacePtr<BaseFace>& factory) {
  // Static classes are added first, so for any class id they also list, they keep precedence over
  // this factory.
  EnsureFrameworkClasses();
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  AddFactory(r, factory);
}

void UnregisterFactory(const FacePtr<BaseFace>& factory) {
  Registry& r = TheRegistry();
  std::vector<FacePtr<BaseFace>> dropped;  // released outside the lock
  std::unique_lock lock(r.mutex);
  for (auto it = r.byClass.begin(); it != r.byClass.end();) {
    if (it->second.SameObject(factory)) {
      dropped.push_back(AsBase(it->second));
      it = r.byClass.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = r.dynamic.begin(); it != r.dynamic.end();) {
    if (it->SameObject(factory)) {
      dropped.push_back(AsBase(*it));
      it = r.dynamic.erase(it);
    } else {
      ++it;
    }
  }
  // Unlocked explicitly so the dropped factories are released only after the lock is free.
  lock.unlock();
}

FacePtr<BaseFace> CreateObject(const char16_t* clsid, const char16_t* iid) {
  if (clsid == nullptr) return {};
  EnsureFrameworkClasses();
  FacePtr<StaticFactory> factory;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mutex);
    auto it = r.byClass.find(clsid);
    if (it == r.byClass.end()) return {};
    factory = it->second;
  }
  // Called outside the lock, so a factory may itself register or unregister factories without
  // deadlocking.
  return factory->CreateInstance(clsid, iid);
}

FacePtr<BaseFace> CreateObjectByName(const char16_t* name, const char16_t* clsid,
                                     const char16_t* iid, const BaseString& address) {
  EnsureFrameworkClasses();
  std::vector<FacePtr<DynamicFactory>> factories;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mutex);
    // The snapshot lets factories be tried without holding the lock. The first non-empty result,
    // in registration order, wins.
    factories = r.dynamic;
  }
  for (auto& f : factories) {
    if (auto object = f->CreateByName(name, clsid, iid, address)) return object;
  }
  return {};
}

}  // namespace Object
