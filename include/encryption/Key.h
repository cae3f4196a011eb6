// Keys: every key makes an encrypting sink and a decrypting source over
// other streams and exports itself in numbered formats.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseString.h"
#include "io/Stream.h"

namespace Encryption {

enum KeyKind : uint32_t { SymmetricKey = 0, PublicKey = 1, PrivateKey = 2 };
enum FactoryKind : uint32_t { SymmetricFactory = 0, AsymmetricFactory = 1 };

inline constexpr uint32_t ExportRawSymmetric = 0x300100;

struct Key : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::Key";
  using Base = BaseFace;
  // Data written to the sink comes out encrypted into next.
  virtual FacePtr<Io::FilteringSink> CreateEncryptSink(const FacePtr<Io::Sink>& next,
                                                       const Binary& iv) = 0;
  // Reading the source yields the decryption of what next delivers.
  virtual FacePtr<Io::FilteringSource> CreateDecryptSource(const FacePtr<Io::Source>& next,
                                                           const Binary& iv) = 0;
  virtual uint32_t GetKeySize() = 0;
  // The class id of the key's factory, e.g. "CID_Encryption::AES".
  virtual BaseString GetAlgorithmId() = 0;
  virtual uint32_t GetKeyKind() = 0;
  virtual uint32_t GetPurpose() = 0;
};

struct Exportable : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::Exportable";
  using Base = BaseFace;
  virtual Binary Export(uint32_t type) = 0;
};

struct KeyFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::KeyFactory";
  using Base = BaseFace;
  virtual std::vector<uint32_t> GetSupportedKeySizes(uint32_t purpose) = 0;  // largest first
  virtual uint32_t GetMaxKeySize(uint32_t purpose) = 0;
  virtual uint32_t GetFactoryKind() = 0;
  virtual BaseString GetAlgorithmName() = 0;
  virtual std::vector<uint32_t> GetExportTypes() = 0;
  virtual std::vector<uint32_t> GetSignatureTypes() = 0;
};

struct SymFactory : KeyFactory {
  static constexpr const char16_t IID[] = u"IID_Encryption::SymFactory";
  using Base = KeyFactory;
  // A new random key.
  virtual FacePtr<Key> CreateKey(uint32_t bits, uint32_t purpose) = 0;
};

struct KeyImporter : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::KeyImporter";
  using Base = BaseFace;
  virtual FacePtr<Key> Import(uint32_t type, const Binary& blob, uint32_t purpose) = 0;
};

}  // namespace Encryption
