#include "tools/safearchive/TreeRuns.h"

#include "gui/CommonDialogs.h"
#include "tools/safearchive/Dialogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "durev/DiskNames.h"
#include "durev/Impl.h"
#include "tools/safearchive/Interrupts.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Secrets.h"
#include "tools/safearchive/Service.h"

namespace Tool {
namespace {

using SafeArchive::EntryInfo;
using SafeArchive::ItemList;


Gui::OverwritePolicy OverwriteFrom(const Cli::Options& o) {
  const std::string mode = o.Get("overwrite", "ask");
  if (mode == "ask") return Gui::OverwritePolicy::Ask;
  if (mode == "all") return Gui::OverwritePolicy::OverwriteAll;
  if (mode == "skip") return Gui::OverwritePolicy::SkipAll;
  throw Cli::UsageError(Say(Msg::Id::ToolOverwriteMode, {Arg(mode)}));
}

Gui::ErrorPolicy ErrorFrom(const Cli::Options& o, bool asks) {
  const std::string mode = o.Get("on-error", asks ? "ask" : "stop");
  if (mode == "ask") return Gui::ErrorPolicy::Ask;
  if (mode == "ignore") return Gui::ErrorPolicy::IgnoreAll;
  if (mode == "stop") return Gui::ErrorPolicy::Stop;
  throw Cli::UsageError(Say(Msg::Id::ToolOnErrorMode, {Arg(mode)}));
}

// An item path of a run ('\' between parts) as the user sees it.
std::string ShowItem(const BaseString& item) {
  std::u16string s = item.str();
  for (auto& c : s)
    if (c == u'\\') c = u'/';
  return DiskNames::ToDisk(s);
}

}  // namespace

// What the tool's dialogs learn about the run under way.
struct TreeRun::State {
  std::mutex mutex;
  BaseString current;      // the item started and not yet finished
  bool decrypting = false;  // the run writes files to disk
  bool terminal = false;    // the dialogs are the terminal's
  bool shows = false;       // the dialogs show something (terminal or Qt)
};

namespace {

using State = TreeRun::State;

// The progress dialog of every run: the terminal's line when there is one
// (inner), nothing to show otherwise. Cancel is pressed by the user there, or
// by SIGINT and SIGTERM (the stop request). While a file is being decrypted a
// signal ends the tool at once: the file is written without a name until it
// is complete, so what was written goes with the process and a file it was to
// replace stays as it was.
class ToolProgress final : public Object::Impl<ToolProgress, Gui::ProgressDialog> {
 public:
  ToolProgress(FacePtr<Gui::ProgressDialog> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  void SetTotal(uint32_t count, uint32_t kind) override {
    if (inner_) inner_->SetTotal(count, kind);
  }
  void StartItem(const BaseString& name, uint32_t sizeKiB) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->current = name;
    }
    if (inner_) inner_->StartItem(name, sizeKiB);
  }
  void FinishItem(Gui::ItemStatus status) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->current = BaseString();
    }
    if (inner_) inner_->FinishItem(status);
  }
  bool IsCancelled() override { return StopRequested() || (inner_ && inner_->IsCancelled()); }
  void SetBusy(bool busy) override {
    bool decrypting;
    {
      std::lock_guard lock(state_->mutex);
      decrypting = state_->decrypting;
    }
    if (decrypting) {
      if (busy) {
        SetExitOnSignal();
      } else {
        ClearCleanupPath();
      }
    }
    if (inner_) inner_->SetBusy(busy);
  }
  bool IsVisible() override { return inner_ ? inner_->IsVisible() : true; }
  void End(uint32_t result) override {
    if (inner_) {
      inner_->End(result);
      return;
    }
    std::lock_guard lock(state_->mutex);
    if (!ended_) result_ = result;
    ended_ = true;
  }
  uint32_t RunModal(std::function<void()> work) override {
    if (inner_) return inner_->RunModal(std::move(work));
    // Nothing to show: the work runs on the caller's thread.
    work();
    std::lock_guard lock(state_->mutex);
    return ended_ ? result_ : Gui::Answer::Cancel;
  }

 private:
  FacePtr<Gui::ProgressDialog> inner_;
  std::shared_ptr<State> state_;
  bool ended_ = false;
  uint32_t result_ = Gui::Answer::Cancel;
};

