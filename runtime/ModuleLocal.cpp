// Linked privately into every binary: its own module lock, factory lock and
// static lists.
#include "durev/ModuleLock.h"
#include "durev/Object.h"

namespace Module {

ModuleLock& ThisLock() noexcept {
  static ModuleLock lock;
  return lock;
}

ModuleLock& ThisFactoryLock() noexcept {
  static ModuleLock lock;
  return lock;
}

ListItemType*& StaticListHead(int index) noexcept {
  static ListItemType* heads[2] = {nullptr, nullptr};
  static ListItemType* none = nullptr;
  if (index < 0 || index > 1) {
    none = nullptr;
    return none;
  }
  return heads[index];
}

void RegisterOwnFactories() {
  static bool done = false;
  if (done) return;
  done = true;
  for (ListItemType* item = StaticListHead(0); item != nullptr; item = item->next) {
    Object::RegisterFactory(item->factory);
  }
}

}  // namespace Module
