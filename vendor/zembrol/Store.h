// The store file: where it lives, how it is checked, read and replaced, and
// its format.
//
// Layout (little-endian), kHeaderSize bytes of header then the sealed body:
//   magic "ZMBSTORE" | u16 version (1) | u8 log2 N | u8 r | u8 p | u8 0 |
//   salt[32] | check[16] | nonce[12] | u32 body length L |
//   ChaCha20-Poly1305(body, nonce, associated data = the header)[L] | tag[16]
// The key is scrypt(passphrase, salt, N, r, p), 64 bytes: the first 32 seal
// the body, the last 32 give the check value (SHA-256 over a label and them,
// cut to 16 bytes), which tells a wrong passphrase (check differs) from a
// damaged body (check equal, tag refused).
// Body: u32 card count, then per card: u16 name length, name, i32 application,
// u32 property count, then per property: i32 number, i32 type, u32 length,
// value. Every count and length is checked against what is left; trailing
// bytes are damage too.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SecureMemory.h"

namespace Zembrol {

constexpr size_t kSaltSize = 32;
constexpr size_t kCheckSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 8 + 2 + 4 + kSaltSize + kCheckSize + kNonceSize + 4;
constexpr uint32_t kMaxBody = 16u << 20;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxValue = 1u << 20;
constexpr size_t kMaxCards = 4096;

struct Header {
  uint8_t log2N = 0, r = 0, p = 0;
  uint8_t salt[kSaltSize]{};
  uint8_t check[kCheckSize]{};
  uint8_t nonce[kNonceSize]{};
  uint32_t bodyLength = 0;
  // Same passphrase derivation and check value: a key derived for one fits the other.
  bool SameKeyAs(const Header& o) const;
};

// The scrypt cost of new stores: the built-in one, or ZEMBROL_SCRYPT_N when
// it is a power of two between 2^10 and the built-in N.
void NewStoreParameters(Header& header);

struct Property {
  int32_t type = 0;
  SecureBytes value;
};
struct Card {
  std::string name;
  int32_t app = 0;
  std::map<int32_t, Property> properties;
};
inline bool operator==(const Property& a, const Property& b) {
  return a.type == b.type && a.value == b.value;
}
inline bool operator==(const Card& a, const Card& b) {
  return a.name == b.name && a.app == b.app && a.properties == b.properties;
}
struct Contents {
  std::vector<Card> cards;
  Card* Find(const std::string& name, int32_t app);
};

// Derives the 64-byte key for header's salt and cost; false when scrypt refuses
// the parameters.
bool DeriveKey(const SecureBytes& passphrase, const Header& header, uint8_t* key);
// The check value for a derived key.
void CheckValue(const uint8_t* key, uint8_t* check);
// Random bytes from the kernel; false when it has none to give.
bool RandomBytes(uint8_t* data, size_t size);

// Header fields of a whole file; ZM_E_CORRUPT when the file is not one store
// of this version, or its cost is outside what the library accepts.
int ParseHeader(const std::vector<uint8_t>& file, Header& header);
// The body of a whole file under key; ZM_E_CORRUPT when the tag or the body is wrong.
int Open(const std::vector<uint8_t>& file, const uint8_t* key, Contents& contents);
// A whole file: header (a new nonce is drawn) and the sealed contents.
int Seal(Header& header, const uint8_t* key, const Contents& contents, std::vector<uint8_t>& file);
// Same over a body already encoded (Seal's second half).
int SealBody(Header& header, const uint8_t* key, const SecureBytes& body, std::vector<uint8_t>& file);

// The store's folder, resolved at each call from the environment.
class StoreFolder {
 public:
  StoreFolder() = default;
  ~StoreFolder();
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;

  // Finds the folder; with create, makes it (and missing parents) 0700. ZM_OK,
  // ZM_E_NOT_FOUND (no folder and no create, or no home), ZM_E_UNSAFE, ZM_E_IO.
  int Open(bool create);
  const std::string& FilePath() const { return filePath_; }

  // The whole store file: ZM_OK, ZM_E_NOT_FOUND, ZM_E_UNSAFE (a link, not a
  // regular file, another owner, open to others), ZM_E_TOO_LARGE, ZM_E_IO.
  int Read(std::vector<uint8_t>& file);
  // Replaces the store file atomically: a 0600 temporary file in the folder,
  // fsync, rename over the store, fsync of the folder.
  int Write(const std::vector<uint8_t>& file);
  // Serialises writers of all processes (flock on the folder) until the folder is closed.
  int LockForWriting();

 private:
  int dirFd_ = -1;
  std::string filePath_;
};

}  // namespace Zembrol
