// Fuzz target of RSA key import, all four export types.
//
// Input: a byte that picks the export type (or an unsupported one), a byte of
// operation flags, then the blob. Import may refuse the blob only with the RSA
// factory's own errors. A key taken describes itself consistently, exports in
// the types of its kind (and refuses the others), and each export imports to a
// key that exports the same bytes. Keys up to 4096 bits are also used the way
// archives use them: wrapping and unwrapping a data key, signing and verifying
// a hash; those may fail only with the cryptography library's errors.
#include <cstring>

#include "durev/Object.h"
#include "encryption/Rsa.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzStreams.h"

namespace {

using namespace Encryption;

constexpr uint32_t kTypes[] = {ExportRsaAttributes, ExportRsaPublicAttributes, ExportRsaPkcs8,
                               ExportRsaSpki, 0x200202};
constexpr uint32_t kMaxUsedBits = 4096;

const std::initializer_list<const char*> kImportRefusals = {
    "encrypt-rsa-create-", "encrypt-cryptopp(", "prop-import(", "prop-type("};
const std::initializer_list<const char*> kUseRefusals = {"encrypt-cryptopp("};

FacePtr<Key> Import(uint32_t type, const Binary& blob) {
  static auto importer = Object::Create<KeyImporter>(kRsaClassId);
  return importer->Import(type, blob, 0);
}

bool Exports(uint32_t kind, uint32_t type) {
  if (type == ExportRsaAttributes || type == ExportRsaPublicAttributes) return true;
  return kind == PrivateKey ? type == ExportRsaPkcs8 : type == ExportRsaSpki;
}

void CheckExports(const FacePtr<Key>& key) {
  auto exportable = key.CheckedCast<Exportable>("fuzz");
  const uint32_t kind = key->GetKeyKind();
  for (uint32_t type : {ExportRsaAttributes, ExportRsaPublicAttributes, ExportRsaPkcs8, ExportRsaSpki}) {
    Binary blob;
    const bool exported = FuzzCheck::Refusable("export", [&] { blob = exportable->Export(type); },
                                               {}, {"encrypt-rsa-pub-notsuppexp", "encrypt-rsa-priv-notsuppexp"});
    if (exported != Exports(kind, type)) FuzzCheck::Fault("export of type " + std::to_string(type) + " wrongly " + (exported ? "made" : "refused"));
    if (!exported) continue;
    FacePtr<Key> again;
    FuzzCheck::Refusable("import of an export", [&] { again = Import(type, blob); }, {});
    const Binary twice = again.CheckedCast<Exportable>("fuzz")->Export(type);
    if (!(twice == blob)) FuzzCheck::Fault("an export imports to other bytes, type " + std::to_string(type));
  }
}

void Use(const FacePtr<Key>& key, uint8_t flags) {
  auto signable = key.CheckedCast<SignableKey>("fuzz");
  Binary hash(20);
  std::memset(hash.GetWritableData(), 0x5A, 20);
  if (key->GetKeyKind() == PublicKey) {
    FuzzCheck::Refusable("wrapping a key", [&] {
      auto out = MakeObject<FuzzCheck::GatherSink>();
      auto sink = key->CreateEncryptSink(out, Binary());
      sink->Write(Binary::FromString("ZRQMV5-0123456789abcdef"));
      sink->Flush();
    }, {}, kUseRefusals);
  } else {
    FuzzCheck::Refusable("unwrapping a key", [&] {
      Binary wrapped((key->GetKeySize() + 7) / 8);
      std::memset(wrapped.GetWritableData(), flags, wrapped.GetSize());
      auto source = key->CreateDecryptSource(MakeObject<FuzzCheck::PieceSource>(wrapped, 0u), Binary());
      while (!source->IsEnd()) source->Read();
    }, {}, kUseRefusals);
    FuzzCheck::Refusable("signing", [&] {
      const Binary signature = signable->SignHash(flags % 2 ? SignSha1 : SignSha1Bare, hash);
      signable->VerifyHash(flags % 2 ? SignSha1 : SignSha1Bare, hash, signature);
    }, {}, kUseRefusals);
  }
  FuzzCheck::Refusable("verifying", [&] {
    Binary signature((key->GetKeySize() + 7) / 8);
    signable->VerifyHash(SignSha1, hash, signature);
  }, {}, kUseRefusals);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Module::RegisterOwnFactories();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCheck::Input input(data, size);
  const uint32_t type = kTypes[input.Byte() % std::size(kTypes)];
  const uint8_t flags = input.Byte();
  const Binary blob = input.Rest();
  FacePtr<Key> key;
  if (!FuzzCheck::Refusable("import", [&] { key = Import(type, blob); }, {ErrorCode::Malformed}, kImportRefusals))
    return 0;
  const uint32_t kind = key->GetKeyKind();
  if (kind != PublicKey && kind != PrivateKey) FuzzCheck::Fault("a key of kind " + std::to_string(kind));
  if ((type == ExportRsaSpki || type == ExportRsaPublicAttributes) && kind != PublicKey)
    FuzzCheck::Fault("a public-key type gave a private key");
  if (type == ExportRsaPkcs8 && kind != PrivateKey) FuzzCheck::Fault("a private-key type gave a public key");
  if (key->GetAlgorithmId() != BaseString(kRsaClassId)) FuzzCheck::Fault("another algorithm");
  CheckExports(key);
  if (key->GetKeySize() <= kMaxUsedBits) Use(key, flags);
  return 0;
}
