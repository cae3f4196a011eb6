#include "gui/ProgressDialogBase.h"

#include "durev/Error.h"
#include "durev/Mt.h"

namespace Gui {

void ProgressDialogBase::SetTotal(uint32_t count, uint32_t kind) {
  std::lock_guard lock(mutex_);
  model_.SetTotal(count, kind);
}

void ProgressDialogBase::StartItem(const BaseString& name, uint32_t sizeKiB) {
  std::lock_guard lock(mutex_);
  model_.StartItem(name, sizeKiB);
}

void ProgressDialogBase::FinishItem(ItemStatus status) {
  std::lock_guard lock(mutex_);
  model_.FinishItem(status);
}

void ProgressDialogBase::SetBusy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
}

void ProgressDialogBase::End(uint32_t result) {
  std::lock_guard lock(mutex_);
  if (!ended_) {
    ended_ = true;
    result_ = result;
  }
}

void ProgressDialogBase::Cancel() { cancelled_.store(true); }

bool ProgressDialogBase::WaitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return workDone_; });
}

void ProgressDialogBase::ModalLoop() {
  // The opener may be interrupted while the dialog is up; that ends the dialog.
  while (!WaitForWork(std::chrono::milliseconds(100))) Mt::CheckInterruption();
}

uint32_t ProgressDialogBase::RunModal(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (ran_) throw Error::Internal("commdlg", ErrorCode::Internal, "progress-dlg-reused");
    ran_ = true;
  }
  // The dialog keeps itself alive until its worker has returned, whoever
  // releases it first.
  FacePtr<ProgressDialogBase> self = Self();
  Show();
  visible_.store(true);
  std::thread worker([self, work = std::move(work)] {
    work();
    {
      std::lock_guard lock(self->mutex_);
      self->workDone_ = true;
    }
    self->changed_.notify_all();
  });
  try {
    ModalLoop();
  } catch (...) {
    // The loop ends early only by throwing (an interrupted opener): the work is
    // asked to stop and still has to return before its thread can be joined.
    Cancel();
    worker.join();
    visible_.store(false);
    Hide();
    throw;
  }
  worker.join();
  visible_.store(false);
  Hide();
  std::lock_guard lock(mutex_);
  return ended_ ? result_ : Answer::Cancel;
}

}  // namespace Gui
