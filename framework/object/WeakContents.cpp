#include <map>
#include <memory>
#include <mutex>

#include "durev/Impl.h"
#include "durev/Weak.h"

namespace Object {
namespace {

class WeakContentsImpl final : public Impl<WeakContentsImpl, WeakContents> {
 public:
  void Lock() override { mutex_.lock(); }
  void Unlock() noexcept override { mutex_.unlock(); }

  void Insert(const Value& key, BaseFace* object, void* typed, bool unique) override {
    Slot slot;
    slot.ref = std::make_unique<BaseFace::WeakReference>();
    slot.ref->AttachObject(object);
    slot.identity = object;
    slot.typed = typed;
    std::vector<Slot> dropped;  // destroyed after the lock: see Remove
    {
      std::lock_guard lock(mutex_);
      if (unique) Extract(key, nullptr, dropped);
      entries_.emplace(key, std::move(slot));
      ++counter_;
      // Dead entries go now and then even when nobody calls Cleanup.
      if (entries_.size() >= 2 * sizeAfterCleanup_ + 32) CleanupLocked();
    }
  }

  FacePtr<BaseFace> Find(const Value& key, void** typed) override {
    std::lock_guard lock(mutex_);
    auto [begin, end] = entries_.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      if (FacePtr<BaseFace> object = it->second.ref->LockObject()) {
        if (typed) *typed = it->second.typed;
        return object;
      }
    }
    if (typed) *typed = nullptr;
    return {};
  }

  bool Remove(const Value& key, BaseFace* object) override {
    // Unbinding a live weak reference takes and drops a strong reference, which
    // may destroy the object, whose destructor may come back here: the slots are
    // destroyed only after the entries are consistent and the lock is free.
    std::vector<Slot> dropped;
    std::lock_guard lock(mutex_);
    Extract(key, object ? object->GetObject() : nullptr, dropped);
    if (dropped.empty()) return false;
    ++counter_;
    return true;
  }

  std::vector<Entry> Snapshot() override {
    std::vector<Entry> out;
    std::lock_guard lock(mutex_);
    for (auto& [key, slot] : entries_) {
      if (FacePtr<BaseFace> object = slot.ref->LockObject()) {
        out.push_back(Entry{key, std::move(object), slot.typed});
      }
    }
    return out;
  }

  size_t GetSize() override {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  uint32_t GetChangeCounter() override {
    std::lock_guard lock(mutex_);
    return counter_;
  }

  bool Cleanup() override {
    std::lock_guard lock(mutex_);
    return CleanupLocked();
  }

 private:
  struct Slot {
    std::unique_ptr<BaseFace::WeakReference> ref;
    BaseFace* identity = nullptr;  // compared only, never called
    void* typed = nullptr;
  };

  void Extract(const Value& key, BaseFace* identity, std::vector<Slot>& out) {
    auto [begin, end] = entries_.equal_range(key);
    for (auto it = begin; it != end;) {
      if (identity == nullptr || it->second.identity == identity) {
        out.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Lock each object and drop it at once; an entry whose object is gone goes.
  // Dropping the reference may run destructors that change the entries (the
  // section is recursive): the counter shows it and the walk starts over.
  bool CleanupLocked() {
    bool removed = false;
  restart:
    for (auto it = entries_.begin(); it != entries_.end();) {
      FacePtr<BaseFace> object = it->second.ref->LockObject();
      if (!object) {
        it = entries_.erase(it);  // an unbound reference: nothing to call
        removed = true;
        continue;
      }
      const uint32_t before = counter_;
      object.Reset();
      if (counter_ != before) goto restart;
      ++it;
    }
    if (removed) ++counter_;
    sizeAfterCleanup_ = entries_.size();
    return removed;
  }

  std::recursive_mutex mutex_;
  std::multimap<Value, Slot> entries_;
  uint32_t counter_ = 0;
  size_t sizeAfterCleanup_ = 0;
};

}  // namespace

FacePtr<WeakContents> CreateWeakContents() {
  FacePtr<WeakContents> contents = MakeObject<WeakContentsImpl>();
  Cleanup::Manager::Get()->Add(contents);
  return contents;
}

}  // namespace Object
