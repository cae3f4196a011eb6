// Subcommands over whole trees that have no single-file form: cp between two
// archives and shred on disk.
#include <sys/stat.h>

#include <cstdio>

#include "durev/DiskNames.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Secrets.h"
#include "tools/safearchive/Session.h"
#include "tools/safearchive/Dialogs.h"
#include "tools/safearchive/TreeRuns.h"

namespace Tool {
namespace {

using Cli::OptionSpec;
using SafeArchive::EntryInfo;
using SafeArchive::ItemList;

// --- cp -------------------------------------------------------------------------

std::vector<OptionSpec> CpOptions() {
  std::vector<OptionSpec> all = Cli::AuthOptions();
  all.push_back({"to", 0, "INNER", false, "the folder of the target archive to copy into"});
  all.push_back({"to-password-file", 0, "FILE", false,
                 "the target archive's password, from the first line of FILE"});
  all.push_back({"to-password-fd", 0, "N", false,
                 "the target archive's password, from the first line of descriptor N"});
  all.push_back({"to-identity", 0, "FILE", false, "open the target archive with this key"});
  all.push_back(Cli::OverwriteOption());
  all.push_back(OnErrorOption());
  all.push_back(UiOption());
  return all;
}

// The target archive opens with the --to-* credentials when any is given,
// else with the same ones as the source. path is taken by value: it usually
// lives in the options that are swapped out here.
FacePtr<SafeArchive::FileArchive> OpenTarget(Invocation& call, const std::string path) {
  std::vector<std::string> args;
  // Each --to-X option is rewritten as --X for a fresh parse; for example, --to-identity k.pem
  // becomes --identity k.pem.
  for (const char* name : {"password-file", "password-fd", "identity"}) {
    const std::string to = std::string("to-") + name;
    if (call.options.Has(to)) {
      args.push_back(std::string("--") + name);
      args.push_back(call.options.Get(to));
    }
  }
  // Without any --to-* option the target opens with the source's own credentials.
  if (args.empty()) return OpenArchive(call, path);
  // --wait is not a --to-* option, but it is carried into the target's options so that waiting
  // still applies.
  if (call.options.Has("wait")) args.push_back("--wait=" + call.options.Get("wait"));
  // Only AuthOptions are parsed, so credentials of the source never leak into the target's open.
  Cli::Options target(Cli::AuthOptions());
  target.Parse(args);
  // OpenArchive reads credentials from call.options, so they are swapped for the open and restored
  // afterwards, on success and on any exception, before the rest of cp runs.
  Cli::Options source = call.options;
  call.options = std::move(target);
  try {
    auto archive = OpenArchive(call, path);
    call.options = std::move(source);
    return archive;
  } catch (...) {
    call.options = std::move(source);
    throw;
  }
}

int RunCp(Invocation& call) {
  const auto& o = call.options;
  // At least a source, one inner path and a target are required.
  o.ExpectPositional(3, -1);
  const std::vector<std::string>& args = o.Positional();
  std::vector<BaseString> inner;
  // The first positional is the source archive, the last is the target, and everything in between
  // is an inner path.
  for (size_t i = 1; i + 1 < args.size(); ++i) inner.push_back(InnerPath(args[i]));
  const BaseString folder = InnerPath(o.Get("to"));
  TreeRun run(call);
  // The source opens before the target; they are closed in the reverse order below.
  auto source = OpenArchive(call, args.front());
  auto target = OpenTarget(call, args.back());
  for (const BaseString& path : inner) {
    ItemList items;
    // An empty inner path means the whole archive, listed with no name prefix.
    if (path.empty()) {
      run.Guarded([&] { return run.Worker().CalculateArchive(source, path, items, true, u""); });
    } else {
      // The item itself comes first. A folder's contents follow with its name as prefix; for
      // example, folder docs yields docs\a.txt, so Copy rebuilds it below folder.
      EntryInfo self = source->GetFileInfo(path);
      self.name = InnerName(path);
      items.push_back(self);
      if (self.isDirectory) {
        run.Guarded([&] {
          return run.Worker().CalculateArchive(source, path, items, true, self.name + u"\\");
        });
      }
    }
    // Copy works relative to the path's parent, so each item keeps its name under --to. run.Exit
    // later gives the help text's exit code 5 when items were skipped or failed.
    run.Count(run.Guarded(
        [&] { return run.Worker().Copy(source, InnerParent(path), target, folder, items, true); }));
  }
  // The target is closed first.
  target->Close();
  source->Close();
  return run.Exit();
}

const Cli::Command kCp{
    "cp",
    92,
    "cp SOURCE_ARCHIVE INNER... TARGET_ARCHIVE [--to INNER]",
    "copy files and folders from one archive into another",
    "Each INNER of SOURCE_ARCHIVE (a file, a folder with everything below it, or '/'\n"
    "for the whole archive) is copied into the folder --to of TARGET_ARCHIVE (its root by\n"
    "default), keeping its name. The target archive opens with the same credentials as\n"
    "the source unless one of the --to-password-file, --to-password-fd or --to-identity\n"
    "options is given. Exit code 5 means that some items were skipped or failed and were\n"
    "ignored.\n",
    CpOptions(),
    &RunCp};

// --- shred ------------------------------------------------------------------------

int RunShred(Invocation& call) {
  const auto& o = call.options;
  o.ExpectPositional(1, -1);
  // base is the disk folder that items' names are relative to.
  struct Target {
    std::string base;
    ItemList items;
  };
  std::vector<Target> targets;
  size_t files = 0, folders = 0;
  TreeRun run(call);
  for (const std::string& typed : o.Positional()) {
    std::string path = typed;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t cut = path.rfind('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The root, "." and ".." (for example "x/..") are refused outright.
    if (path == "/" || name == "." || name == "..") {
      throw Cli::UsageError(Say(Msg::Id::ToolShredWhat, {Arg(typed)}));
    }
    // The base is "." for a bare name, "/" for a top-level path, and the prefix otherwise; for
    // example, "/etc" gives base "/" and name "etc", and "a/b" gives base "a".
    Target t{cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut)), {}};
    EntryInfo self;
    self.name = DiskNames::FromDisk(name);
    self.isDirectory = IsDiskFolder(path);
    struct stat st;
    // lstat does not follow a link, so only a regular file gets a size; a link counts as a file of
    // size 0.
    if (!self.isDirectory && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      self.size = static_cast<uint64_t>(st.st_size);
    }
    t.items.push_back(self);
    if (self.isDirectory) {
      run.Guarded([&] {
        return run.Worker().CalculateFS(DiskNames::FromDisk(path), t.items, true,
                                        self.name + u"\\");
      });
    }
    // These totals feed the confirmation question.
    for (const EntryInfo& item : t.items) (item.isDirectory ? folders : files) += 1;
    targets.push_back(std::move(t));
  }
  // Every target is enumerated before the question, so the counts cover everything that will be
  // deleted.
  if (!o.Has("yes")) {
    // Without a terminal there is no one to ask, so --yes is required.
    if (!StdinIsTerminal()) {
      throw Cli::UsageError(Say(Msg::Id::ToolShredNeedsYes));
    }
    const std::string answer =
        AskLine(Say(Msg::Id::ToolShredQuestion,
                    {Arg(files == 1 ? Say(Msg::Id::ToolOneFile) : Say(Msg::Id::ToolFiles, {files})),
                     Arg(folders == 1 ? Say(Msg::Id::ToolOneFolder)
                                      : Say(Msg::Id::ToolFolders, {folders}))}));
    // Only y, Y or yes proceed; any other answer deletes nothing and exits as cancelled.
    if (answer != "y" && answer != "Y" && answer != "yes") {
      Note(Say(Msg::Id::ToolNothingDeleted));
      return Cli::ExitCancelled;
    }
  }
  for (const Target& t : targets) {
    // Each target is deleted from its own base folder, in the order the paths were given.
    run.Count(run.Guarded(
        [&] { return run.Worker().DeleteFs(DiskNames::FromDisk(t.base), t.items, true, true); }));
  }
  return run.Exit();
}

const Cli::Command kShred{
    "shred",
    200,
    "shred PATH... [--yes]",
    "overwrite files on disk with random data, then delete them",
    "Each PATH is a file or a folder; a folder goes with everything below it, files\n"
    "before their folders. Every file is overwritten with random data and flushed to the\n"
    "disk before it is deleted. Symbolic links are deleted themselves; what they point\n"
    "to is left alone. The first error stops the command. On a terminal the command asks\n"
    "before it starts; elsewhere it needs --yes.\n"
    "On file systems that do not overwrite in place (copy-on-write, logging, flash\n"
    "translation) the old content may survive elsewhere on the device.\n",
    {{"yes", 'y', "", false, "do not ask before wiping"}},
    &RunShred};

Cli::Registration g_cp{&kCp}, g_shred{&kShred};

}  // namespace
}  // namespace Tool
