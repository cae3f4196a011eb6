// The recursive worker: makes the working thread of each operation and runs it,
// under a progress dialog on a thread of its own when asked to.
#pragma once
#include <mutex>

#include "durev/Impl.h"
#include "messages/Msg.h"
#include "safearchive/RecursiveWorker.h"
#include "safearchive/RecursiveWorkerMessages.h"

namespace SafeArchive {

class WorkingThread;

class RecursiveWorkerImpl final
    : public Object::Impl<RecursiveWorkerImpl, RecursiveWorker, RecursiveWorkerSettings> {
 public:
  uint32_t CalculateArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveFolder,
                            ItemList& items, bool withDialog, const BaseString& prefix) override;
  uint32_t CalculateFS(const BaseString& diskFolder, ItemList& items, bool withDialog,
                       const BaseString& prefix) override;
  uint32_t Encrypt(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                   const BaseString& diskBase, const ItemList& items, bool withDialog) override;
  uint32_t Decrypt(const BaseString& diskTarget, const FacePtr<FileArchive>& archive,
                   const BaseString& archiveBase, const ItemList& items, bool withDialog) override;
  uint32_t DeleteArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveBase,
                         const ItemList& items, bool withDialog) override;
  uint32_t DeleteFs(const BaseString& diskBase, const ItemList& items, bool wipe,
                    bool withDialog) override;
  uint32_t Copy(const FacePtr<FileArchive>& source, const BaseString& sourceBase,
                const FacePtr<FileArchive>& target, const BaseString& targetFolder,
                const ItemList& items, bool withDialog) override;
  uint32_t Move(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                const BaseString& base, const ItemList& items, bool withDialog) override;

  void SetOperationDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) override;
  void SetTreeOptions(uint32_t options) override;

 private:
  // Runs the thread with or without a progress dialog with the caption title;
  // raises the error that ended the run, else returns its result.
  uint32_t Execute(const FacePtr<WorkingThread>& thread, bool withDialog, Msg::Id title);
  FacePtr<Gui::OperationDialogs> Dialogs();

  std::mutex mutex_;
  FacePtr<Gui::OperationDialogs> dialogs_;  // chosen by the host; null: the default
  uint32_t options_ = 0;
};

}  // namespace SafeArchive
