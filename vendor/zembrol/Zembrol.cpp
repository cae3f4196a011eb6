// The exported entry points. One process-wide lock serialises them; the state
// they share is whether the library was started, the handles handed out, the
// key of a passed user check and the prompt function set.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <cryptopp/misc.h>

#include "Passphrase.h"
#include "SecureMemory.h"
#include "Store.h"
#include "zembrol.h"

#define ZM_EXPORT extern "C" __attribute__((visibility("default")))

namespace Zembrol {
namespace {

struct Identity {
  uid_t uid;
};
struct CardHandle {
  std::string name;
  int32_t app;
};

// A passed user check: the key, and the header it was derived for. It only
// opens the store at that path whose header still matches (the same salt,
// cost and check value); a store whose passphrase was changed, or another
// store after the environment changed, needs a new check.
struct Verified {
  std::string filePath;
  Header header;
  LockedKey key;
};

struct State {
  std::mutex mutex;
  bool started = false;
  std::set<Identity*> identities;
  std::set<CardHandle*> cards;
  std::unique_ptr<Verified> verified;
  ZM_Prompt_t prompt = nullptr;
  void* promptContext = nullptr;
};

// Whether the calling thread holds the lock: an entry point called from
// inside a prompt function (on the thread that asks) must not wait for it.
thread_local bool t_holdsLock = false;

class HoldingLock {
 public:
  HoldingLock() { t_holdsLock = true; }
  ~HoldingLock() { t_holdsLock = false; }
  HoldingLock(const HoldingLock&) = delete;
  HoldingLock& operator=(const HoldingLock&) = delete;
};

State& TheState() {
  static State* state = new State;  // never destroyed: handles may outlive static destruction
  return *state;
}

constexpr char kAskPassphrase[] = "Passphrase for your identity store: ";
constexpr char kAskNew[] = "New passphrase for your identity store: ";
constexpr char kAskRepeat[] = "Repeat the new passphrase: ";
constexpr char kAskOld[] = "Current passphrase for your identity store: ";

int16_t Status(int status) { return static_cast<int16_t>(status); }

// One question: the prompt function first when one is set, else (or when it
// does not handle the question) the usual sources. Answers as AskPassphrase.
int Ask(State& s, const char* prompt, SecureBytes& answer) {
  answer.clear();
  if (s.prompt != nullptr) {
    SecureBytes buffer(kMaxAnswer);  // wiped when it goes, whatever the answer
    uint32_t length = 0;
    const int32_t status = s.prompt(s.promptContext, prompt, buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), &length);
    if (status == ZM_PROMPT_ANSWERED) {
      if (length > buffer.size()) return ZM_E_TOO_LARGE;
      if (length == 0) return ZM_E_CANCELLED;
      answer.assign(buffer.begin(), buffer.begin() + length);
      return ZM_OK;
    }
    if (status != ZM_PROMPT_NOT_HANDLED) return ZM_E_CANCELLED;
  }
  return AskPassphrase(prompt, answer);
}

// A new passphrase, asked twice: ZM_E_REFUSED when the answers differ.
int AskNew(State& s, SecureBytes& passphrase) {
  if (const int status = Ask(s, kAskNew, passphrase); status != ZM_OK) return status;
  SecureBytes again;
  if (const int status = Ask(s, kAskRepeat, again); status != ZM_OK) return status;
  if (again.size() != passphrase.size() ||
      !CryptoPP::VerifyBufsEqual(again.data(), passphrase.data(), again.size())) {
    passphrase.clear();
    return ZM_E_REFUSED;
  }
  return ZM_OK;
}

// The key for passphrase over an existing store's header: ZM_E_REFUSED when the
// check value says the passphrase is another one.
int Unlock(const SecureBytes& passphrase, const Header& header, LockedKey& key) {
  if (!DeriveKey(passphrase, header, key.data())) return ZM_E_CORRUPT;
  uint8_t check[kCheckSize];
  CheckValue(key.data(), check);
  const bool same = CryptoPP::VerifyBufsEqual(check, header.check, kCheckSize);
  return same ? ZM_OK : ZM_E_REFUSED;
}

// A fresh salt and key for passphrase, with the current cost of new stores.
int NewKey(const SecureBytes& passphrase, Header& header, LockedKey& key) {
  NewStoreParameters(header);
  if (!RandomBytes(header.salt, kSaltSize)) return ZM_E_IO;
  if (!DeriveKey(passphrase, header, key.data())) return ZM_E_INVALID;
  CheckValue(key.data(), header.check);
  return ZM_OK;
}

// The store's contents under the passed check. The check must still fit the
// file: ZM_E_NOT_VERIFIED otherwise (no check yet, another store, a changed
// passphrase, or the store gone).
int LoadVerified(State& s, StoreFolder& folder, Contents& contents, bool forWriting) {
  if (!s.verified) return ZM_E_NOT_VERIFIED;
  if (const int status = folder.Open(false); status != ZM_OK) {
    return status == ZM_E_NOT_FOUND ? ZM_E_NOT_VERIFIED : status;
  }
  if (folder.FilePath() != s.verified->filePath) return ZM_E_NOT_VERIFIED;
  if (forWriting) {
    if (const int status = folder.LockForWriting(); status != ZM_OK) return status;
  }
  std::vector<uint8_t> file;
  if (const int status = folder.Read(file); status != ZM_OK) {
    return status == ZM_E_NOT_FOUND ? ZM_E_NOT_VERIFIED : status;
  }
  Header header;
  if (const int status = ParseHeader(file, header); status != ZM_OK) return status;
  if (!header.SameKeyAs(s.verified->header)) {
    // The same salt with another check value can only be damage; a new salt
    // is a passphrase changed by someone else.
    const bool sameSalt = std::memcmp(header.salt, s.verified->header.salt, kSaltSize) == 0;
    return sameSalt ? ZM_E_CORRUPT : ZM_E_NOT_VERIFIED;
  }
  return Open(file, s.verified->key.data(), contents);
}

int SaveVerified(State& s, StoreFolder& folder, const Contents& contents) {
  std::vector<uint8_t> file;
  Header header = s.verified->header;
  if (const int status = Seal(header, s.verified->key.data(), contents, file); status != ZM_OK) {
    return status;
  }
  return folder.Write(file);
}

// Creates the store under a new passphrase (first use).
int Create(State& s, StoreFolder& folder, const SecureBytes& passphrase) {
  auto verified = std::make_unique<Verified>();
  if (const int status = NewKey(passphrase, verified->header, verified->key); status != ZM_OK) {
    return status;
  }
  if (const int status = folder.LockForWriting(); status != ZM_OK) return status;
  std::vector<uint8_t> existing;
  const int found = folder.Read(existing);
  if (found != ZM_E_NOT_FOUND) {
    // Another process made the store meanwhile: its passphrase decides.
    return found == ZM_OK ? ZM_E_EXISTS : found;
  }
  std::vector<uint8_t> file;
  if (const int status = Seal(verified->header, verified->key.data(), Contents{}, file);
      status != ZM_OK) {
    return status;
  }
  if (const int status = folder.Write(file); status != ZM_OK) return status;
  verified->filePath = folder.FilePath();
  s.verified = std::move(verified);
  return ZM_OK;
}

// Checks passphrase against the existing store file and keeps the key.
int VerifyExisting(State& s, const std::string& filePath, const std::vector<uint8_t>& file,
                   const SecureBytes& passphrase) {
  auto verified = std::make_unique<Verified>();
  if (const int status = ParseHeader(file, verified->header); status != ZM_OK) return status;
  if (const int status = Unlock(passphrase, verified->header, verified->key); status != ZM_OK) {
    return status;
  }
  // Right passphrase: the body must be whole too before the check counts.
  Contents contents;
  if (const int status = Open(file, verified->key.data(), contents); status != ZM_OK) {
    return status;
  }
  verified->filePath = filePath;
  s.verified = std::move(verified);
  return ZM_OK;
}

int Verify(State& s, bool askAgain) {
  StoreFolder folder;
  const int opened = folder.Open(false);
  if (opened != ZM_OK && opened != ZM_E_NOT_FOUND) return opened;
  std::vector<uint8_t> file;
  const int read = opened == ZM_OK ? folder.Read(file) : ZM_E_NOT_FOUND;
  if (read != ZM_OK && read != ZM_E_NOT_FOUND) return read;
  if (read == ZM_OK && s.verified && !askAgain && s.verified->filePath == folder.FilePath()) {
    Header header;
    if (ParseHeader(file, header) == ZM_OK && header.SameKeyAs(s.verified->header)) return ZM_OK;
  }
  s.verified.reset();
  SecureBytes passphrase;
  if (read == ZM_OK) {
    if (const int status = Ask(s, kAskPassphrase, passphrase); status != ZM_OK) {
      return status;
    }
    return VerifyExisting(s, folder.FilePath(), file, passphrase);
  }
  if (const int status = AskNew(s, passphrase); status != ZM_OK) return status;
  StoreFolder created;
  if (const int status = created.Open(true); status != ZM_OK) return status;
  const int status = Create(s, created, passphrase);
  if (status != ZM_E_EXISTS) return status;
  std::vector<uint8_t> theirs;
  if (const int again = created.Read(theirs); again != ZM_OK) return again;
  return VerifyExisting(s, created.FilePath(), theirs, passphrase);
}

int ChangePassphrase(State& s) {
  StoreFolder folder;
  if (const int status = folder.Open(false); status != ZM_OK) return status;
  std::vector<uint8_t> file;
  if (const int status = folder.Read(file); status != ZM_OK) return status;
  Header oldHeader;
  if (const int status = ParseHeader(file, oldHeader); status != ZM_OK) return status;
  SecureBytes passphrase;
  if (const int status = Ask(s, kAskOld, passphrase); status != ZM_OK) return status;
  LockedKey oldKey;
  if (const int status = Unlock(passphrase, oldHeader, oldKey); status != ZM_OK) return status;
  if (const int status = AskNew(s, passphrase); status != ZM_OK) return status;
  auto verified = std::make_unique<Verified>();
  if (const int status = NewKey(passphrase, verified->header, verified->key); status != ZM_OK) {
    return status;
  }
  // Re-read under the writers' lock: the contents rewritten are the latest,
  // and the old key must still be the store's.
  if (const int status = folder.LockForWriting(); status != ZM_OK) return status;
  if (const int status = folder.Read(file); status != ZM_OK) return status;
  Header current;
  if (const int status = ParseHeader(file, current); status != ZM_OK) return status;
  if (!current.SameKeyAs(oldHeader)) return ZM_E_NOT_VERIFIED;
  Contents contents;
  if (const int status = Open(file, oldKey.data(), contents); status != ZM_OK) return status;
  std::vector<uint8_t> sealed;
  if (const int status = Seal(verified->header, verified->key.data(), contents, sealed);
      status != ZM_OK) {
    return status;
  }
  if (const int status = folder.Write(sealed); status != ZM_OK) return status;
  verified->filePath = folder.FilePath();
  s.verified = std::move(verified);
  return ZM_OK;
}

bool ValidName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  return length > 0 && length <= kMaxName;
}

