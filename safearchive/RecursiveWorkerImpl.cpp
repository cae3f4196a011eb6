#include "safearchive/RecursiveWorkerImpl.h"

#include "durev/Object.h"
#include "gui/DefaultDialogs.h"
#include "remote/ThisThread.h"
#include "safearchive/WorkingThreads.h"

namespace SafeArchive {

void RecursiveWorkerImpl::SetOperationDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) {
  std::lock_guard lock(mutex_);
  dialogs_ = dialogs;
}

void RecursiveWorkerImpl::SetTreeOptions(uint32_t options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

FacePtr<Gui::OperationDialogs> RecursiveWorkerImpl::Dialogs() {
  {
    std::lock_guard lock(mutex_);
    if (dialogs_) return dialogs_;
  }
  // Serving a request of another process, the run shows its dialogs in the
  // process that asked for it: those that process chose, made one step back.
  if (FacePtr<Gui::OperationDialogs> caller =
          Object::Remote::CreateInCaller(Gui::kOperationDialogsClsid, Gui::OperationDialogs::IID)
              .Cast<Gui::OperationDialogs>()) {
    return caller;
  }
  return Gui::ProcessOperationDialogs();
}

uint32_t RecursiveWorkerImpl::Execute(const FacePtr<WorkingThread>& thread, bool withDialog,
                                      Msg::Id title) {
  FacePtr<Gui::OperationDialogs> dialogs = Dialogs();
  thread->SetDialogs(dialogs);
  {
    std::lock_guard lock(mutex_);
    thread->SetTreeOptions(options_);
  }
  if (!withDialog) {
    thread->Run();
    return thread->GetResult();
  }
  FacePtr<Gui::ProgressDialog> dialog = dialogs->CreateProgressDialog(Msg::Text(title));
  thread->SetDialog(dialog);
  if (dialog.Cast<Object::Remote::Proxy>()) {
    // The dialog lives in another process (the caller's), which serves calls
    // into it only on its thread that waits for this request's reply: the
    // work runs here, on the thread that serves the request, so that every
    // call of the dialog comes from it. Run keeps the error that ends it,
    // Cancel included, for below, as under RunModal; End's value, like
    // RunModal's, is not needed.
    thread->Run();
  } else {
    // The dialog's thread holds the working thread until its Run has returned.
    dialog->RunModal([thread] { thread->Run(); });
  }
  if (thread->Failed()) throw thread->GetError();
  return thread->GetResult();
}

uint32_t RecursiveWorkerImpl::CalculateArchive(const FacePtr<FileArchive>& archive,
                                               const BaseString& archiveFolder, ItemList& items,
                                               bool withDialog, const BaseString& prefix) {
  return Execute(MakeObject<CalculateArchiveWorkingThread>(archive, archiveFolder, items, prefix),
                 withDialog, Msg::Id::TitleListing);
}

uint32_t RecursiveWorkerImpl::CalculateFS(const BaseString& diskFolder, ItemList& items,
                                          bool withDialog, const BaseString& prefix) {
  return Execute(MakeObject<CalculateFSWorkingThread>(diskFolder, items, prefix), withDialog,
                 Msg::Id::TitleListing);
}

uint32_t RecursiveWorkerImpl::Encrypt(const FacePtr<FileArchive>& archive,
                                      const BaseString& targetFolder, const BaseString& diskBase,
                                      const ItemList& items, bool withDialog) {
  return Execute(MakeObject<StoreWorkingThread>(archive, targetFolder, diskBase, items), withDialog,
                 Msg::Id::TitleEncrypt);
}

uint32_t RecursiveWorkerImpl::Decrypt(const BaseString& diskTarget,
                                      const FacePtr<FileArchive>& archive,
                                      const BaseString& archiveBase, const ItemList& items,
                                      bool withDialog) {
  return Execute(MakeObject<LoadWorkingThread>(diskTarget, archive, archiveBase, items), withDialog,
                 Msg::Id::TitleDecrypt);
}

uint32_t RecursiveWorkerImpl::DeleteArchive(const FacePtr<FileArchive>& archive,
                                            const BaseString& archiveBase, const ItemList& items,
                                            bool withDialog) {
  return Execute(MakeObject<DeleteArchiveWorkingThread>(archive, archiveBase, items), withDialog,
                 Msg::Id::TitleDeleting);
}

uint32_t RecursiveWorkerImpl::DeleteFs(const BaseString& diskBase, const ItemList& items, bool wipe,
                                       bool withDialog) {
  return Execute(MakeObject<DeleteFsWorkingThread>(diskBase, items, wipe), withDialog,
                 Msg::Id::TitleDeleting);
}

uint32_t RecursiveWorkerImpl::Copy(const FacePtr<FileArchive>& source, const BaseString& sourceBase,
                                   const FacePtr<FileArchive>& target,
                                   const BaseString& targetFolder, const ItemList& items,
                                   bool withDialog) {
  return Execute(MakeObject<CopyWorkingThread>(source, sourceBase, target, targetFolder, items),
                 withDialog, Msg::Id::TitleCopying);
}

uint32_t RecursiveWorkerImpl::Move(const FacePtr<FileArchive>& archive,
                                   const BaseString& targetFolder, const BaseString& base,
                                   const ItemList& items, bool withDialog) {
  return Execute(MakeObject<MoveWorkingThread>(archive, targetFolder, base, items), withDialog,
                 Msg::Id::TitleMoving);
}

static Module::FactoryRegistration reg{
    {kRecursiveWorkerClsid, &Object::CreatorOf<RecursiveWorkerImpl>}};

}  // namespace SafeArchive
