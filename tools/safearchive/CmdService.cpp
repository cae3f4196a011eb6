// `open`, `status` and `lock`: archives kept open by the per-user service
// safearchived for the user's later commands and applications.
#include <cstdio>
#include <string>

#include "durev/DiskNames.h"
#include "tools/hostlib/Service.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"
#include "tools/safearchive/Service.h"

namespace Tool {
namespace {

using Cli::OptionSpec;

// The short-option letter is 0, so --service has only a long form.
OptionSpec StartOption() {
  return {"service", 0, "", false, "start safearchived when it does not run"};
}

// Turns an archive-side wide name into the disk encoding for printing.
std::string Disk(const BaseString& wide) { return DiskNames::ToDisk(wide.str()); }

[[noreturn]] void NotRunning() {
  throw Error(ErrorCode::NoServer, Msg::Text(Msg::Id::ToolServiceNotRunning));
}

int RunOpen(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, -1);
  // With --service, ServiceCache may start safearchived; without it a null cache means no service
  // is running, and open fails.
  FacePtr<SafeArchive::FileArchiveCache> cache = ServiceCache(call, o.Has("service"));
  if (!cache) NotRunning();
  for (const std::string& path : o.Positional()) {
    // The lookup key is the absolute path, the same form lock builds, so relative and absolute
    // spellings find the same open archive.
    const BaseString absolute = DiskNames::FromDisk(AbsolutePath(path));
    // An archive the service already holds is reported and skipped rather than opened again.
    if (About(path, [&] { return bool(cache->FindArchive(absolute)); })) {
      std::printf("%s\n", Say(Msg::Id::ToolOpenAlready, {Arg(ForStdout(path))}).c_str());
      continue;
    }
    // OpenIntoService does the unlocking; the help text gives the order of credentials: own key,
    // then the options, then a typed password.
    About(path, [&] { return OpenIntoService(call, *cache, path); });
    std::printf("%s\n", Say(Msg::Id::ToolOpened, {Arg(ForStdout(path))}).c_str());
  }
  return Cli::ExitOk;
}

int RunStatus(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(0, 0);
  const bool json = o.Has("json");
  // status never starts the service; with no cache the item list is empty.
  FacePtr<SafeArchive::FileArchiveCache> cache = ServiceCache(call);
  const std::vector<SafeArchive::OpenItem> items =
      cache ? cache->ListOpenItems() : std::vector<SafeArchive::OpenItem>();
  if (json) {
    // JSON is built by hand. Without a service, pid is 0 and archives is [], for example
    // {"service":false,"pid":0,"socket":"...","archives":[]}.
    std::string out = std::string("{\"service\":") + (cache ? "true" : "false") + ",\"pid\":" +
                      std::to_string(cache ? ::Host::ServicePid() : 0) + ",\"socket\":" +
                      JsonString(::Host::ServiceSocketPath()) + ",\"archives\":[";
    bool firstArchive = true, firstCopy = true;
    for (const auto& item : items) {
      // The code relies on this order: an item with an empty innerPath starts an archive, and the
      // items after it are that archive's working copies. For example, [A, A/x, B] gives A with
      // copy x, then B with an empty workingCopies.
      if (item.innerPath.empty()) {
        // Closes the previous archive's workingCopies array and object before a new archive
        // starts.
        if (!firstArchive) out += "]},";
        firstArchive = false;
        firstCopy = true;
        out += "{\"path\":" + JsonString(item.archivePath.str()) + ",\"workingCopies\":[";
        continue;
      }
      if (!firstCopy) out += ",";
      firstCopy = false;
      // Inner paths are shown rooted with forward slashes; for example, docs\a.txt becomes
      // /docs/a.txt.
      std::u16string inner = u"/" + item.innerPath.str();
      for (auto& c : inner)
        if (c == u'\\') c = u'/';
      out += "{\"inner\":" + JsonString(inner) + ",\"path\":" + JsonString(item.diskPath.str()) + "}";
    }
    // Closes the last archive, if there was one, and then the archives array and the outer object.
    if (!firstArchive) out += "]}";
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    return Cli::ExitOk;
  }
  // With no service running, nothing is open; this is not an error and exits 0.
  if (!cache) {
    std::printf("%s\n", Say(Msg::Id::ToolServiceNothingOpen).c_str());
    return Cli::ExitOk;
  }
  std::printf("%s\n", Say(Msg::Id::ToolStatusServes,
                          {::Host::ServicePid(), Arg(ForStdout(::Host::ServiceSocketPath()))})
                          .c_str());
  if (items.empty()) std::printf("%s\n", Say(Msg::Id::ToolStatusNoneOpen).c_str());
  for (const auto& item : items) {
    if (item.innerPath.empty()) {
      std::printf("%s\n",
                  Say(Msg::Id::ToolStatusOpen, {Arg(ForStdout(Disk(item.archivePath)))}).c_str());
    } else {
      // Working copies are indented under the archive line printed before them.
      std::printf("      %s\n", Say(Msg::Id::ToolStatusCopy, {Arg(ForStdout(ShowInner(item.innerPath))),
                                                           Arg(ForStdout(Disk(item.diskPath)))})
                                     .c_str());
    }
  }
  return Cli::ExitOk;
}

int RunLock(Invocation& call) {
  const auto& o = call.options;
  // --all takes no archive arguments; otherwise at least one archive is required.
  const bool all = o.Has("all");
  if (all) {
    o.ExpectPositional(0, 0);
  } else {
    o.ExpectPositional(1, -1);
  }
  const bool force = o.Has("force");
  FacePtr<SafeArchive::FileArchiveCache> cache = ServiceCache(call);
  // With no service there is nothing to lock, so this is a note and exit 0 rather than an error.
  if (!cache) {
    Note(Say(Msg::Id::ToolServiceNothingOpen));
    return Cli::ExitOk;
  }
  std::vector<BaseString> targets;
  if (all) {
    // Without --force, a single LockAll call handles every archive.
    if (!force) {
      cache->LockAll(0, true, false);
      std::printf("%s\n", Say(Msg::Id::ToolLockedAll).c_str());
      return Cli::ExitOk;
    }
    // With --force each archive is locked on its own, passing force; items with an inner path are
    // working copies and are skipped here.
    for (const auto& item : cache->ListOpenItems()) {
      if (item.innerPath.empty()) targets.push_back(item.archivePath);
    }
  } else {
    for (const std::string& path : o.Positional()) {
      targets.push_back(DiskNames::FromDisk(AbsolutePath(path)));
    }
  }
  for (const BaseString& path : targets) {
    const std::string shown = Disk(path);
    // An archive that is not open is noted and skipped, and the remaining targets are still
    // locked.
    if (!About(shown, [&] { return bool(cache->FindArchive(path)); })) {
      Note(Say(Msg::Id::ToolNotOpen, {Arg(shown)}));
      continue;
    }
    About(shown, [&] { cache->LockArchive(path, 0, force); });
    std::printf("%s\n", Say(Msg::Id::ToolLocked, {Arg(ForStdout(shown))}).c_str());
  }
  return Cli::ExitOk;
}

std::vector<OptionSpec> OpenOptions() {
  std::vector<OptionSpec> all;
  for (auto& option : Cli::AuthOptions()) {
    // The auth options' service and no-service are dropped and replaced by StartOption, so for
    // open, --service means start the service.
    if (option.name != "service" && option.name != "no-service") all.push_back(std::move(option));
  }
  all.push_back(StartOption());
  return all;
}

const Cli::Command kOpen{
    "open", 12, "open ARCHIVE... [--service]",
    "unlock archives into safearchived, where they stay open until locked",
    "The per-user service safearchived keeps the archive open: later commands on it\n"
    "(ls, cat, add, extract, edit, ...) use it from there without asking for a\n"
    "password, until `safearchive lock` locks it or the service stops. The archive\n"
    "opens with your own key (see `identity`) when it holds it, else with the\n"
    "credentials given, else with a password typed at the terminal. --service starts\n"
    "safearchived when it does not run (in the background, until the login session\n"
    "ends); otherwise it must run already (systemctl --user start safearchived).\n",
    OpenOptions(),
    &RunOpen};

const Cli::Command kStatus{
    "status", 13, "status [--json]",
    "list the archives safearchived holds open and their working copies",
    "Without a running safearchived nothing is held open, and status says so (exit 0).\n",
    {{"json", 0, "", false, "print one JSON object: service, pid, socket, archives with "
                            "their working copies"}},
    &RunStatus};

const Cli::Command kLock{
    "lock", 14, "lock ARCHIVE... | --all [--force]",
    "lock archives that safearchived holds open; their working copies are wiped",
    "Each working copy is overwritten and deleted, then the archive is closed. A copy\n"
    "still open in a program stops the lock (the archive stays open) unless --force\n"
    "is given. An archive that is not open is said so and skipped.\n",
    {{"all", 'a', "", false, "lock every open archive"},
     {"force", 'f', "", false, "lock even when a program still holds a working copy"}},
    &RunLock};

// Each registration adds its command during static initialization.
Cli::Registration g_open{&kOpen};
Cli::Registration g_status{&kStatus};
Cli::Registration g_lock{&kLock};

}  // namespace
}  // namespace Tool