// Runs f under the lock for a started library, turning allocation failures
// into a status: nothing may throw across the C boundary. A call from inside
// a prompt function is refused rather than left waiting for itself.
template <class F>
int16_t Guarded(F&& f) {
  State& s = TheState();
  if (t_holdsLock) return ZM_E_INVALID;
  try {
    std::lock_guard lock(s.mutex);
    HoldingLock holding;
    if (!s.started) return ZM_E_NOT_STARTED;
    return Status(f(s));
  } catch (const std::bad_alloc&) {
    return ZM_E_NO_MEMORY;
  } catch (...) {
    return ZM_E_IO;
  }
}

}  // namespace
}  // namespace Zembrol

using namespace Zembrol;

ZM_EXPORT int16_t ZM_Init(int32_t interfaceVersion) {
  if (interfaceVersion != ZM_INTERFACE_VERSION) return ZM_E_INVALID;
  State& s = TheState();
  if (t_holdsLock) return ZM_E_INVALID;
  std::lock_guard lock(s.mutex);
  if (s.started) return ZM_E_ALREADY_STARTED;
  s.started = true;
  return ZM_OK;
}

ZM_EXPORT int16_t ZM_GetIdentity(void** identity, int32_t flags, void** value) {
  return Guarded([&](State& s) -> int {
    if (identity == nullptr || flags != ZM_IDENTITY_CURRENT_USER) return ZM_E_INVALID;
    const uid_t uid = geteuid();
    char* name = nullptr;
    if (value != nullptr) {
      struct passwd pw{};
      struct passwd* found = nullptr;
      char buffer[4096];
      std::string text = "uid " + std::to_string(uid);
      if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
        text = found->pw_name;
      }
      name = strdup(text.c_str());
      if (name == nullptr) return ZM_E_NO_MEMORY;
    }
    auto* id = new Identity{uid};
    s.identities.insert(id);
    *identity = id;
    if (value != nullptr) *value = name;
    return ZM_OK;
  });
}

