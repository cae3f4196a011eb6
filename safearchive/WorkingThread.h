// The base of the eight working threads: one run over an item list, with or
// without a progress dialog, the overwrite and error policies, and the result.
//
// The frame of every run: result 0; with a dialog, set the total and wait for
// the dialog to show; walk the list, checking Cancel before each item; check
// Cancel once more after the walk; release the archives; with a dialog, end it
// with 1. Without a dialog an error leaves Run as it is; with one it is kept
// (Failed, GetError) for the worker to raise on the caller's thread.
#pragma once
#include <optional>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Mt.h"
#include "gui/OperationDialogs.h"
#include "safearchive/RecursiveWorker.h"

namespace SafeArchive {

class WorkingThread : public Object::Impl<WorkingThread, Mt::Runnable> {
 public:
  ~WorkingThread() override = default;

  void Started(const FacePtr<Mt::Thread>&) override {}
  void Run() override;

  // Before the run: the progress dialog (none: run without one) and the backend
  // that asks the questions.
  void SetDialog(const FacePtr<Gui::ProgressDialog>& dialog) { dialog_ = dialog; }
  void SetDialogs(const FacePtr<Gui::OperationDialogs>& dialogs);
  // Tree* flags of RecursiveWorker.h.
  void SetTreeOptions(uint32_t options) { options_ = options; }

  uint32_t GetResult() const { return result_; }
  bool Failed() const { return failed_; }
  const Error& GetError() const { return *error_; }

 protected:
  WorkingThread(uint32_t kind, uint32_t itemCount) : kind_(kind), itemCount_(itemCount) {}

  // The walk over the list (between the frame's first and last steps).
  virtual void Walk() = 0;
  // Drops the references to archives at the end of a run.
  virtual void ReleaseArchives() {}

  // Raises the cancellation error when the user pressed Cancel.
  void CheckCancel();
  bool CancelPressed() { return dialog_ && dialog_->IsCancelled(); }
  void StartItem(const BaseString& name, uint64_t bytes);
  void FinishItem(Gui::ItemStatus status);
  void SetBusy(bool busy);

  // Sets the dialog's busy flag for the extent of one file's copy or wipe.
  class BusyScope {
   public:
    explicit BusyScope(WorkingThread& thread) : thread_(thread) { thread_.SetBusy(true); }
    ~BusyScope() { thread_.SetBusy(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    WorkingThread& thread_;
  };

  // Holds a group of an archive's changes for a run, so that they are made
  // durable together (and at the archive's checkpoints) rather than one by
  // one. End reports a failed commit; a group left by an error is ended
  // quietly, the error in flight being the one to tell.
  class ArchiveGroup {
   public:
    explicit ArchiveGroup(FacePtr<FileArchive> archive) : archive_(std::move(archive)) {
      archive_->BeginGroup();
    }
    ~ArchiveGroup() {
      if (!archive_) return;
      try {
        archive_->EndGroup();
      } catch (...) {
      }
    }
    void End() {
      FacePtr<FileArchive> archive = std::move(archive_);
      archive_.Reset();
      archive->EndGroup();
    }
    ArchiveGroup(const ArchiveGroup&) = delete;
    ArchiveGroup& operator=(const ArchiveGroup&) = delete;

   private:
    FacePtr<FileArchive> archive_;
  };

  enum class Order { Forward, Backward };
  // The walk of the operations with an error policy: for each item, check
  // Cancel, start the item (showing its size unless showSize is false), run
  // handle(item, status) under the error policy and finish the item with its
  // status. handle may set the status to Skipped (through Overwrite).
  template <class F>
  void ForEachItem(const ItemList& items, Order order, bool showSize, F&& handle) {
    auto one = [&](const EntryInfo& item) {
      CheckCancel();
      StartItem(item.name, showSize ? item.size : 0);
      Gui::ItemStatus status = Gui::ItemStatus::Finished;
      try {
        handle(item, status);
      } catch (const Error& e) {
        OnItemError(e, item.name);
        status = Gui::ItemStatus::Failed;
      }
      FinishItem(status);
    };
    if (order == Order::Forward) {
      for (const EntryInfo& item : items) one(item);
    } else {
      for (auto it = items.rbegin(); it != items.rend(); ++it) one(*it);
    }
  }
  // The overwrite policy for a target file that exists: true to overwrite;
  // false when the item is skipped (result + 1, status Skipped).
  bool Overwrite(const BaseString& target, Gui::ItemStatus& status);

  FacePtr<Gui::ProgressDialog> dialog_;
  uint32_t result_ = 0;
  uint32_t options_ = 0;

 private:
  // The error policy for an item's error: returns to go on with the next item,
  // throws to end the run.
  void OnItemError(const Error& e, const BaseString& itemPath);
  bool SingleItem() const { return itemCount_ == 1; }

  const uint32_t kind_;
  const uint32_t itemCount_;
  FacePtr<Gui::OperationDialogs> dialogs_;
  Gui::OverwritePolicy overwritePolicy_ = Gui::OverwritePolicy::Ask;
  Gui::ErrorPolicy errorPolicy_ = Gui::ErrorPolicy::Ask;
  bool failed_ = false;
  std::optional<Error> error_;
};

}  // namespace SafeArchive
