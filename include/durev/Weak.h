// Process-wide registries of weak references: WeakList (over a class) and
// WeakMap (over a key and a class). An entry names an object without keeping
// it alive; an entry whose object is gone counts as absent and is dropped by
// the next Cleanup. Each container owns one shared contents object, created in
// the framework (so a container that lives as long as the module does not hold
// the module's lock), with a recursive critical section and a change counter.
// Every operation takes the critical section; containers may be used from any
// thread. Keys of a WeakMap are held as Values: wide strings, numbers,
// pointers and Values themselves.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/Cleanup.h"
#include "durev/Value.h"

namespace Object {

struct WeakContents : Cleanup::Item {
  static constexpr const char16_t IID[] = u"IID_Object::WeakContents";
  using Base = Cleanup::Item;

  struct Entry {
    Value key;
    FacePtr<BaseFace> object;  // a strong reference taken by Snapshot
    void* typed = nullptr;     // the pointer the entry was added with
  };

  // The critical section (recursive): held across a find-or-create.
  virtual void Lock() = 0;
  virtual void Unlock() noexcept = 0;
  // Adds an entry for object (any interface of it). With unique, the entries of
  // the same key go first (a map); otherwise entries accumulate (a list).
  virtual void Insert(const Value& key, BaseFace* object, void* typed, bool unique) = 0;
  // The first live entry of key: its object with a new reference (null when
  // absent) and, in typed, the pointer it was added with.
  virtual FacePtr<BaseFace> Find(const Value& key, void** typed) = 0;
  // Removes the entries of key; with object, only those of that object. True
  // when something was removed.
  virtual bool Remove(const Value& key, BaseFace* object) = 0;
  // Every live entry, each with a reference to its object, in key order (a list:
  // in the order added).
  virtual std::vector<Entry> Snapshot() = 0;
  // Entries held, dead ones included until the next Cleanup.
  virtual size_t GetSize() = 0;
  // Grows with every change of the entries.
  virtual uint32_t GetChangeCounter() = 0;
  // Cleanup (Cleanup::Item): drops the entries whose object is gone. Releasing an
  // entry's object may run destructors that change the container; the walk then
  // starts again from the front.
};

// A new contents object, registered with the clean-up manager.
FacePtr<WeakContents> CreateWeakContents();

inline Value WeakKey(const Value& v) { return v; }
inline Value WeakKey(const BaseString& s) { return Value(s); }
inline Value WeakKey(const char16_t* s) { return Value(s); }
inline Value WeakKey(uint32_t n) { return Value(n); }
inline Value WeakKey(const void* p) { return Value::FromPointer(p); }

}  // namespace Object

template <class T>
class WeakList {
 public:
  WeakList() : c_(Object::CreateWeakContents()) {}

  void Add(T* object) { c_->Insert(Value(), object->GetObject(), object, false); }
  void Add(const FacePtr<T>& object) { Add(object.get()); }
  bool Remove(T* object) { return c_->Remove(Value(), object->GetObject()); }
  bool Remove(const FacePtr<T>& object) { return Remove(object.get()); }
  // The live objects, each with a reference, in the order added.
  std::vector<FacePtr<T>> GetLive() {
    std::vector<FacePtr<T>> out;
    for (auto& e : c_->Snapshot()) out.emplace_back(static_cast<T*>(e.typed));
    return out;
  }
  bool Cleanup() { return c_->Cleanup(); }
  size_t GetSize() { return c_->GetSize(); }
  Object::WeakContents& Contents() { return *c_; }

 private:
  FacePtr<Object::WeakContents> c_;
};

template <class K, class T>
class WeakMap {
 public:
  WeakMap() : c_(Object::CreateWeakContents()) {}

  // Keeps object under key, replacing what was there.
  void Set(const K& key, T* object) {
    c_->Insert(Object::WeakKey(key), object->GetObject(), object, true);
  }
  void Set(const K& key, const FacePtr<T>& object) { Set(key, object.get()); }
  // The live object under key, or null.
  FacePtr<T> Find(const K& key) {
    void* typed = nullptr;
    FacePtr<BaseFace> held = c_->Find(Object::WeakKey(key), &typed);
    return held ? FacePtr<T>(static_cast<T*>(typed)) : FacePtr<T>();
  }
  // The live object under key; when there is none, create() makes one (under
  // the critical section, so two callers never both create) and it is kept.
  template <class F>
  FacePtr<T> FindOrCreate(const K& key, F&& create) {
    c_->Lock();
    struct Unlock {
      Object::WeakContents& c;
      ~Unlock() { c.Unlock(); }
    } unlock{*c_};
    if (FacePtr<T> found = Find(key)) return found;
    FacePtr<T> made = create();
    if (made) Set(key, made.get());
    return made;
  }
  bool Remove(const K& key) { return c_->Remove(Object::WeakKey(key), nullptr); }
  // Removes key only while it still names object (an object that unregisters
  // itself must not remove its successor).
  bool Remove(const K& key, T* object) {
    return c_->Remove(Object::WeakKey(key), object->GetObject());
  }
  std::vector<FacePtr<T>> GetLive() {
    std::vector<FacePtr<T>> out;
    for (auto& e : c_->Snapshot()) out.emplace_back(static_cast<T*>(e.typed));
    return out;
  }
  bool Cleanup() { return c_->Cleanup(); }
  size_t GetSize() { return c_->GetSize(); }
  Object::WeakContents& Contents() { return *c_; }

 private:
  FacePtr<Object::WeakContents> c_;
};