ZM_EXPORT int16_t ZM_Execute(int32_t op, int32_t arg1, int32_t /*arg2*/) {
  return Guarded([&](State& s) -> int {
    if (op == ZM_OP_FORGET) {
      s.verified.reset();
      return ZM_OK;
    }
    if (op != ZM_OP_VERIFY || (arg1 & ~ZM_VERIFY_ASK_AGAIN) != 0) return ZM_E_INVALID;
    return Verify(s, (arg1 & ZM_VERIFY_ASK_AGAIN) != 0);
  });
}

ZM_EXPORT int16_t ZM_Id_GetCard(void* identity, const char* name, int32_t app, int32_t flags,
                                void** card) {
  return Guarded([&](State& s) -> int {
    if (!s.identities.count(static_cast<Identity*>(identity)) || !ValidName(name) ||
        flags != ZM_CARD_BY_NAME || card == nullptr) {
      return ZM_E_INVALID;
    }
    StoreFolder folder;
    Contents contents;
    if (const int status = LoadVerified(s, folder, contents, false); status != ZM_OK) return status;
    if (contents.Find(name, app) == nullptr) return ZM_E_NOT_FOUND;
    auto* handle = new CardHandle{name, app};
    s.cards.insert(handle);
    *card = handle;
    return ZM_OK;
  });
}

