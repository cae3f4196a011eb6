// safearchived: the per-user archive service. It loads libsafearchive.so
// through its exported lists, keeps the process's archive cache alive and
// serves it (and every other class of the module, the recursive worker among
// them) to the user's other processes under the server name "safearchived".
// Archives unlocked through it stay open until they are locked, the service
// is stopped (SIGTERM, SIGINT, SIGHUP) or the user's session ends; then every
// archive is locked and its working copies are wiped.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Object.h"
#include "messages/Msg.h"
#include "durev/ObjectManager.h"
#include "durev/Properties.h"
#include "remote/Remote.h"
#include "safearchive/FileArchiveCache.h"
#include "system/Log.h"
#include "system/Session.h"
#include "system/SystemNotification.h"
#include "tools/hostlib/HostLoader.h"
#include "tools/hostlib/Service.h"
#include "tools/safearchived/SleepInhibitor.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRunning = 3;

const char kHelp[] =
    "Usage: safearchived [--verbose]\n"
    "\n"
    "The per-user archive service. It keeps archives that were unlocked through\n"
    "it open for the user's later commands ('safearchive open', 'status', 'lock',\n"
    "and every command given an open archive) and applications, until they are\n"
    "locked. It runs in the foreground; as a systemd user service:\n"
    "\n"
    "  systemctl --user enable --now safearchived.service\n"
    "\n"
    "It serves under the server name \"safearchived\", at\n"
    "$XDG_RUNTIME_DIR/rudiv/rudiv-rpnp7-safearchived, to processes of the same\n"
    "user only. On SIGTERM, SIGINT or SIGHUP, and when the login session it was\n"
    "started from ends, it locks every archive (working copies are overwritten and\n"
    "removed) and exits. It locks every archive as well, and goes on serving, when\n"
    "its login session is locked or the machine is about to sleep (which it holds\n"
    "off through logind until the archives are locked), unless the\n"
    "setting LockOnSessionLockOrSleep=dword:0 in section [Tolmarine\\1.0\\Service]\n"
    "of $XDG_CONFIG_HOME/tolmarine/properties.ini turns that off. Messages go to\n"
    "the system log (the journal) under the name safearchived, and to standard\n"
    "error when that is a terminal.\n"
    "\n"
    "Options:\n"
    "  --verbose   also write the messages to standard error\n"
    "  --version   print the version and exit\n"
    "  -h, --help  print this help and exit\n"
    "\n"
    "Exit status: 0 stopped, 1 could not start, 2 usage error, 3 another instance\n"
    "already serves this user.\n";

bool g_toStderr = false;  // the log writes there itself

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}


// Why the service does not start is said on standard error as well.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[2048];
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s", line);
  if (!g_toStderr) std::fprintf(stderr, "safearchived: %s\n", line);
}

std::string Text(const Error& e) {
  std::string text;
  for (const auto& layer : e.GetLayers()) {
    if (!text.empty()) text += ": ";
    char code[16];
    std::snprintf(code, sizeof code, "%08X", layer.code);
    text += layer.text.empty() ? DiskNames::Printable(layer.textCode, false)
                               : DiskNames::PrintableWide(layer.text.str(), false);
    text += std::string(" [") + code + "]";
  }
  return text;
}

// A text of the service's own in the user's language, args filled in.
std::string Say(Msg::Id id, std::initializer_list<Msg::Arg> args = {}) {
  return DiskNames::ToDisk(Msg::Text(id, args).str());
}
Msg::Arg Wide(const std::string& bytes) { return Msg::Arg(DiskNames::FromDisk(bytes)); }

std::string Show(const BaseString& path) { return DiskNames::PrintableWide(path.str(), false); }

