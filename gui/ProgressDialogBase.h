// What every backend's progress dialog shares: the model under a lock, the
// cancel and busy flags, and running the work on a thread of its own while
// the backend's own loop shows the dialog.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "durev/Impl.h"
#include "gui/OperationDialogs.h"
#include "gui/ProgressModel.h"

namespace Gui {

class ProgressDialogBase : public Object::Impl<ProgressDialogBase, ProgressDialog> {
 public:
  explicit ProgressDialogBase(BaseString caption) : caption_(std::move(caption)) {}
  ~ProgressDialogBase() override = default;

  void SetTotal(uint32_t count, uint32_t kind) override;
  void StartItem(const BaseString& name, uint32_t sizeKiB) override;
  void FinishItem(ItemStatus status) override;
  bool IsCancelled() override { return cancelled_.load(); }
  void SetBusy(bool busy) override;
  bool IsVisible() override { return visible_.load(); }
  void End(uint32_t result) override;
  uint32_t RunModal(std::function<void()> work) override;

  // Presses Cancel (the backend's loop, or a script).
  void Cancel();

 protected:
  // Called on the opener's thread before the work starts and after it returned.
  virtual void Show() {}
  virtual void Hide() {}
  // The backend's modal loop: runs on the opener's thread and returns once
  // WaitForWork reported the work done. The default waits without drawing. An
  // interruption of the opener's thread (Error 0xE7210003) leaves the loop by
  // throwing; RunModal then presses Cancel, waits for the work and rethrows.
  virtual void ModalLoop();

  // Waits up to timeout for the work to return; true when it has.
  bool WaitForWork(std::chrono::milliseconds timeout);

  std::mutex mutex_;  // guards model_, busy_, and the run's state below
  ProgressModel model_;
  bool busy_ = false;
  const BaseString caption_;

 private:
  std::condition_variable changed_;  // signalled when the work returns
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> visible_{false};
  bool workDone_ = false;
  bool ended_ = false;
  bool ran_ = false;
  uint32_t result_ = Answer::Cancel;
};

}  // namespace Gui
