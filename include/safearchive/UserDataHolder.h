// Keeps one user's key record (the RSA key pair that opens their archives) in
// the user's identity store, behind the store's own user check.
//
// The record is opaque to the holder; the archive service writes it as
// u32 LE length P, P bytes of public key, u32 LE length Q, Q bytes of private key.
#pragma once
#include <cstring>

#include "durev/BaseFace.h"
#include "durev/Binary.h"
#include "durev/Bytes.h"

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

// The user key record: u32 LE length P, the public key, u32 LE length Q, the
// private key (which runs to the end of the record; Q is not read back).
inline Binary JoinUserKeyRecord(const Binary& publicKey, const Binary& privateKey) {
  Binary record(8 + publicKey.GetSize() + privateKey.GetSize());
  uint8_t* p = record.GetWritableData();
  Bytes::StoreLe32(p, publicKey.GetSize());
  std::memcpy(p + 4, publicKey.GetData(), publicKey.GetSize());
  Bytes::StoreLe32(p + 4 + publicKey.GetSize(), privateKey.GetSize());
  std::memcpy(p + 8 + publicKey.GetSize(), privateKey.GetData(), privateKey.GetSize());
  return record;
}

// False for a record too short for its first length.
inline bool SplitUserKeyRecord(const Binary& record, Binary& publicKey, Binary& privateKey) {
  if (record.GetSize() < 8) return false;
  const uint32_t p = Bytes::LoadLe32(record.GetData());
  if (p > record.GetSize() - 8) return false;
  publicKey = Binary(record.GetData() + 4, p);
  privateKey = Binary(record.GetData() + 8 + p, record.GetSize() - 8 - p);
  return true;
}

}  // namespace Tolmarine
