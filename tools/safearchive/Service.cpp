/*
 * Finds, starts and talks to the per-user service safearchived, and gives the tool's commands
 * objects that route work to it. Connect checks that the socket file exists before creating the
 * service's cache. Start forks the service program, polls Connect every 50 ms and reads the
 * service's stderr through a pipe to report why it failed. ServiceCache keeps the result in the
 * Invocation, so the lookup runs once unless a later call asks for a start. ServiceArchiveImpl
 * forwards every call to the remote proxy and makes disk paths absolute; RoutingWorkerImpl sends
 * tree operations to the service's worker when RemoteOf finds such a proxy.
 */
#include "tools/safearchive/Service.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "durev/Impl.h"
#include "remote/Remote.h"
#include "tools/hostlib/Service.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"

namespace Tool {

using SafeArchive::EncryptionMethod;
using SafeArchive::FileArchive;
using SafeArchive::FileArchiveCache;
using SafeArchive::ItemList;
using SafeArchive::RecursiveWorker;

// Only joins and does not normalise. With the current folder "/home/u", "a/b" gives "/home/u/a/b"
// and "../x" gives "/home/u/../x". With "/" as the current folder, "x" gives "/x" and avoids a
// doubled slash. "" and "." give the folder itself.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  // A getcwd failure becomes an Internal error that carries the system's reason text.
  if (!::getcwd(here, sizeof here)) {
    throw Error::Internal("tool", ErrorCode::Internal, "getcwd: %s", std::strerror(errno));
  }
  const std::string folder = here;
  if (path.empty() || path == ".") return folder;
  return folder == "/" ? "/" + path : folder + "/" + path;
}

namespace {

// Goes through disk bytes because AbsolutePath works on bytes. The result is converted back to the
// archive's wide form before it is passed to the service.
BaseString AbsoluteWide(const BaseString& path) {
  return DiskNames::FromDisk(AbsolutePath(DiskNames::ToDisk(path.str())));
}

template <class I>
FacePtr<I> CreateInService(const char16_t* clsid) {
  // The object is created by class id through the remote client in the process that serves
  // Host::kServiceName. It is then cast to I, and a failed cast raises an error tagged "tool".
  return Object::CreateObjectByName(Object::Remote::kClient, clsid, I::IID, ::Host::kServiceName)
      .template CheckedCast<I>("tool");
}

// The service's cache when it answers; null when nobody serves (no socket, or
// one left by a service that ended).
FacePtr<FileArchiveCache> Connect() {
  struct stat st;
  // If there is no socket file, no connection is tried at all.
  if (::stat(::Host::ServiceSocketPath().c_str(), &st) != 0) return {};
  try {
    return CreateInService<FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
  } catch (const Error& e) {
    // NoServer is the stale-socket case and reads as "nobody serves". Any other error propagates
    // to the caller.
    if (e.HasCode(ErrorCode::NoServer)) return {};
    throw;
  }
}

// safearchived beside this executable, else from the search path.
std::string ServiceProgram() {
  char self[PATH_MAX];
  // readlink does not terminate the buffer. The string is built from n instead, and one byte is
  // kept spare.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    // Keeps the trailing slash, so "/usr/bin/safearchive" gives "/usr/bin/" and then
    // "/usr/bin/safearchived".
    dir.resize(dir.rfind('/') + 1);
    const std::string beside = dir + "safearchived";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  // A bare name, so execlp searches PATH for it.
  return "safearchived";
}

[[noreturn]] void StartFailed(const std::string& why) {
  throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolServiceNotStarted, {Arg(why)}));
}