// The module's dialogs (Qt, terminal or non-interactive) with the tool's
// progress dialog, and with --on-error=ignore reporting each failing item by
// name. The common questions go to the module's dialogs unchanged.
class ToolDialogs final : public Object::Impl<ToolDialogs, Gui::OperationDialogs,
                                              Gui::CommonDialogs, Gui::AuthenticationDialog> {
 public:
  ToolDialogs(FacePtr<Gui::OperationDialogs> inner, std::shared_ptr<State> state,
              bool reportIgnored)
      : inner_(std::move(inner)), state_(std::move(state)), reportIgnored_(reportIgnored) {}

  FacePtr<Gui::ProgressDialog> CreateProgressDialog(const BaseString& caption) override {
    return MakeObject<ToolProgress>(
        state_->shows ? inner_->CreateProgressDialog(caption) : FacePtr<Gui::ProgressDialog>(),
        state_);
  }
  uint32_t AskOverwrite(const BaseString& path, bool singleItem) override {
    return inner_->AskOverwrite(path, singleItem);
  }
  uint32_t AskError(const BaseString& line1, const BaseString& line2, const BaseString& path,
                    bool singleItem) override {
    if (!reportIgnored_) return inner_->AskError(line1, line2, path, singleItem);
    std::string text = ShowItem(path) + ": " + DiskNames::ToDisk(line1.str());
    // A layer that repeats the one above it (the run's code over the same
    // words of the archive) adds nothing to the line.
    if (!line2.empty() && line2.str() != line1.str())
      text += " (" + DiskNames::ToDisk(line2.str()) + ")";
    if (state_->terminal) std::fputs("\r\033[K", stderr);
    Note(text);
    return Gui::Answer::Ignore;
  }
  Gui::OverwritePolicy GetOverwritePolicy() override { return inner_->GetOverwritePolicy(); }
  Gui::ErrorPolicy GetErrorPolicy() override {
    // Ignoring goes through the question, which names the item and answers it.
    return reportIgnored_ ? Gui::ErrorPolicy::Ask : inner_->GetErrorPolicy();
  }

  void ShowError(const Error& error, uint64_t owner) override {
    Common()->ShowError(error, owner);
  }
  int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                     uint32_t style) override {
    return Common()->MessageBox(owner, text, caption, style);
  }
  int32_t GeneralMessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                            uint32_t icon, const std::vector<BaseString>& buttons, uint32_t flags,
                            uint32_t helpContext, const BaseString& checkBoxCaption,
                            bool& checkBoxState) override {
    return Common()->GeneralMessageBox(owner, text, caption, icon, buttons, flags, helpContext,
                                       checkBoxCaption, checkBoxState);
  }
  uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
               BaseString& password) override {
    return inner_.CheckedCast<Gui::AuthenticationDialog>("tool")->Ask(owner, archivePath,
                                                                      archiveHasPassword, password);
  }

 private:
  FacePtr<Gui::CommonDialogs> Common() { return inner_.CheckedCast<Gui::CommonDialogs>("tool"); }

  FacePtr<Gui::OperationDialogs> inner_;
  std::shared_ptr<State> state_;
  const bool reportIgnored_;
};

FacePtr<SafeArchive::FileArchive> Hold(SafeArchive::FileArchive& archive) {
  return FacePtr<SafeArchive::FileArchive>(&archive);
}

