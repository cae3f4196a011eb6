// Tolmarine::UserDataHolderZMImpl: the user's key record kept as property 2002
// of the card "TL1" (application 1001) in the identity store of libzembrol.
// Every call goes through the store's user check first; the library keeps a
// passed check for the life of the process, so only the first call asks.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "durev/Impl.h"
#include "safearchive/UserDataHolder.h"
#include "safearchive/ZembrolLibrary.h"

namespace Tolmarine {

class UserDataHolderZMImpl final : public Object::Impl<UserDataHolderZMImpl, UserDataHolder> {
 public:
  // Loads the library from ZembrolLibrary::DefaultCandidates(); Error
  // "Failed to load Zembrol.dll" when there is no complete one.
  UserDataHolderZMImpl();
  // Same from the given paths (tests point it at a library of their choice).
  explicit UserDataHolderZMImpl(const std::vector<std::string>& candidates);

  bool StoreUserData(const Binary& record) override;
  Binary LoadUserData() override;

 private:
  const std::shared_ptr<const ZembrolLibrary> zm_;
};

}  // namespace Tolmarine