ZM_EXPORT int16_t ZM_Id_CreateCard(void* identity, const char* name, int32_t app, void** card) {
  return Guarded([&](State& s) -> int {
    if (!s.identities.count(static_cast<Identity*>(identity)) || !ValidName(name) ||
        card == nullptr) {
      return ZM_E_INVALID;
    }
    StoreFolder folder;
    Contents contents;
    if (const int status = LoadVerified(s, folder, contents, true); status != ZM_OK) return status;
    if (contents.Find(name, app) != nullptr) return ZM_E_EXISTS;
    if (contents.cards.size() >= kMaxCards) return ZM_E_TOO_LARGE;
    contents.cards.push_back(Card{name, app, {}});
    if (const int status = SaveVerified(s, folder, contents); status != ZM_OK) return status;
    auto* handle = new CardHandle{name, app};
    s.cards.insert(handle);
    *card = handle;
    return ZM_OK;
  });
}

ZM_EXPORT int16_t ZM_Card_GetProperty(void* card, int32_t prop, void* buffer,
                                      uint32_t bufferLength, uint32_t* length) {
  return Guarded([&](State& s) -> int {
    auto* handle = static_cast<CardHandle*>(card);
    if (!s.cards.count(handle) || length == nullptr) return ZM_E_INVALID;
    StoreFolder folder;
    Contents contents;
    if (const int status = LoadVerified(s, folder, contents, false); status != ZM_OK) return status;
    Card* found = contents.Find(handle->name, handle->app);
    if (found == nullptr) return ZM_E_NOT_FOUND;
    const auto it = found->properties.find(prop);
    if (it == found->properties.end()) return ZM_E_NOT_FOUND;
    const SecureBytes& value = it->second.value;
    *length = static_cast<uint32_t>(value.size());
    if (buffer == nullptr) return ZM_OK;
    if (bufferLength < value.size()) return ZM_E_BUFFER_TOO_SMALL;
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    return ZM_OK;
  });
}