// The list of one selected archive item: the item itself, then (for a folder)
// everything below it. The root stands for its content.
ItemList ArchiveSelection(TreeRun& run, SafeArchive::FileArchive& archive,
                          const BaseString& inner) {
  ItemList items;
  if (inner.empty()) {
    run.Guarded(
        [&] { return run.Worker().CalculateArchive(Hold(archive), inner, items, true, u""); });
    return items;
  }
  EntryInfo self = archive.GetFileInfo(inner);
  self.name = InnerName(inner);
  items.push_back(self);
  if (self.isDirectory) {
    run.Guarded([&] {
      return run.Worker().CalculateArchive(Hold(archive), inner, items, true, self.name + u"\\");
    });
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
      throw Cli::UsageError(Say(Msg::Id::ToolNotBelowRoot, {Arg(typed)}));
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

TreeRun::TreeRun(Invocation& call) : state_(std::make_shared<State>()) {
  const Ui ui = UiFrom(call.options);
  state_->terminal = ui == Ui::Terminal;
  state_->shows = ui != Ui::None;
  const Gui::OverwritePolicy overwrite = OverwriteFrom(call.options);
  const Gui::ErrorPolicy error = ErrorFrom(call.options, state_->shows);
  auto dialogs = CreateDialogs(call, ui);
  worker_ = RoutingWorker(
      call.Module().Create<SafeArchive::RecursiveWorker>(SafeArchive::kRecursiveWorkerClsid), 0);
  dialogs.CheckedCast<Gui::OperationDialogsSetup>("tool")->SetPolicies(overwrite, error);
  FacePtr<Gui::OperationDialogs> ours =
      MakeObject<ToolDialogs>(dialogs, state_, error == Gui::ErrorPolicy::IgnoreAll);
  auto settings = worker_.CheckedCast<SafeArchive::RecursiveWorkerSettings>("tool");
  settings->SetOperationDialogs(ours);
  ChooseDialogs(ours);
  uint32_t options = 0;
  if (call.options.Has("follow-links")) options |= SafeArchive::TreeFollowLinks;
  if (call.options.Has("keep-permissions")) options |= SafeArchive::TreeKeepPermissions;
  settings->SetTreeOptions(options);
}

TreeRun::~TreeRun() = default;

uint32_t TreeRun::Guarded(const std::function<uint32_t()>& operation, bool decrypting) {
  {
    std::lock_guard lock(state_->mutex);
    state_->current = BaseString();
    state_->decrypting = decrypting;
  }
  InterruptGuard guard;
  try {
    return operation();
  } catch (const Error& e) {
    std::string current;
    {
      std::lock_guard lock(state_->mutex);
      current = ShowItem(state_->current);
    }
    if (!current.empty() && !e.HasCode(ErrorCode::Cancelled)) Note(Say(Msg::Id::ToolFailedAt, {Arg(current)}));
    throw;
  }
}

int TreeRun::Exit() const {
  if (skipped_ == 0) return Cli::ExitOk;
  Note(skipped_ == 1 ? Say(Msg::Id::ToolSkippedOne) : Say(Msg::Id::ToolSkippedMany, {skipped_}));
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
  run.Guarded([&] {
    return run.Worker().CalculateFS(DiskNames::FromDisk(parent + "/" + name), items, true,
                                    self.name + u"\\");
  });
  run.Count(run.Guarded([&] {
    return run.Worker().Encrypt(Hold(archive), innerFolder, DiskNames::FromDisk(parent), items,
                                true);
  }));
}

void ExtractTree(TreeRun& run, SafeArchive::FileArchive& archive, const BaseString& inner,
                 const std::string& diskFolder) {
  const ItemList items = ArchiveSelection(run, archive, inner);
  run.Count(run.Guarded(
      [&] {
        return run.Worker().Decrypt(DiskNames::FromDisk(diskFolder), Hold(archive),
                                    InnerParent(inner), items, true);
      },
      true));
}

void RemoveTree(TreeRun& run, SafeArchive::FileArchive& archive, const BaseString& inner) {
  if (inner.empty()) {
    throw Cli::UsageError(Say(Msg::Id::ToolRootNotRemoved));
  }
  const ItemList items = ArchiveSelection(run, archive, inner);
  run.Count(run.Guarded(
      [&] { return run.Worker().DeleteArchive(Hold(archive), InnerParent(inner), items, true); }));
}

void MoveItems(TreeRun& run, SafeArchive::FileArchive& archive,
               const std::vector<BaseString>& sources, const BaseString& target) {
  // One run per source folder: a run moves items of one base folder.
  std::map<std::u16string, ItemList> byParent;
  for (const BaseString& source : sources) {
    if (source.empty()) throw Cli::UsageError(Say(Msg::Id::ToolRootNotMoved));
    EntryInfo item = archive.GetFileInfo(source);
    item.name = InnerName(source);
    byParent[InnerParent(source).str()].push_back(item);
  }
  for (const auto& [parent, items] : byParent) {
    run.Count(run.Guarded([&, &parent = parent, &items = items] {
      return run.Worker().Move(Hold(archive), target, BaseString(parent), items, true);
    }));
  }
}

}  // namespace Tool
