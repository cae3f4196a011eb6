// The holder of the user's own key record, kept in the identity store behind
// a user check ("CID_Tolmarine::UserDataHolderZMImpl").
#pragma once
#include "durev/BaseFace.h"
#include "durev/Binary.h"

namespace Tolmarine {

inline constexpr const char16_t kUserDataHolderClsid[] = u"CID_Tolmarine::UserDataHolderZMImpl";

struct UserDataHolder : BaseFace {
  static constexpr const char16_t IID[] = u"IID_UserDataHolder";
  using Base = BaseFace;
  // 1. Stores the record; false when the user (or the store) did not let it
  // be stored.
  virtual bool StoreUserData(const Binary& record) = 0;
  // 2. The record; empty when there is none or the user was not verified.
  virtual Binary LoadUserData() = 0;
};

}  // namespace Tolmarine