// Starts the service in a session of its own, so that the terminal's signals
// do not reach it; it still ends with the user's login session. What it says
// when it cannot start comes back through a pipe.
FacePtr<FileArchiveCache> Start() {
  const std::string program = ServiceProgram();
  // Looked up before the fork: the child only writes it.
  const std::string cannotRun = Say(Msg::Id::ToolCannotRun, {Arg(program)});
  int says[2];
  // Both pipe ends are close-on-exec. The write end dup2'd onto the child's stderr does not carry
  // the flag, so it is the only end that survives exec.
  if (::pipe2(says, O_CLOEXEC) != 0) StartFailed(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) StartFailed(std::strerror(errno));
  // In the child, stdin and stdout go to /dev/null and stderr goes to the pipe. close_range then
  // drops every other descriptor from 3 upward, so the service inherits none of the tool's open
  // files.
  if (child == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(says[1], 2);
    ::close_range(3, ~0U, 0);
    // The answer to this command's user check is not the service's.
    ::unsetenv("SAFEARCHIVE_PASSPHRASE_FD");
    ::execlp(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed. The text was built before the fork, so the child only formats
    // errno and writes. _exit skips the copied parent's destructors and atexit handlers.
    const std::string line = cannotRun + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(127);
  }
  ::close(says[1]);
  ::fcntl(says[0], F_SETFL, O_NONBLOCK);
  std::string said;
  auto drain = [&] {
    char buffer[512];
    for (ssize_t got; (got = ::read(says[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(got));
  };
  // Up to 10 s for it to serve.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (FacePtr<FileArchiveCache> cache = Connect()) {
      ::close(says[0]);
      return cache;
    }
    int status = 0;
    // WNOHANG checks whether the child has ended without serving, without blocking the poll loop.
    if (::waitpid(child, &status, WNOHANG) == child) {
      drain();
      ::close(says[0]);
      // Another one won the race: it serves.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        if (FacePtr<FileArchiveCache> cache = Connect()) return cache;
      }
      while (!said.empty() && said.back() == '\n') said.pop_back();
      // "safearchived: bad config\n" becomes "bad config", so the reason fits inside
      // ToolServiceNotStarted. The literal 14 is the length of that prefix.
      if (said.rfind("safearchived: ", 0) == 0) said.erase(0, 14);
      StartFailed(said.empty() ? Say(Msg::Id::ToolServiceEnded) : said);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(says[0]);
  // The child neither served nor ended within 10 s. It is not waited for or killed here.
  StartFailed(Say(Msg::Id::ToolServiceSilent));
}

// A local interface of the wrapper below, to find the proxy inside.
struct ServiceHeld : BaseFace {
  // This interface is known only inside this process. Cast succeeds only on objects that list
  // ServiceHeld among their interfaces.
  static constexpr const char16_t IID[] = u"IID_Tool::ServiceHeld";
  using Base = BaseFace;
  virtual FacePtr<FileArchive> Remote() = 0;
};

// Returns the proxy inside an archive that implements ServiceHeld, and null for any other archive.
// Every routing decision below rests on this.
FacePtr<FileArchive> RemoteOf(const FacePtr<FileArchive>& archive) {
  if (auto held = archive.Cast<ServiceHeld>()) return held->Remote();
  return {};
}

// Archive paths pass to the service as given. Disk paths (the probe path, the StoreFile source,
// the ExtractFile folder) are made absolute first, because the service resolves them in its own
// current folder.
class ServiceArchiveImpl final : public Object::Impl<ServiceArchiveImpl, FileArchive, ServiceHeld> {
 public:
  explicit ServiceArchiveImpl(FacePtr<FileArchive> remote) : remote_(std::move(remote)) {}
  FacePtr<FileArchive> Remote() override { return remote_; }

  EncryptionMethod ProbeArchive(const BaseString& path, bool& hasPassword, SafeArchive::ArchiveId& id,
                                std::vector<Binary>& keyIds) override {
    return remote_->ProbeArchive(AbsoluteWide(path), hasPassword, id, keyIds);
  }
  // The service already holds the archive open, so reopening it through the proxy is refused with
  // Refused.
  void Open(const BaseString&, const std::vector<SafeArchive::UserKey>&, const BaseString&, bool,
            const EncryptionMethod&) override {
    Held();
  }
  // The service keeps the archive open until it is locked.
  void Close() override {}
  // Refused for the same reason: the archive's lifetime belongs to the service.
  void DeleteOnClose() override { Held(); }
  bool HasPassword() override { return remote_->HasPassword(); }
  void SetPassword(const BaseString& password) override { remote_->SetPassword(password); }
  std::vector<Binary> GetUserKeys() override { return remote_->GetUserKeys(); }
  void SetUserKeys(const std::vector<SafeArchive::UserKey>& newKeys,
                   const std::vector<Binary>& keep) override {
    remote_->SetUserKeys(newKeys, keep);
  }
  std::vector<SafeArchive::EntryInfo> ListDirectory(const BaseString& path) override {
    return remote_->ListDirectory(path);
  }
  SafeArchive::EntryInfo GetFileInfo(const BaseString& path) override {
    return remote_->GetFileInfo(path);
  }
  bool Exists(const BaseString& path) override { return remote_->Exists(path); }
  bool IsDirectory(const BaseString& path) override { return remote_->IsDirectory(path); }
  void CreateDirectory(const BaseString& path, bool createParents) override {
    remote_->CreateDirectory(path, createParents);
  }
  void RemoveDirectory(const BaseString& path) override { remote_->RemoveDirectory(path); }
  void StoreFile(const BaseString& diskPath, const BaseString& archiveFolder, bool overwrite) override {
    remote_->StoreFile(AbsoluteWide(diskPath), archiveFolder, overwrite);
  }
  void ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                   bool overwrite) override {
    remote_->ExtractFile(archivePath, AbsoluteWide(diskFolder), overwrite);
  }
  void DeleteFile(const BaseString& path) override { remote_->DeleteFile(path); }
  void SetAttributes(const BaseString& path, uint32_t attributes) override {
    remote_->SetAttributes(path, attributes);
  }
  void Move(const BaseString& source, const BaseString& target, uint32_t mode) override {
    remote_->Move(source, target, mode);
  }
  FacePtr<SafeArchive::FileArchiveStream> OpenStream(const BaseString& path) override {
    return remote_->OpenStream(path);
  }
  void WriteFromStream(const BaseString& path, const FacePtr<SafeArchive::FileArchiveStream>& source,
                       uint64_t expectedLength, bool overwrite) override {
    remote_->WriteFromStream(path, source, expectedLength, overwrite);
  }
  void SetSignal(const FacePtr<SafeArchive::Signal>& signal) override { remote_->SetSignal(signal); }
  SafeArchive::ArchiveId GetArchiveId() override { return remote_->GetArchiveId(); }
  uint32_t GetReadOnlyReason() override { return remote_->GetReadOnlyReason(); }
  void BeginGroup() override { remote_->BeginGroup(); }
  void EndGroup() override { remote_->EndGroup(); }
  void SetTime(const BaseString& path, uint32_t selector, uint64_t time) override {
    remote_->SetTime(path, selector, time);
  }

 private:
  [[noreturn]] static void Held() {
    throw Error(ErrorCode::Refused, Msg::Text(Msg::Id::ToolHeldByService));
  }
  FacePtr<FileArchive> remote_;
};

// Runs an operation where its archives are: in the service when every archive
// it names is held there, else here.
class RoutingWorkerImpl final
    : public Object::Impl<RoutingWorkerImpl, RecursiveWorker, SafeArchive::RecursiveWorkerSettings> {
 public:
  explicit RoutingWorkerImpl(FacePtr<RecursiveWorker> local) : local_(std::move(local)) {}

  uint32_t CalculateArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveFolder,
                            ItemList& items, bool withDialog, const BaseString& prefix) override {
    // Runs in the service only for a service archive, whose inner proxy is passed and not the
    // wrapper.
    if (auto remote = RemoteOf(archive))
      return Service()->CalculateArchive(remote, archiveFolder, items, withDialog, prefix);
    return local_->CalculateArchive(archive, archiveFolder, items, withDialog, prefix);
  }
  // Disk-only operations always run locally.
  uint32_t CalculateFS(const BaseString& diskFolder, ItemList& items, bool withDialog,
                       const BaseString& prefix) override {
    return local_->CalculateFS(diskFolder, items, withDialog, prefix);
  }
  uint32_t Encrypt(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                   const BaseString& diskBase, const ItemList& items, bool withDialog) override {
    if (auto remote = RemoteOf(archive))
      return Service()->Encrypt(remote, targetFolder, AbsoluteWide(diskBase), items, withDialog);
    return local_->Encrypt(archive, targetFolder, diskBase, items, withDialog);
  }
  uint32_t Decrypt(const BaseString& diskTarget, const FacePtr<FileArchive>& archive,
                   const BaseString& archiveBase, const ItemList& items, bool withDialog) override {
    if (auto remote = RemoteOf(archive))
      return Service()->Decrypt(AbsoluteWide(diskTarget), remote, archiveBase, items, withDialog);
    return local_->Decrypt(diskTarget, archive, archiveBase, items, withDialog);
  }
  uint32_t DeleteArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveBase,
                         const ItemList& items, bool withDialog) override {
    if (auto remote = RemoteOf(archive))
      return Service()->DeleteArchive(remote, archiveBase, items, withDialog);
    return local_->DeleteArchive(archive, archiveBase, items, withDialog);
  }
  uint32_t DeleteFs(const BaseString& diskBase, const ItemList& items, bool wipe,
                    bool withDialog) override {
    return local_->DeleteFs(diskBase, items, wipe, withDialog);
  }
  uint32_t Copy(const FacePtr<FileArchive>& source, const BaseString& sourceBase,
                const FacePtr<FileArchive>& target, const BaseString& targetFolder,
                const ItemList& items, bool withDialog) override {
    auto remoteSource = RemoteOf(source);
    auto remoteTarget = RemoteOf(target);
    // The service takes a copy only when both archives are its own. A mixed pair runs locally,
    // going through the wrappers for the side the service holds.
    if (remoteSource && remoteTarget) {
      return Service()->Copy(remoteSource, sourceBase, remoteTarget, targetFolder, items,
                             withDialog);
    }
    return local_->Copy(source, sourceBase, target, targetFolder, items, withDialog);
  }
  uint32_t Move(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                const BaseString& base, const ItemList& items, bool withDialog) override {
    if (auto remote = RemoteOf(archive))
      return Service()->Move(remote, targetFolder, base, items, withDialog);
    return local_->Move(archive, targetFolder, base, items, withDialog);
  }

  void SetOperationDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) override {
    // The local worker gets the dialogs directly. The OperationDialogsChoice object records them
    // for the service's worker to fetch.
    local_.CheckedCast<SafeArchive::RecursiveWorkerSettings>("tool")->SetOperationDialogs(dialogs);
    // The service's worker asks this process for its dialogs and gets these.
    if (auto choice = Object::Create<Gui::OperationDialogsChoice>(Gui::kOperationDialogsChoiceClsid)) {
      choice->Set(dialogs);
    }
  }
  void SetTreeOptions(uint32_t options) override {
    // Kept so that a service worker created later gets the same options. An existing one is
    // updated now.
    options_ = options;
    local_.CheckedCast<SafeArchive::RecursiveWorkerSettings>("tool")->SetTreeOptions(options);
    if (remote_) remote_.CheckedCast<SafeArchive::RecursiveWorkerSettings>("tool")->SetTreeOptions(options);
  }

 private:
  // The service's worker, made on first use. Its dialogs are this process's:
  // the service asks for them back over the connection while this thread waits.
  RecursiveWorker* Service() {
    // The service's worker is created lazily, and stored options are replayed to it. Options equal
    // to 0 are not sent.
    if (!remote_) {
      remote_ = CreateInService<RecursiveWorker>(SafeArchive::kRecursiveWorkerClsid);
      if (options_) {
        remote_.CheckedCast<SafeArchive::RecursiveWorkerSettings>("tool")->SetTreeOptions(options_);
      }
    }
    return remote_.get();
  }

  FacePtr<RecursiveWorker> local_;
  FacePtr<RecursiveWorker> remote_;
  uint32_t options_ = 0;
};

}  // namespace

