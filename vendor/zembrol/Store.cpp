/*
 * Turns a list of cards into a sealed store file and back, and reads and replaces that file inside
 * a private folder under the user's data home. Seal encodes the body and SealBody draws a fresh
 * nonce, writes the header and encrypts the body with that header as associated data; Open
 * reverses this after ParseHeader has bounded the header, then decodes the body through Reader,
 * whose reads fail rather than run past the end. The key comes from DeriveKey over the header's
 * salt and cost, and CheckValue's digest of its second half is stored in the header.
 * StoreFolder::Open must succeed first: Read, Write and LockForWriting all work relative to the
 * folder descriptor it keeps, and the lock lasts until that descriptor is closed.
 */
#include "Store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cryptopp/chachapoly.h>
#include <cryptopp/misc.h>
#include <cryptopp/scrypt.h>
#include <cryptopp/sha.h>

#include "zembrol.h"

namespace Zembrol {
namespace {

constexpr char kMagic[8] = {'Z', 'M', 'B', 'S', 'T', 'O', 'R', 'E'};
// ParseHeader refuses any other version value.
constexpr uint16_t kVersion = 1;
constexpr char kFolderName[] = "orrindale";
constexpr char kFileName[] = "cards.store";
// The built-in cost: about 0.3 s and 32 MiB on a current machine.
constexpr uint8_t kDefaultLog2N = 15;
constexpr uint8_t kMinLog2N = 10;
constexpr uint8_t kMaxLog2N = 20;
constexpr uint8_t kDefaultR = 8;
constexpr uint8_t kDefaultP = 1;
// Parameters read from a file are bounded so that a damaged or planted header
// cannot make the derivation take gigabytes or minutes.
constexpr uint64_t kMaxScryptMemory = 256ull << 20;
// Hashed without its terminating NUL (sizeof minus one).
constexpr char kCheckLabel[] = "zembrol check value";

// Little-endian: the low byte goes first, as Reader::U16 expects.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// A template so the same encoder writes into a plain byte vector (EncodeHeader) and into
// SecureBytes (Seal).
template <class Out>
void PutU32(Out& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads the body; every read checks what is left first.
class Reader {
 public:
  // Holds only a pointer into the caller's bytes, which must outlive the Reader.
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool U16(uint16_t& v) {
    if (left_ < 2) return false;
    v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    Skip(2);
    return true;
  }
  bool U32(uint32_t& v) {
    if (left_ < 4) return false;
    v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
        static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    Skip(4);
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t u = 0;
    if (!U32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  // Returns a pointer into the data, not a copy; nullptr when fewer than n bytes remain.
  const uint8_t* Take(size_t n) {
    if (left_ < n) return nullptr;
    const uint8_t* at = p_;
    Skip(n);
    return at;
  }
  size_t Left() const { return left_; }

 private:
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  size_t left_;
};

// Memory is 128 * r * N bytes: the default 128 * 8 << 15 is 32 MiB and passes; log2N 20 with r 8
// is 1 GiB and fails; log2N 20 with r 2 is exactly 256 MiB and passes.
bool ValidCost(uint8_t log2N, uint8_t r, uint8_t p) {
  if (log2N < kMinLog2N || log2N > kMaxLog2N || r < 1 || r > 16 || p < 1 || p > 4) return false;
  return (128ull * r << log2N) <= kMaxScryptMemory;
}

// Replaces out's content; the fixed fields add up to 8+2+4+32+16+12+4 = 78 bytes, kHeaderSize,
// with the padding byte written as the 0 ParseHeader demands.
void EncodeHeader(const Header& h, std::vector<uint8_t>& out) {
  out.assign(kMagic, kMagic + sizeof kMagic);
  PutU16(out, kVersion);
  out.push_back(h.log2N);
  out.push_back(h.r);
  out.push_back(h.p);
  out.push_back(0);
  out.insert(out.end(), h.salt, h.salt + kSaltSize);
  out.insert(out.end(), h.check, h.check + kCheckSize);
  out.insert(out.end(), h.nonce, h.nonce + kNonceSize);
  PutU32(out, h.bodyLength);
}

int IoStatus(int error) {
  if (error == ENOENT || error == ENOTDIR) return ZM_E_NOT_FOUND;
  // O_NOFOLLOW reports a symbolic link as ELOOP, so a link is refused rather than reported as
  // missing.
  if (error == ELOOP) return ZM_E_UNSAFE;
  if (error == ENOMEM) return ZM_E_NO_MEMORY;
  return ZM_E_IO;
}

// The owner alone, and the owner is the user.
bool Private(const struct stat& st) {
  // Any group or other bit refuses: 0600 and 0700 pass, 0640 does not.
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// $XDG_DATA_HOME when absolute (the base directory rules ignore a relative one),
// else $HOME/.local/share, else the password database's home.
std::string DataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw{};
    struct passwd* found = nullptr;
    // A passwd entry too large for this buffer leaves home empty, so the caller sees no data home.
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return home + "/.local/share";
}

// mkdir -p with 0700 for each missing folder; existing ones are left as they are.
int MakeFolders(const std::string& path) {
  // Stops at every '/' and at the end: "/a/b" makes "/a" then "/a/b". Starting at 1 skips the root
  // itself, and EEXIST is ignored even for a non-folder, which StoreFolder::Open catches later.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return IoStatus(errno);
  }
  return ZM_OK;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes ends the loop as a failure instead of spinning.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The nonce and body length are left out: they change on every seal while the key stays the same.
bool Header::SameKeyAs(const Header& o) const {
  return log2N == o.log2N && r == o.r && p == o.p &&
         std::memcmp(salt, o.salt, kSaltSize) == 0 && std::memcmp(check, o.check, kCheckSize) == 0;
}

void NewStoreParameters(Header& header) {
  header.log2N = kDefaultLog2N;
  header.r = kDefaultR;
  header.p = kDefaultP;
  // For tests only: a cheaper cost, never a dearer one, never below 2^10.
  if (const char* value = std::getenv("ZEMBROL_SCRYPT_N"); value && *value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 10);
    // Takes only a whole decimal power of two: "4096" gives log2N 12; "3000", "4096x" or an
    // overflow keep the default, and so does 65536 because it is dearer than 2^15.
    if (errno == 0 && *end == '\0' && n != 0 && (n & (n - 1)) == 0) {
      const uint8_t log2N = static_cast<uint8_t>(__builtin_ctzll(n));
      if (log2N >= kMinLog2N && log2N <= kDefaultLog2N) header.log2N = log2N;
    }
  }
}

// Linear and first match; the pointer is into cards, so a push_back or erase on cards invalidates
// it.
Card* Contents::Find(const std::string& name, int32_t app) {
  for (Card& card : cards) {
    if (card.name == name && card.app == app) return &card;
  }
  return nullptr;
}

bool DeriveKey(const SecureBytes& passphrase, const Header& header, uint8_t* key) {
  // Checked here too so that a header built in memory is bounded like one read from a file; key
  // must hold LockedKey::kSize bytes.
  if (!ValidCost(header.log2N, header.r, header.p)) return false;
  try {
    CryptoPP::Scrypt scrypt;
    scrypt.DeriveKey(key, LockedKey::kSize, passphrase.data(), passphrase.size(), header.salt,
                     kSaltSize, 1ull << header.log2N, header.r, header.p);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

void CheckValue(const uint8_t* key, uint8_t* check) {
  CryptoPP::SHA256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(kCheckLabel), sizeof kCheckLabel - 1);
  // Only the second 32 bytes of the key go in, and only 16 of the 32 digest bytes are kept; the
  // first half stays for sealing.
  sha.Update(key + 32, 32);
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.Final(digest);
  std::memcpy(check, digest, kCheckSize);
  CryptoPP::SecureWipeBuffer(digest, sizeof digest);
}

bool RandomBytes(uint8_t* data, size_t size) {
  while (size > 0) {
    // getrandom may return fewer bytes than asked; the loop keeps drawing until size reaches zero.
    const ssize_t n = getrandom(data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ParseHeader(const std::vector<uint8_t>& file, Header& h) {
  // Header plus tag is the smallest file, 94 bytes for an empty body, so the fixed reads below
  // stay in bounds.
  if (file.size() < kHeaderSize + kTagSize) return ZM_E_CORRUPT;
  const uint8_t* p = file.data();
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return ZM_E_CORRUPT;
  p += sizeof kMagic;
  if ((p[0] | (p[1] << 8)) != kVersion) return ZM_E_CORRUPT;
  p += 2;
  h.log2N = p[0];
  h.r = p[1];
  h.p = p[2];
  if (p[3] != 0 || !ValidCost(h.log2N, h.r, h.p)) return ZM_E_CORRUPT;
  p += 4;
  std::memcpy(h.salt, p, kSaltSize);
  p += kSaltSize;
  std::memcpy(h.check, p, kCheckSize);
  p += kCheckSize;
  std::memcpy(h.nonce, p, kNonceSize);
  p += kNonceSize;
  h.bodyLength = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  // The file must be exactly header, body and tag: bytes past that or missing ones are damage. The
  // 16 MiB cap keeps the sum small.
  if (h.bodyLength > kMaxBody || file.size() != kHeaderSize + h.bodyLength + kTagSize) {
    return ZM_E_CORRUPT;
  }
  return ZM_OK;
}

int Open(const std::vector<uint8_t>& file, const uint8_t* key, Contents& contents) {
  Header h;
  if (const int status = ParseHeader(file, h); status != ZM_OK) return status;
  // The plaintext lives in SecureBytes so it is wiped when this function returns.
  SecureBytes body(h.bodyLength);
  try {
    CryptoPP::ChaCha20Poly1305::Decryption open;
    open.SetKeyWithIV(key, 32, h.nonce, kNonceSize);
    // The tag covers the 78 header bytes too, so an altered cost, salt or check value fails here.
    const bool authentic = open.DecryptAndVerify(
        body.data(), file.data() + kHeaderSize + h.bodyLength, kTagSize, h.nonce, kNonceSize,
        file.data(), kHeaderSize, file.data() + kHeaderSize, h.bodyLength);
    if (!authentic) return ZM_E_CORRUPT;
  } catch (const CryptoPP::Exception&) {
    return ZM_E_CORRUPT;
  }
  // The tag proves that this library wrote the body; it is still read as if
  // it were not.
  Contents read;
  // Cards are decoded into read and moved into contents only at the end, so any failure leaves the
  // caller's contents unchanged.
  Reader in(body.data(), body.size());
  uint32_t cardCount = 0;
  if (!in.U32(cardCount) || cardCount > kMaxCards) return ZM_E_CORRUPT;
  for (uint32_t c = 0; c < cardCount; ++c) {
    Card card;
    uint16_t nameLength = 0;
    uint32_t propertyCount = 0;
    const uint8_t* name = nullptr;
    if (!in.U16(nameLength) || nameLength == 0 || nameLength > kMaxName ||
        !(name = in.Take(nameLength)) || !in.I32(card.app) || !in.U32(propertyCount)) {
      return ZM_E_CORRUPT;
    }
    card.name.assign(reinterpret_cast<const char*>(name), nameLength);
    for (uint32_t i = 0; i < propertyCount; ++i) {
      int32_t number = 0;
      Property property;
      uint32_t length = 0;
      const uint8_t* value = nullptr;
      if (!in.I32(number) || !in.I32(property.type) || !in.U32(length) || length > kMaxValue ||
          !(value = in.Take(length)) || card.properties.count(number) != 0) {
        return ZM_E_CORRUPT;
      }
      property.value.assign(value, value + length);
      card.properties.emplace(number, std::move(property));
    }
    // Two cards with the same name and application are damage too.
    if (read.Find(card.name, card.app) != nullptr) return ZM_E_CORRUPT;
    read.cards.push_back(std::move(card));
  }
  if (in.Left() != 0) return ZM_E_CORRUPT;
  contents = std::move(read);
  return ZM_OK;
}

// Writes fields in the order Open reads them; the map iterates properties by ascending number, so
// equal contents give equal bodies.
int Seal(Header& h, const uint8_t* key, const Contents& contents, std::vector<uint8_t>& file) {
  SecureBytes body;
  PutU32(body, static_cast<uint32_t>(contents.cards.size()));
  for (const Card& card : contents.cards) {
    body.push_back(static_cast<uint8_t>(card.name.size()));
    body.push_back(static_cast<uint8_t>(card.name.size() >> 8));
    body.insert(body.end(), card.name.begin(), card.name.end());
    PutU32(body, static_cast<uint32_t>(card.app));
    PutU32(body, static_cast<uint32_t>(card.properties.size()));
    for (const auto& [number, property] : card.properties) {
      PutU32(body, static_cast<uint32_t>(number));
      PutU32(body, static_cast<uint32_t>(property.type));
      PutU32(body, static_cast<uint32_t>(property.value.size()));
      body.insert(body.end(), property.value.begin(), property.value.end());
    }
  }
  return SealBody(h, key, body, file);
}

int SealBody(Header& h, const uint8_t* key, const SecureBytes& body, std::vector<uint8_t>& file) {
  // Checked before a nonce is drawn or the header touched.
  if (body.size() > kMaxBody) return ZM_E_TOO_LARGE;
  // A fresh nonce for every seal, written into h so the caller's header matches the file.
  if (!RandomBytes(h.nonce, kNonceSize)) return ZM_E_IO;
  h.bodyLength = static_cast<uint32_t>(body.size());
  EncodeHeader(h, file);
  // The ciphertext is written in place after the header, and the tag after it.
  file.resize(kHeaderSize + body.size() + kTagSize);
  try {
    CryptoPP::ChaCha20Poly1305::Encryption seal;
    seal.SetKeyWithIV(key, 32, h.nonce, kNonceSize);
    seal.EncryptAndAuthenticate(file.data() + kHeaderSize, file.data() + kHeaderSize + body.size(),
                                kTagSize, h.nonce, kNonceSize, file.data(), kHeaderSize,
                                body.data(), body.size());
  } catch (const CryptoPP::Exception&) {
    return ZM_E_IO;
  }
  return ZM_OK;
}

StoreFolder::~StoreFolder() {
  if (dirFd_ >= 0) close(dirFd_);  // also drops the writers' lock
}

// filePath_ is set even when a later step fails. With create, a folder that already exists keeps
// its mode, so a 0755 one still gives ZM_E_UNSAFE below.
int StoreFolder::Open(bool create) {
  const std::string dataHome = DataHome();
  if (dataHome.empty()) return ZM_E_NOT_FOUND;
  const std::string folder = dataHome + "/" + kFolderName;
  filePath_ = folder + "/" + kFileName;
  if (create) {
    if (const int status = MakeFolders(folder); status != ZM_OK) return status;
  }
  dirFd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd_ < 0) {
    const int error = errno;
    // A link or a file where the folder should be is refused, never followed
    // nor taken for a missing store.
    struct stat st{};
    if (lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return ZM_E_UNSAFE;
    return IoStatus(error);
  }
  struct stat st{};
  if (fstat(dirFd_, &st) != 0) return ZM_E_IO;
  return Private(st) ? ZM_OK : ZM_E_UNSAFE;
}

int StoreFolder::Read(std::vector<uint8_t>& file) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; S_ISREG then refuses it.
  const int fd = openat(dirFd_, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return IoStatus(errno);
  struct stat st{};
  int status = ZM_OK;
  if (fstat(fd, &st) != 0) {
    status = ZM_E_IO;
  } else if (!S_ISREG(st.st_mode) || !Private(st)) {
    status = ZM_E_UNSAFE;
  } else if (static_cast<uint64_t>(st.st_size) > kHeaderSize + kMaxBody + kTagSize) {
    status = ZM_E_TOO_LARGE;
  } else {
    file.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < file.size()) {
      const ssize_t n = pread(fd, file.data() + done, file.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A zero return is end of file.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A file that shrank meanwhile is read as it is now: short, hence refused.
    file.resize(done);
  }
  close(fd);
  return status;
}

int StoreFolder::Write(const std::vector<uint8_t>& file) {
  // The temporary name is "." plus the file name, a dot and 16 hex digits; O_EXCL below fails
  // rather than reuse a file already there.
  uint8_t random[8];
  if (!RandomBytes(random, sizeof random)) return ZM_E_IO;
  static const char kHex[] = "0123456789abcdef";
  std::string temporary = std::string(".") + kFileName + ".";
  for (uint8_t b : random) {
    temporary += kHex[b >> 4];
    temporary += kHex[b & 15];
  }
  const int fd = openat(dirFd_, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoStatus(errno);
  // The umask may have taken bits away; 0600 exactly is what the reader checks.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, file.data(), file.size()) && fsync(fd) == 0;
  // close is called even after a failed write, and its own error counts.
  ok = close(fd) == 0 && ok;
  // Renaming within the same folder replaces the store in one step: readers see the old file or
  // the new one.
  ok = ok && renameat(dirFd_, temporary.c_str(), dirFd_, kFileName) == 0;
  if (!ok) {
    // On any failure only the temporary is removed; the store file is left as it was.
    unlinkat(dirFd_, temporary.c_str(), 0);
    return ZM_E_IO;
  }
  // Makes the rename itself durable; a failure here reports ZM_E_IO although the new file is
  // already in place.
  return fsync(dirFd_) == 0 ? ZM_OK : ZM_E_IO;
}

int StoreFolder::LockForWriting() {
  int result;
  do {
    // Blocks until no other open of the folder holds the lock, retrying after a signal; separate
    // StoreFolder objects in one process also exclude each other.
    result = flock(dirFd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? ZM_OK : ZM_E_IO;
}

}  // namespace Zembrol