ZM_EXPORT int16_t ZM_Card_SetProperty(void* card, int32_t type, int32_t prop, const void* value,
                                      int32_t length) {
  return Guarded([&](State& s) -> int {
    auto* handle = static_cast<CardHandle*>(card);
    if (!s.cards.count(handle) || length < -1 || (value == nullptr && length != 0)) {
      return ZM_E_INVALID;
    }
    const size_t size = length == -1 ? std::strlen(static_cast<const char*>(value))
                                     : static_cast<size_t>(length);
    if (size > kMaxValue) return ZM_E_TOO_LARGE;
    StoreFolder folder;
    Contents contents;
    if (const int status = LoadVerified(s, folder, contents, true); status != ZM_OK) return status;
    Card* found = contents.Find(handle->name, handle->app);
    if (found == nullptr) return ZM_E_NOT_FOUND;
    Property& property = found->properties[prop];
    property.type = type;
    const auto* bytes = static_cast<const uint8_t*>(value);
    property.value.assign(bytes, bytes + size);
    return SaveVerified(s, folder, contents);
  });
}

ZM_EXPORT int16_t ZM_Card_Delete(void* card) {
  return Guarded([&](State& s) -> int {
    auto* handle = static_cast<CardHandle*>(card);
    if (!s.cards.count(handle)) return ZM_E_INVALID;
    StoreFolder folder;
    Contents contents;
    if (const int status = LoadVerified(s, folder, contents, true); status != ZM_OK) return status;
    Card* found = contents.Find(handle->name, handle->app);
    if (found == nullptr) return ZM_E_NOT_FOUND;
    contents.cards.erase(contents.cards.begin() + (found - contents.cards.data()));
    return SaveVerified(s, folder, contents);
  });
}

ZM_EXPORT int16_t ZM_Card_Release(void* card) {
  return Guarded([&](State& s) -> int {
    auto* handle = static_cast<CardHandle*>(card);
    if (s.cards.erase(handle) == 0) return ZM_E_INVALID;
    delete handle;
    return ZM_OK;
  });
}

ZM_EXPORT int16_t ZM_Id_Release(void* identity) {
  return Guarded([&](State& s) -> int {
    auto* id = static_cast<Identity*>(identity);
    if (s.identities.erase(id) == 0) return ZM_E_INVALID;
    delete id;
    return ZM_OK;
  });
}

ZM_EXPORT int16_t ZM_Free(void* memory) {
  std::free(memory);
  return ZM_OK;
}

ZM_EXPORT int16_t ZM_Store_Exists(void) {
  return Guarded([&](State&) -> int {
    StoreFolder folder;
    const int opened = folder.Open(false);
    if (opened == ZM_E_NOT_FOUND) return 0;
    if (opened != ZM_OK) return opened;
    std::vector<uint8_t> file;
    const int read = folder.Read(file);
    if (read == ZM_E_NOT_FOUND) return 0;
    return read == ZM_OK || read == ZM_E_TOO_LARGE ? 1 : read;
  });
}

ZM_EXPORT int16_t ZM_Store_ChangePassphrase(void) {
  return Guarded([&](State& s) -> int { return ChangePassphrase(s); });
}

ZM_EXPORT int16_t ZM_SetPrompt(ZM_Prompt_t prompt, void* context) {
  return Guarded([&](State& s) -> int {
    s.prompt = prompt;
    s.promptContext = prompt != nullptr ? context : nullptr;
    return ZM_OK;
  });
}