FacePtr<FileArchiveCache> ServiceCache(Invocation& call, bool start) {
  // --no-service returns null without checking the socket or caching anything.
  if (call.options.Has("no-service")) return {};
  start = start || call.options.Has("service");
  // Looked up once per Invocation. A later call with start looks again only if none was found. For
  // example, a first call without start finds nothing; a second call with start calls Connect
  // again and then Start.
  if (!call.serviceLooked || (start && !call.service)) {
    call.Module();  // the remote runtime lives in the module
    call.serviceLooked = true;
    call.service = Connect();
    // If Start throws, serviceLooked stays true and service stays null.
    if (!call.service && start) call.service = Start();
  }
  return call.service;
}

FacePtr<FileArchive> WrapServiceArchive(Invocation&, FacePtr<FileArchive> remote) {
  if (!remote) return {};
  return MakeObject<ServiceArchiveImpl>(std::move(remote));
}

FacePtr<FileArchive> ServiceArchive(Invocation& call, const std::string& path) {
  FacePtr<FileArchiveCache> cache = ServiceCache(call);
  if (!cache) return {};
  // The path is made absolute because the service keys its open archives by absolute path. When
  // the service does not hold the archive, FindArchive's null result comes back as null.
  return WrapServiceArchive(call, cache->FindArchive(DiskNames::FromDisk(AbsolutePath(path))));
}

FacePtr<RecursiveWorker> RoutingWorker(FacePtr<RecursiveWorker> local, uint32_t treeOptions) {
  auto worker = MakeObject<RoutingWorkerImpl>(std::move(local));
  // This goes through SetTreeOptions so that options_ is stored for the service worker made on
  // first use.
  worker->SetTreeOptions(treeOptions);
  return worker;
}

}  // namespace Tool
