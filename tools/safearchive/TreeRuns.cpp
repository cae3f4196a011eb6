#include "tools/safearchive/TreeRuns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "durev/DiskNames.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Secrets.h"

namespace Tool {
namespace {

using SafeArchive::EntryInfo;
using SafeArchive::ItemList;

constexpr char16_t kTerminalDialogs[] = u"CID_Gui::TerminalOperationDialogs";
constexpr char16_t kNonInteractiveDialogs[] = u"CID_Gui::NonInteractiveOperationDialogs";

Gui::OverwritePolicy OverwriteFrom(const Cli::Options& o) {
  const std::string mode = o.Get("overwrite", "ask");
  if (mode == "ask") return Gui::OverwritePolicy::Ask;
  if (mode == "all") return Gui::OverwritePolicy::OverwriteAll;
  if (mode == "skip") return Gui::OverwritePolicy::SkipAll;
  throw Cli::UsageError("--overwrite takes ask, all or skip, not '" + mode + "'");
}

Gui::ErrorPolicy ErrorFrom(const Cli::Options& o, bool terminal) {
  const std::string mode = o.Get("on-error", terminal ? "ask" : "stop");
  if (mode == "ask") return Gui::ErrorPolicy::Ask;
  if (mode == "ignore") return Gui::ErrorPolicy::IgnoreAll;
  if (mode == "stop") return Gui::ErrorPolicy::Stop;
  throw Cli::UsageError("--on-error takes ask, ignore or stop, not '" + mode + "'");
}

FacePtr<SafeArchive::FileArchive> Hold(SafeArchive::FileArchive& archive) {
  return FacePtr<SafeArchive::FileArchive>(&archive);
}

// The list of one selected archive item: the item itself, then (for a folder)
// everything below it. The root stands for its content.
ItemList ArchiveSelection(TreeRun& run, SafeArchive::FileArchive& archive,
                          const BaseString& inner) {
  ItemList items;
  if (inner.empty()) {
    run.Worker().CalculateArchive(Hold(archive), inner, items, run.WithDialog(), u"");
    return items;
  }
  EntryInfo self = archive.GetFileInfo(inner);
  self.name = InnerName(inner);
  items.push_back(self);
  if (self.isDirectory) {
    run.Worker().CalculateArchive(Hold(archive), inner, items, run.WithDialog(), self.name + u"\\");
  }
  return items;
}

// A disk path cut into its folder and its last name ("." and ".." named after
// the folder they stand for).
void SplitDiskPath(const std::string& typed, std::string& parent, std::string& name) {
  std::string path = typed;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t cut = path.rfind('/');
  name = cut == std::string::npos ? path : path.substr(cut + 1);
  parent = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
  if (name == "." || name == ".." || name == "/" || name.empty()) {
    std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), &free);
    const std::string resolved = real ? real.get() : "";
    if (resolved.empty() || resolved == "/") {
      throw Cli::UsageError("'" + typed + "' does not name a folder below the root");
    }
    SplitDiskPath(resolved, parent, name);
  }
}

}  // namespace

Cli::OptionSpec OnErrorOption() {
  return {"on-error", 0, "MODE", false,
          "ask|ignore|stop: what to do when an item fails (default: ask on a terminal, else "
          "stop)"};
}

TreeRun::TreeRun(Invocation& call) {
  terminal_ = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
  const Gui::OverwritePolicy overwrite = OverwriteFrom(call.options);
  const Gui::ErrorPolicy error = ErrorFrom(call.options, terminal_);
  worker_ = call.Module().Create<SafeArchive::RecursiveWorker>(SafeArchive::kRecursiveWorkerClsid);
  auto dialogs = call.Module().Create<Gui::OperationDialogs>(terminal_ ? kTerminalDialogs
                                                                       : kNonInteractiveDialogs);
  dialogs.CheckedCast<Gui::OperationDialogsSetup>("tool")->SetPolicies(overwrite, error);
  worker_.CheckedCast<SafeArchive::RecursiveWorkerSettings>("tool")->SetOperationDialogs(dialogs);
}

int TreeRun::Exit() const {
  if (skipped_ == 0) return Cli::ExitOk;
  Note(std::to_string(skipped_) + (skipped_ == 1 ? " item was" : " items were") +
       " skipped (or failed and were ignored)");
  return Cli::ExitPartial;
}

bool IsDiskFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void AddTree(TreeRun& run, SafeArchive::FileArchive& archive, const std::string& diskFolder,
             const BaseString& innerFolder) {
  std::string parent, name;
  SplitDiskPath(diskFolder, parent, name);
  ItemList items;
  EntryInfo self;
  self.isDirectory = true;
  self.name = DiskNames::FromDisk(name);
  items.push_back(self);
  run.Worker().CalculateFS(DiskNames::FromDisk(parent + "/" + name), items, run.WithDialog(), self.name + u"\\");
  run.Count(
      run.Worker().Encrypt(Hold(archive), innerFolder, DiskNames::FromDisk(parent), items, run.WithDialog()));
}

void ExtractTree(TreeRun& run, SafeArchive::FileArchive& archive, const BaseString& inner,
                 const std::string& diskFolder) {
  const ItemList items = ArchiveSelection(run, archive, inner);
  run.Count(run.Worker().Decrypt(DiskNames::FromDisk(diskFolder), Hold(archive), InnerParent(inner), items,
                                 run.WithDialog()));
}

void RemoveTree(TreeRun& run, SafeArchive::FileArchive& archive, const BaseString& inner) {
  if (inner.empty()) {
    throw Cli::UsageError("refusing to remove the root folder; name what is inside it");
  }
  const ItemList items = ArchiveSelection(run, archive, inner);
  run.Count(run.Worker().DeleteArchive(Hold(archive), InnerParent(inner), items, run.WithDialog()));
}

void MoveItems(TreeRun& run, SafeArchive::FileArchive& archive,
               const std::vector<BaseString>& sources, const BaseString& target) {
  // One run per source folder: a run moves items of one base folder.
  std::map<std::u16string, ItemList> byParent;
  for (const BaseString& source : sources) {
    if (source.empty()) throw Cli::UsageError("the root folder cannot be moved");
    EntryInfo item = archive.GetFileInfo(source);
    item.name = InnerName(source);
    byParent[InnerParent(source).str()].push_back(item);
  }
  for (const auto& [parent, items] : byParent) {
    run.Count(
        run.Worker().Move(Hold(archive), target, BaseString(parent), items, run.WithDialog()));
  }
}

}  // namespace Tool
