// Keeps one user's key record (the RSA key pair that opens their archives) in
// the user's identity store, behind the store's own user check.
//
// The record is opaque to the holder; the archive service writes it as
// u32 LE length P, P bytes of public key, u32 LE length Q, Q bytes of private key.
#pragma once
#include "durev/BaseFace.h"
#include "durev/Binary.h"

namespace Tolmarine {

// The holder over the identity store library (libzembrol.so).
inline constexpr const char16_t kUserDataHolderZMClsid[] = u"CID_Tolmarine::UserDataHolderZMImpl";
inline constexpr const char16_t* kUserDataHolderClsid = kUserDataHolderZMClsid;

struct UserDataHolder : BaseFace {
  static constexpr const char16_t IID[] = u"IID_UserDataHolder";
  using Base = BaseFace;
  // 1. Stores the record, replacing the one stored before. False when the user
  // check was refused or cancelled, or cannot be made; Error for other failures
  // of the store (outer layer "Cannot open Mirrowen key storage.").
  virtual bool StoreUserData(const Binary& record) = 0;
  // 2. The stored record; empty when the user check was refused or cancelled,
  // or cannot be made. Error when there is no record or the store fails.
  virtual Binary LoadUserData() = 0;
};

}  // namespace Tolmarine
