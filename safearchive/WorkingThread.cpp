/*
 * Runs the shared frame around a subclass's Walk and makes the per-item decisions. Overwrite and
 * OnItemError apply the policies read in SetDialogs, asking through the dialogs backend when the
 * policy is Ask and keeping an All answer for the rest of the run. Skipped and failed items each
 * add one to result_.
 */
#include "safearchive/WorkingThread.h"

#include "remote/Remote.h"
#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreadPaths.h"

namespace SafeArchive {

void WorkingThread::SetDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) {
  dialogs_ = dialogs;
  // The policies are copied once here, and dialogs must not be null.
  overwritePolicy_ = dialogs_->GetOverwritePolicy();
  errorPolicy_ = dialogs_->GetErrorPolicy();
}

void WorkingThread::Run() {
  auto frame = [this] {
    result_ = 0;
    if (dialog_) {
      dialog_->SetTotal(itemCount_, kind_);
      // The dialog shows itself on the opener's thread; give it a moment. One
      // in the caller's process has no modal loop here to wait for.
      if (!dialog_.Cast<Object::Remote::Proxy>()) {
        // At most 10 × 50 ms = 500 ms; the walk starts even if the dialog never shows.
        for (int i = 0; i < 10 && !dialog_->IsVisible(); ++i) Mt::Sleep(50);
      }
    }
    Walk();
    CheckCancel();
    ReleaseArchives();
    if (dialog_) dialog_->End(1);
  };
  if (!dialog_) {
    frame();
    return;
  }
  try {
    frame();
  } catch (const Error& e) {
    failed_ = true;
    error_ = e;
  } catch (const std::exception& e) {
    failed_ = true;
    // Other exceptions become an internal error with their what() text, so Failed and GetError
    // cover them too.
    error_ = Error::Internal("cache", ErrorCode::Internal, "worker-exc(%s)", e.what());
  }
  // Runs again on the error path, so the archive references are dropped even when an error skipped
  // the frame's own call.
  ReleaseArchives();
}

void WorkingThread::CheckCancel() {
  if (CancelPressed()) throw CancelledError();
}

void WorkingThread::StartItem(const BaseString& name, uint64_t bytes) {
  if (dialog_) dialog_->StartItem(name, SizeInKiB(bytes));
}

void WorkingThread::FinishItem(Gui::ItemStatus status) {
  if (dialog_) dialog_->FinishItem(status);
}

void WorkingThread::SetBusy(bool busy) {
  if (dialog_) dialog_->SetBusy(busy);
}

bool WorkingThread::Overwrite(const BaseString& target, Gui::ItemStatus& status) {
  auto skip = [&] {
    ++result_;
    status = Gui::ItemStatus::Skipped;
    return false;
  };
  switch (overwritePolicy_) {
    case Gui::OverwritePolicy::OverwriteAll:
      return true;
    case Gui::OverwritePolicy::SkipAll:
      return skip();
    case Gui::OverwritePolicy::Ask:
      break;
  }
  uint32_t answer;
  try {
    answer = dialogs_->AskOverwrite(target, SingleItem());
  } catch (Error& e) {
    // Nobody could answer: the conflict itself is the item's error.
    e.AddLayer(RecursiveError::FileExists, RecursiveErrorText(RecursiveError::FileExists));
    throw;
  }
  switch (answer) {
    case Gui::Answer::Overwrite:
      return true;
    case Gui::Answer::Skip:
      return skip();
    // An All answer replaces the Ask policy, so later conflicts of this run are decided without
    // asking; for example, SkipAll on item 2 of 5 adds one to result_ for each later conflict.
    case Gui::Answer::OverwriteAll:
      overwritePolicy_ = Gui::OverwritePolicy::OverwriteAll;
      return true;
    case Gui::Answer::SkipAll:
      overwritePolicy_ = Gui::OverwritePolicy::SkipAll;
      return skip();
    // Any other answer ends the run as cancelled.
    default:
      throw CancelledError();
  }
}

void WorkingThread::OnItemError(const Error& e, const BaseString& itemPath) {
  // Counted before the policy is applied, so ignored errors and the one that ends the run count as
  // well.
  ++result_;
  // Cancellation and archive I/O errors end the run whatever the policy.
  if (e.HasCode(ErrorCode::Cancelled) || e.HasCode(ErrorCode::ArchiveIo)) throw e;
  switch (errorPolicy_) {
    case Gui::ErrorPolicy::IgnoreAll:
      return;
    case Gui::ErrorPolicy::Stop:
      throw e;
    case Gui::ErrorPolicy::Ask:
      break;
  }
  const size_t layers = e.GetLayerCount();
  // The last layer's description and the one before it: one layer gives an empty line2, and none
  // gives both empty.
  const BaseString line1 = layers >= 1 ? e.GetDescription(layers - 1) : BaseString();
  const BaseString line2 = layers >= 2 ? e.GetDescription(layers - 2) : BaseString();
  uint32_t answer;
  try {
    answer = dialogs_->AskError(line1, line2, itemPath, SingleItem());
  } catch (const Error&) {
    throw e;  // nobody could answer: the item's own error ends the run
  }
  switch (answer) {
    case Gui::Answer::Ignore:
      return;
    case Gui::Answer::IgnoreAll:
      errorPolicy_ = Gui::ErrorPolicy::IgnoreAll;
      return;
    default:
      throw CancelledError();
  }
}

}  // namespace SafeArchive
