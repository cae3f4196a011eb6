// The process clean-up manager and the items it knows: anything that holds
// entries which may go stale (weak containers, caches) registers itself, and a
// host may ask the manager to have every item drop what is no longer needed.
#pragma once
#include "durev/BaseFace.h"

namespace Cleanup {

struct Item : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Cleanup::Item";
  using Base = BaseFace;
  // Drops whatever is no longer needed; true when something was removed.
  virtual bool Cleanup() = 0;
};

struct Manager : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Cleanup::Manager";
  using Base = BaseFace;
  // Calls Cleanup on every live item; true when any removed something. Items
  // are called outside the manager's lock, so an item may add others meanwhile.
  virtual bool CleanupAll() = 0;
  // Registers an item. The manager holds items weakly: an item goes away when
  // its owners drop it, and needs no unregistration.
  virtual void Add(const FacePtr<Item>& item) = 0;
  // Number of registered items still alive.
  virtual size_t GetItemCount() = 0;

  // The process clean-up manager (lives until the process ends).
  static FacePtr<Manager> Get();
};

}  // namespace Cleanup
