#include <memory>
#include <mutex>
#include <vector>

#include "durev/Cleanup.h"
#include "durev/Impl.h"

namespace Cleanup {
namespace {

class ManagerImpl final : public Object::Impl<ManagerImpl, Manager> {
 public:
  bool CleanupAll() override {
    bool removed = false;
    for (auto& item : Live()) {
      if (item->Cleanup()) removed = true;
    }
    return removed;
  }
  void Add(const FacePtr<Item>& item) override {
    if (!item) return;
    auto ref = std::make_unique<BaseFace::WeakReference>();
    ref->AttachObject(item->GetObject());
    std::vector<FacePtr<BaseFace>> locked;  // released after the lock
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(ref), item.get());
    // Stale entries go now and then, so a long-lived process stays bounded.
    if (items_.size() >= 2 * sizeAfterPrune_ + 16) Prune(locked);
  }
  size_t GetItemCount() override { return Live().size(); }

 private:
  struct Entry {
    Entry(std::unique_ptr<BaseFace::WeakReference> r, Item* i) : ref(std::move(r)), item(i) {}
    std::unique_ptr<BaseFace::WeakReference> ref;
    Item* item;  // valid only while ref can be locked
  };
  // Live items with a reference each; drops the dead ones.
  std::vector<FacePtr<Item>> Live() {
    std::vector<FacePtr<Item>> live;
    std::vector<FacePtr<BaseFace>> locked;  // released after the lock
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      FacePtr<BaseFace> object = it->ref->LockObject();
      if (!object) {
        it = items_.erase(it);
        continue;
      }
      live.emplace_back(it->item);
      locked.push_back(std::move(object));
      ++it;
    }
    sizeAfterPrune_ = items_.size();
    return live;
  }
  // Releasing a locked item may destroy it: the caller releases `locked` later.
  void Prune(std::vector<FacePtr<BaseFace>>& locked) {
    for (auto it = items_.begin(); it != items_.end();) {
      if (FacePtr<BaseFace> object = it->ref->LockObject()) {
        locked.push_back(std::move(object));
        ++it;
      } else {
        it = items_.erase(it);
      }
    }
    sizeAfterPrune_ = items_.size();
  }

  std::mutex mutex_;
  std::vector<Entry> items_;
  size_t sizeAfterPrune_ = 0;
};

}  // namespace

FacePtr<Manager> Manager::Get() {
  // Never destroyed: items may register during static destruction.
  static Manager* const manager = MakeObject<ManagerImpl>().Detach();
  return FacePtr<Manager>(manager);
}

}  // namespace Cleanup
