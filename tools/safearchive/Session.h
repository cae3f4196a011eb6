// What every subcommand stands on: the loaded module, the parsed call, inner
// paths, the overwrite policy and the opening of an archive with the caller's
// credentials.
#pragma once
#include <memory>
#include <string>

#include "durev/Error.h"
#include "durev/Object.h"
#include "safearchive/FileArchive.h"
#include "safearchive/FileArchiveCache.h"
#include "tools/hostlib/HostLoader.h"
#include "tools/safearchive/Cli.h"

namespace Tool {

// The module, loaded on first use and kept until the process ends. The tool
// exits right after its command, so unloading would buy nothing, and it would
// strand the cryptography library's process-wide objects that live in the
// module's static storage.
class Host {
 public:
  Host();
  // A new object of the module cast to I; an Error when the module lacks it.
  template <class I>
  FacePtr<I> Create(const char16_t* clsid) {
    FacePtr<I> object = Object::Create<I>(clsid);
    if (!object) MissingClass(clsid);
    return object;
  }

 private:
  [[noreturn]] static void MissingClass(const char16_t* clsid);
};

struct Invocation {
  Invocation(const Cli::Command& c, Cli::Options o) : command(c), options(std::move(o)) {}
  ~Invocation();
  // The module, loaded by the first call.
  Tool::Host& Module();

  const Cli::Command& command;
  Cli::Options options;
  // The per-user service's cache once looked for (tools/safearchive/Service.h).
  FacePtr<SafeArchive::FileArchiveCache> service;
  bool serviceLooked = false;

 private:
  std::unique_ptr<Tool::Host> host_;
};

// An inner path as typed ('/' or '\' between parts, '/' or "" for the root)
// in the archive's form. "." and ".." parts are refused (UsageError).
BaseString InnerPath(const std::string& typed);
// The inner path as shown to the user, with '/' between parts.
std::string ShowInner(const BaseString& inner);
// The last part of an inner path, and everything before it.
BaseString InnerName(const BaseString& inner);
BaseString InnerParent(const BaseString& inner);
BaseString JoinInner(const BaseString& folder, const BaseString& name);

// What to do where a target exists: --overwrite=ask|all|skip. Without the
// option, questions are asked on a terminal; elsewhere the operation runs
// without overwriting and so fails with the archive's own message.
class OverwritePolicy {
 public:
  enum Decision { Overwrite, Skip, Fail };
  explicit OverwritePolicy(const Cli::Options& options);
  // target is how the existing target is shown. "quit" raises Error 0xE7210002.
  Decision Decide(const std::string& target);

 private:
  enum Mode { Ask, All, SkipAll, Never } mode_;
};

// Opens the archive at path with the call's credentials: --identity,
// --password-file, --password-fd, else a password typed at the terminal. An
// unencrypted archive opens without any. No usable credential fails with
// Error 0xE7580065 (the authentication exit code). An archive the per-user
// service holds open is used from there without any; with --service one that
// it does not hold is opened into it and stays open.
FacePtr<SafeArchive::FileArchive> OpenArchive(Invocation& call, const std::string& path);

// Opens the archive at path into the service's cache with the call's
// credentials (the user's own key first when the archive holds it, the user
// check then being asked here) and returns the service's archive proxy.
FacePtr<SafeArchive::FileArchive> OpenIntoService(Invocation& call,
                                                  SafeArchive::FileArchiveCache& cache,
                                                  const std::string& path);

// --passphrase-file / --passphrase-fd: where the identity store's user check
// reads its answer (handed on as SAFEARCHIVE_PASSPHRASE_FD).
void ApplyPassphraseOptions(const Cli::Options& options);

// The module's archive object, still closed.
FacePtr<SafeArchive::FileArchive> NewArchiveObject(Invocation& call);

}  // namespace Tool
