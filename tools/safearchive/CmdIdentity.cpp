// `identity`: the user's own key pair, kept in the identity store behind the
// user's passphrase. `init` makes the store and the key, `status` tells
// whether they are there, `passwd` changes the passphrase.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "durev/DiskNames.h"
#include "encryption/Key.h"
#include "encryption/Rsa.h"
#include "safearchive/UserDataHolder.h"
#include "tools/hostlib/HostLoader.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"
#include "vendor/zembrol/zembrol.h"

namespace Tool {
namespace {

// The key length passed to GenerateKeyPair for a new user key.
constexpr uint32_t kUserKeyBits = 1024;
// The format passed to Export for both halves of the new key pair.
constexpr uint32_t kUserKeyExportType = 0x200200;

// Converts the message into the Error's string form through DiskNames::FromDisk. It always throws.
[[noreturn]] void Fail(uint32_t code, const std::string& text) {
  throw Error(code, DiskNames::FromDisk(text));
}

// The identity store library, where the module finds it too.
void* StoreLibrary() {
  // The library is looked up once, on the first call. A failed search is kept as null, so every
  // later call throws the same error.
  static void* handle = [] {
    std::string dir = ::Host::DefaultModulePath();
    dir = dir.substr(0, dir.rfind('/'));
    // Tries two folders relative to the module's own folder first, then the plain name, which
    // dlopen looks up through its normal search path.
    for (const std::string& path : {dir + "/orrindale/libzembrol.so",
                                    dir + "/../orrindale/libzembrol.so",
                                    std::string("libzembrol.so")}) {
      if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // ZM_Init runs only when the library exports it, and only once per process, together with
        // the lookup.
        if (auto init = reinterpret_cast<ZM_Init_t>(::dlsym(h, "ZM_Init"))) init(ZM_INTERFACE_VERSION);
        return h;
      }
    }
    return static_cast<void*>(nullptr);
  }();
  if (!handle) Fail(ErrorCode::Internal, Say(Msg::Id::ToolStoreMissingLibrary));
  return handle;
}

template <class F>
F Entry(const char* name) {
  // The symbol is resolved again on every call, from the library handle kept by StoreLibrary.
  void* f = ::dlsym(StoreLibrary(), name);
  if (!f) Fail(ErrorCode::Internal, Say(Msg::Id::ToolStoreLacks, {Arg(name)}));
  return reinterpret_cast<F>(f);
}

std::string StatusText(int status) {
  switch (status) {
    case ZM_E_NOT_FOUND: return Say(Msg::Id::ToolStoreNotFound);
    case ZM_E_CORRUPT: return Say(Msg::Id::ToolStoreCorrupt);
    case ZM_E_IO: return Say(Msg::Id::ToolStoreIo);
    case ZM_E_REFUSED: return Say(Msg::Id::ToolStoreRefused);
    case ZM_E_CANCELLED: return Say(Msg::Id::ToolCancelled);
    case ZM_E_UNSAFE: return Say(Msg::Id::ToolStoreUnsafe);
    case ZM_E_NOT_VERIFIED: return Say(Msg::Id::ToolStoreNotVerified);
    // An unknown status is shown with its number.
    default: return Say(Msg::Id::ToolStoreFailed, {status});
  }
}

bool StoreExists() {
  // A negative status is an error, 1 means the store exists, and any other value means it does
  // not.
  const int status = Entry<ZM_Store_Exists_t>("ZM_Store_Exists")();
  if (status < 0) Fail(ErrorCode::Internal, StatusText(status));
  return status == 1;
}

// The user's key record, or empty when there is none (the check may ask).
Binary LoadRecord(Tolmarine::UserDataHolder& holder) {
  try {
    return holder.LoadUserData();
  } catch (const Error& e) {
    // Only "not found" becomes an empty record. The store's negative status is compared as the
    // unsigned code the Error carries, and every other error propagates.
    if (e.HasCode(uint32_t(int32_t(ZM_E_NOT_FOUND)))) return Binary();
    throw;
  }
}

int RunIdentity(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, 1);
  const std::string action = o.Positional()[0];
  // Applied before any action, so passwd, init and status --check all see --passphrase-file and
  // --passphrase-fd.
  ApplyPassphraseOptions(o);
  if (action == "passwd") {
    if (!StoreExists()) Fail(ErrorCode::Internal, StatusText(ZM_E_NOT_FOUND));
    const int status = Entry<ZM_Store_ChangePassphrase_t>("ZM_Store_ChangePassphrase")();
    if (status < 0) {
      // A refused or unverified passphrase maps to an authentication failure and a cancel maps to
      // Cancelled. Any other negative status maps to an internal error.
      Fail(status == ZM_E_REFUSED || status == ZM_E_NOT_VERIFIED ? ErrorCode::AuthenticationFailed
           : status == ZM_E_CANCELLED                          ? ErrorCode::Cancelled
                                                               : ErrorCode::Internal,
           StatusText(status));
    }
    std::printf("%s\n", Say(Msg::Id::ToolPassphraseChanged).c_str());
    return Cli::ExitOk;
  }
  if (action != "init" && action != "status") {
    throw Cli::UsageError(Say(Msg::Id::ToolIdentityAction, {Arg(action)}));
  }
  const bool exists = StoreExists();
  // Plain status only checks that the store is there, without asking for the passphrase. Its exit
  // code depends on that alone.
  if (action == "status" && !o.Has("check")) {
    std::printf("%s\n", Say(exists ? Msg::Id::ToolStorePresent : Msg::Id::ToolStoreNone).c_str());
    return exists ? Cli::ExitOk : Cli::ExitError;
  }
  auto holder = call.Module().Create<Tolmarine::UserDataHolder>(Tolmarine::kUserDataHolderZMClsid);
  Binary record = exists ? LoadRecord(*holder) : Binary();
  if (action == "status") {
    std::printf("%s\n%s\n", Say(Msg::Id::ToolStorePresent).c_str(),
                Say(record.IsEmpty() ? Msg::Id::ToolYourKeyNone : Msg::Id::ToolYourKeyPresent).c_str());
    return record.IsEmpty() ? Cli::ExitError : Cli::ExitOk;
  }
  // init never replaces an existing key. It reports that the key was already there and succeeds.
  if (!record.IsEmpty()) {
    std::printf("%s\n", Say(Msg::Id::ToolKeyReadyBefore).c_str());
    return Cli::ExitOk;
  }
  auto rsa = call.Module().Create<Encryption::AsymFactory>(u"CID_Encryption::RSA");
  FacePtr<Encryption::Key> publicKey, privateKey;
  rsa->GenerateKeyPair(kUserKeyBits, publicKey, privateKey, 0);
  const Binary joined =
      Tolmarine::JoinUserKeyRecord(publicKey.CheckedCast<Encryption::Exportable>("tool")->Export(kUserKeyExportType),
                 privateKey.CheckedCast<Encryption::Exportable>("tool")->Export(kUserKeyExportType));
  // A false return from StoreUserData is reported as an authentication failure, and nothing is
  // printed as ready.
  if (!holder->StoreUserData(joined)) {
    Fail(ErrorCode::AuthenticationFailed, Say(Msg::Id::ToolKeyNotStored));
  }
  std::printf("%s\n", Say(Msg::Id::ToolKeyReady).c_str());
  return Cli::ExitOk;
}

const Cli::Command kIdentity{
    "identity", 95, "identity init|status|passwd",
    "set up, check or protect your own key",
    "Your own key opens the archives made with `create --mine`. It is kept in your\n"
    "identity store, encrypted under a passphrase that only you know.\n"
    "  init    make the store (the passphrase is asked twice) and your key\n"
    "  status  say whether the store exists; with --check, also open it and say\n"
    "          whether it holds your key (exit code 1 when not)\n"
    "  passwd  change the passphrase\n"
    "The passphrase is asked through the program named by SAFEARCHIVE_ASKPASS, else at\n"
    "the terminal, or read from --passphrase-file / --passphrase-fd.\n",
    {{"check", 0, "", false, "status: open the store and look for your key"},
     {"passphrase-file", 0, "FILE", false, "read the passphrase from the first line of FILE"},
     {"passphrase-fd", 0, "N", false, "read the passphrase from the first line of descriptor N"}},
    &RunIdentity};

Cli::Registration g_identity{&kIdentity};

}  // namespace
}  // namespace Tool