// Tells systemd (Type=notify) how the service stands; nothing outside it.
void Notify(const char* state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (!socketName || !*socketName) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketName, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           socklen_t(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

// The login session the service was started from, when systemd does not run
// it (a user service ends with the user's manager): its record under
// /run/systemd/sessions disappears when the session ends.
std::string SessionRecord() {
  if (std::getenv("INVOCATION_ID")) return {};
  FILE* f = std::fopen("/proc/self/sessionid", "re");
  if (!f) return {};
  unsigned long id = 0;
  const bool read = std::fscanf(f, "%lu", &id) == 1;
  std::fclose(f);
  if (!read || id == 4294967295UL) return {};
  const std::string record = "/run/systemd/sessions/" + std::to_string(id);
  struct stat st;
  return ::stat(record.c_str(), &st) == 0 ? record : std::string();
}

// The process id for `safearchive status` and scripts, written whole.
void WritePidFile() {
  const std::string path = ::Host::ServicePidPath();
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(::getpid()) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

// Logs what the cache reports: archives opened and locked.
class CacheLog final : public Object::Impl<CacheLog, Event::Observer> {
 public:
  void OnEvent(const BaseString& topic, const PropertyMap& properties) override {
    if (topic != BaseString(u"cache/content-changed")) return;
    const auto path = properties.find(u"path");
    const auto action = properties.find(u"action");
    if (path == properties.end() || action == properties.end()) return;
    Log(LOG_INFO, "%s %s", action->second.GetString() == BaseString(u"open") ? "opened" : "locked",
        Show(path->second.GetString()).c_str());
  }
};

// Locks every archive of the cache, working copies wiped even where an
// application still holds one.
std::mutex g_locking;  // one round of locking at a time

void LockEverything(SafeArchive::FileArchiveCache& cache) {
  std::lock_guard lock(g_locking);
  std::vector<BaseString> archives;
  try {
    for (const auto& item : cache.ListOpenItems()) {
      if (item.innerPath.empty()) archives.push_back(item.archivePath);
    }
  } catch (const Error& e) {
    Log(LOG_ERR, "cannot list the open archives: %s", Text(e).c_str());
  }
  for (const auto& path : archives) {
    try {
      cache.LockArchive(path, 0, true);
    } catch (const Error& e) {
      Log(LOG_ERR, "%s: %s", Show(path).c_str(), Text(e).c_str());
    }
  }
  try {
    cache.LockAll(0, true, false);
  } catch (const Error& e) {
    Log(LOG_ERR, "locking: %s", Text(e).c_str());
  }
}

// The setting that makes a session lock or sleep lock every archive (on
// unless the user turned it off).
constexpr char16_t kServiceSection[] = u"Tolmarine\\1.0\\Service";
constexpr char16_t kLockOnSessionLockOrSleep[] = u"LockOnSessionLockOrSleep";

bool LockOnSessionLockOrSleep() {
  try {
    PersistentProperties user;
    user.Open(kServiceSection, false);
    return user.GetNumber(kLockOnSessionLockOrSleep, 1) != 0;
  } catch (const Error& e) {
    Log(LOG_WARNING, "the setting %s cannot be read (%s): it stays on", "LockOnSessionLockOrSleep",
        Text(e).c_str());
    return true;
  }
}

constexpr char16_t kSleepTopic[] = u"sysnotify/power/suspend/end/success";
// logind's PrepareForSleep(false) comes as resume/automatic, then
// resume/normal: the first is enough to take a new lock.
constexpr char16_t kWakeTopic[] = u"sysnotify/power/resume/automatic";

// Locks every archive when the login session is locked or the machine is
// about to sleep, and says so in the system log. Called on the notification
// source's thread. While the machine is awake it holds logind's delay lock on
// sleep, released once the archives are locked: the machine does not suspend
// with an archive open or a working copy on disk.
class LockOnSessionLock final : public Object::Impl<LockOnSessionLock, Event::Observer> {
 public:
  explicit LockOnSessionLock(FacePtr<SafeArchive::FileArchiveCache> cache)
      : cache_(std::move(cache)) {
    if (auto factory = Object::Create<System::LogFactory>(System::kSystemLogFactoryClsid)) {
      log_ = factory->CreateLog(u"safearchived");
    }
  }
  ~LockOnSessionLock() override { sleepLock_.Release(); }

  // Takes the delay lock unless it is held. Without one the archives are
  // still locked, while the machine already goes to sleep: said once.
  void HoldUpSleep() {
    std::string why;
    if (sleepLock_.Take(why) || toldNoSleepLock_.exchange(true)) return;
    Log(LOG_INFO, "no delay lock on sleep (%s): archives are locked while the machine suspends",
        why.c_str());
  }

  void OnEvent(const BaseString& topic, const PropertyMap&) override {
    if (topic.str().starts_with(kWakeTopic)) {
      HoldUpSleep();  // for the next sleep
      return;
    }
    const bool sleeping = topic == BaseString(kSleepTopic);
    LockEverything(*cache_);
    // Only now may logind go on suspending.
    if (sleeping) sleepLock_.Release();
    const char* why = sleeping ? "the machine is going to sleep" : "the session was locked";
    const std::string line = std::string(why) + ": locked every archive";
    if (log_) {
      log_->Write(BaseString::FromUtf8(line), System::Information);
    } else {
      Log(LOG_INFO, "%s", line.c_str());
    }
  }

 private:
  FacePtr<SafeArchive::FileArchiveCache> cache_;
  FacePtr<System::Log> log_;
  Daemon::SleepInhibitor sleepLock_;
  std::atomic<bool> toldNoSleepLock_{false};
};

int Serve() {
  // Signals are taken by this thread alone: every thread made from here on
  // inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, s);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    static ::Host::LoadedModule* module = new ::Host::LoadedModule(::Host::DefaultModulePath());
    (void)module;
  } catch (const Error& e) {
    Fail("%s", Say(Msg::Id::ServiceCannotStart, {Wide(Text(e))}).c_str());
    return kExitFailed;
  }

  FacePtr<SafeArchive::FileArchiveCache> cache =
      Object::Create<SafeArchive::FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
  if (!cache) {
    Fail("%s", Say(Msg::Id::ServiceNoCache).c_str());
    return kExitFailed;
  }
  FacePtr<Event::Observer> cacheLog = MakeObject<CacheLog>();
  uint32_t subscription = 0;
  FacePtr<Event::Source> events;
  if (auto manager = Object::Create<Object::Manager>(u"CID_Object::Manager")) {
    events = manager
                 ->CreateNamedObject(Value(u"SafeArchive::CacheEvents"), u"CID_Event::Source",
                                     Event::Source::IID)
                 .Cast<Event::Source>();
    if (events) subscription = events->Subscribe(cacheLog, u"cache/", false);
  }

  // Subscribed before serving, so that a lock that comes after the first
  // request is never missed.
  FacePtr<System::Session> ownSession;
  FacePtr<Win32::SystemNotificationSource> notifications;
  if (LockOnSessionLockOrSleep()) {
    FacePtr<LockOnSessionLock> locker = MakeObject<LockOnSessionLock>(cache);
    try {
      if (auto creator = Object::Create<System::Session::Creator>(System::kSessionCreatorClsid)) {
        ownSession = creator->Create(Value());
        ownSession->Subscribe(locker, u"session/user/lock");
      }
      notifications = Object::Create<Win32::SystemNotificationSource>(
          Win32::kSystemNotificationSourceClsid);
      if (notifications) {
        notifications->SubscribePower(
            locker, BaseString(kSleepTopic) + BaseString(u":") + BaseString(kWakeTopic));
      }
    } catch (const Error& e) {
      Log(LOG_WARNING, "cannot follow the session: %s", Text(e).c_str());
    }
    // After subscribing: a sleep that came first found no lock to release,
    // and the wake-up after it finds this one held.
    locker->HoldUpSleep();
  }

  FacePtr<Object::Remote::Server> server;
  try {
    server = Object::CreateObjectByName(Object::Remote::kServer, nullptr,
                                        Object::Remote::Server::IID, ::Host::kServiceName)
                 .CheckedCast<Object::Remote::Server>("safearchived");
  } catch (const Error& e) {
    for (const auto& layer : e.GetLayers()) {
      if (layer.textCode.find("srvdup") != std::string::npos) {
        Fail("%s", Say(Msg::Id::ServiceAlreadyRunning, {Wide(::Host::ServiceSocketPath())}).c_str());
        return kExitRunning;
      }
    }
    Fail("%s", Say(Msg::Id::ServiceCannotServe, {Wide(::Host::ServiceSocketPath()), Wide(Text(e))})
                   .c_str());
    return kExitFailed;
  }
  WritePidFile();
  Log(LOG_INFO, "serving at %s", ::Host::ServiceSocketPath().c_str());
  Notify("READY=1\nSTATUS=serving");

  const std::string session = SessionRecord();
  int stoppedBy = 0;
  for (;;) {
    const timespec poll{2, 0};
    const int s = sigtimedwait(&stopSignals, nullptr, &poll);
    if (s > 0) {
      stoppedBy = s;
      break;
    }
    struct stat st;
    if (!session.empty() && ::stat(session.c_str(), &st) != 0 && errno == ENOENT) break;
  }
  Notify("STOPPING=1");
  if (stoppedBy) {
    Log(LOG_INFO, "stopping (%s): locking every archive", strsignal(stoppedBy));
  } else {
    Log(LOG_INFO, "the login session ended: locking every archive");
  }
  // No new requests while the archives are locked.
  server->Stop();
  ::unlink(::Host::ServicePidPath().c_str());
  LockEverything(*cache);
  if (events && subscription) events->Unsubscribe(subscription);
  notifications = {};
  ownSession = {};
  Log(LOG_INFO, "stopped");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // System error texts in the user's language (see the tool's main); before
  // any thread starts, as setlocale is not safe beside running threads.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (a == "--version" || a == "-V") {
      std::printf("safearchived %s\n", SA_VERSION);
      return kExitOk;
    }
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    std::fprintf(stderr, "safearchived: %s\n%s\n",
                 Say(Msg::Id::ServiceUnknownArgument, {Wide(DiskNames::Printable(a, false))}).c_str(),
                 Say(Msg::Id::ServiceRunHelp, {u"safearchived"}).c_str());
    return kExitUsage;
  }
  // Decrypted bytes and keys live in this process for hours: no core file.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  g_toStderr = verbose || ::isatty(2);
  openlog("safearchived", LOG_PID | (g_toStderr ? LOG_PERROR : 0), LOG_USER);
  const int status = Serve();
  closelog();
  // The module's threads may still hold objects; end without unloading it.
  std::fflush(stdout);
  _exit(status);
}
