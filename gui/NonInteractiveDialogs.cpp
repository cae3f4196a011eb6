/*
 * A dialogs backend that shows nothing and asks nobody. Each question is recorded in the shared
 * Script's transcript and answered from one FIFO queue of answers. That queue is shared by the
 * overwrite, error, message-box and authentication questions, in the order they are asked, while
 * passwords have a queue of their own. Progress dialogs made here hold the same Script through a
 * shared_ptr, so their calls interleave with the questions in one transcript. The setup methods
 * fill the queues and read the transcript back under the same mutex.
 */
#include "gui/NonInteractiveDialogs.h"

#include "durev/Error.h"
#include "durev/Object.h"
#include "gui/MessageBoxStyle.h"
#include "gui/ProgressDialogBase.h"

#include <unistd.h>

namespace Gui {
namespace {

// The switch has no default, so a value outside the enum falls through to "?".
const char* StatusName(ItemStatus status) {
  switch (status) {
    case ItemStatus::Finished:
      return "Finished";
    case ItemStatus::Failed:
      return "Failed";
    case ItemStatus::Skipped:
      return "Skipped";
  }
  return "?";
}

// Records every call in the script's transcript; presses Cancel when the
// script says so.
class ScriptedProgressDialog final : public ProgressDialogBase {
 public:
  ScriptedProgressDialog(BaseString caption, std::shared_ptr<NonInteractiveDialogs::Script> script)
      : ProgressDialogBase(std::move(caption)), script_(std::move(script)) {
    // This reads caption_ because the parameter has already been moved into the base class.
    script_->Record("dialog " + caption_.ToUtf8());
  }

  void SetTotal(uint32_t count, uint32_t kind) override {
    script_->Record("total " + std::to_string(count) + " " + std::to_string(kind));
    ProgressDialogBase::SetTotal(count, kind);
  }
  void StartItem(const BaseString& name, uint32_t sizeKiB) override {
    script_->Record("start " + name.ToUtf8() + " " + std::to_string(sizeKiB));
    bool cancel = false;
    {
      std::lock_guard lock(script_->mutex);
      // The post-increment compares the count before this item, so cancelDuringItem is a
      // zero-based index: with 2, the third StartItem cancels. The default of UINT32_MAX is never
      // reached by the count in practice.
      cancel = script_->itemsStarted++ == script_->cancelDuringItem;
    }
    // The base records the item before Cancel runs, and the script lock is already released for
    // both calls.
    ProgressDialogBase::StartItem(name, sizeKiB);
    if (cancel) Cancel();
  }
  void FinishItem(ItemStatus status) override {
    script_->Record(std::string("finish ") + StatusName(status));
    ProgressDialogBase::FinishItem(status);
  }
  void SetBusy(bool busy) override {
    script_->Record(busy ? "busy 1" : "busy 0");
    ProgressDialogBase::SetBusy(busy);
  }
  void End(uint32_t result) override {
    script_->Record("end " + std::to_string(result));
    ProgressDialogBase::End(result);
  }

 private:
  std::shared_ptr<NonInteractiveDialogs::Script> script_;
};

const char* Plurality(bool singleItem) { return singleItem ? "single" : "multi"; }

}  // namespace

// Record takes the mutex itself, and std::mutex is not recursive. Callers must therefore record
// before they lock, as each question here does.
void NonInteractiveDialogs::Script::Record(std::string line) {
  std::lock_guard lock(mutex);
  transcript.push_back(std::move(line));
}

NonInteractiveDialogs::NonInteractiveDialogs() : script_(std::make_shared<Script>()) {}

FacePtr<ProgressDialog> NonInteractiveDialogs::CreateProgressDialog(const BaseString& caption) {
  return MakeObject<ScriptedProgressDialog>(caption, script_);
}

// An empty queue throws an Internal error instead of waiting, which is what keeps a run without a
// terminal from blocking. Callers must not hold the script mutex when they call this.
uint32_t NonInteractiveDialogs::NextAnswer(const char* question, const BaseString& path) {
  std::lock_guard lock(script_->mutex);
  if (script_->answers.empty()) {
    throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-no-answer(%s,%s)", question,
                          path.ToUtf8().c_str());
  }
  const uint32_t answer = script_->answers.front();
  script_->answers.pop_front();
  return answer;
}

uint32_t NonInteractiveDialogs::AskOverwrite(const BaseString& path, bool singleItem) {
  script_->Record("overwrite? " + path.ToUtf8() + " " + Plurality(singleItem));
  const uint32_t answer = NextAnswer("overwrite", path);
  // A single item offers only Overwrite and Cancel; the script cannot press
  // a button the dialog does not show.
  if (singleItem && answer != Answer::Overwrite && answer != Answer::Cancel) {
    throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-hidden-button(%u)", answer);
  }
  return answer;
}

uint32_t NonInteractiveDialogs::AskError(const BaseString& line1, const BaseString& line2,
                                         const BaseString& path, bool singleItem) {
  script_->Record("error? " + line1.ToUtf8() + " | " + line2.ToUtf8() + " | " + path.ToUtf8() +
                  " " + Plurality(singleItem));
  const uint32_t answer = NextAnswer("error", path);
  // A single-item error dialog has no "Ignore all" button, so the script may not press it.
  if (singleItem && answer == Answer::IgnoreAll) {
    throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-hidden-button(%u)", answer);
  }
  return answer;
}

// The policies are whatever SetPolicies stored last in StandingPolicies.
OverwritePolicy NonInteractiveDialogs::GetOverwritePolicy() { return policies_.Overwrite(); }

ErrorPolicy NonInteractiveDialogs::GetErrorPolicy() { return policies_.OnError(); }

void NonInteractiveDialogs::SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) {
  policies_.Set(overwrite, error);
}

void NonInteractiveDialogs::QueueAnswer(uint32_t answer) {
  std::lock_guard lock(script_->mutex);
  script_->answers.push_back(answer);
}

void NonInteractiveDialogs::CancelDuringItem(uint32_t index) {
  std::lock_guard lock(script_->mutex);
  script_->cancelDuringItem = index;
}

std::vector<std::string> NonInteractiveDialogs::GetTranscript() {
  std::lock_guard lock(script_->mutex);
  return script_->transcript;
}

void NonInteractiveDialogs::QueuePassword(const BaseString& password) {
  std::lock_guard lock(script_->mutex);
  script_->passwords.push_back(password);
}

void NonInteractiveDialogs::ShowError(const Error& error, uint64_t) {
  // Cancellations are neither recorded nor printed.
  if (error.HasCode(ErrorCode::Cancelled)) return;
  // The last layer's description is taken as the outer one.
  const BaseString outer = error.GetDescription(error.GetLayerCount() - 1);
  script_->Record("show-error " + outer.ToUtf8());
  const std::string text = error.Format().ToUtf8() + "\n";
  // The result of write is ignored; printing to standard error is best effort.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

int32_t NonInteractiveDialogs::MessageBox(uint64_t, const BaseString& text,
                                          const BaseString& caption, uint32_t style) {
  script_->Record("msgbox " + caption.ToUtf8() + " | " + text.ToUtf8() + " | " +
                  std::to_string(style));
  // Nobody sees a box here: what it says goes where errors go.
  const std::string line = caption.ToUtf8() + ": " + text.ToUtf8() + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  const auto buttons = ButtonsForStyle(style);
  // A box with one button asks nothing.
  if (buttons.size() == 1) return buttons[0].id;
  std::lock_guard lock(script_->mutex);
  // An empty queue closes the box, and the answer is Cancel even when the box has no Cancel
  // button.
  if (script_->answers.empty()) return kClosedAnswer;
  const int32_t answer = int32_t(script_->answers.front());
  script_->answers.pop_front();
  // A queued answer must be the id of one of the box's buttons; anything else throws.
  for (const StyleButton& b : buttons) {
    if (b.id == answer) return answer;
  }
  throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-hidden-button(%u)", unsigned(answer));
}

int32_t NonInteractiveDialogs::GeneralMessageBox(uint64_t, const BaseString& text,
                                                 const BaseString& caption, uint32_t,
                                                 const std::vector<BaseString>& buttons, uint32_t,
                                                 uint32_t, const BaseString&, bool&) {
  std::string names;
  for (const BaseString& b : buttons) names += (names.empty() ? "" : ",") + b.ToUtf8();
  script_->Record("general-msgbox " + caption.ToUtf8() + " | " + text.ToUtf8() + " | " + names);
  const std::string line = caption.ToUtf8() + ": " + text.ToUtf8() + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  // Here answers are button indexes, not ids: one button answers index 0 and takes nothing from
  // the queue.
  if (buttons.size() == 1) return 0;
  std::lock_guard lock(script_->mutex);
  // An empty queue closes the box with -1; AnswerForIndex maps that to kClosedAnswer.
  if (script_->answers.empty()) return -1;
  const uint32_t answer = script_->answers.front();
  script_->answers.pop_front();
  // The index must fall inside the given button list.
  if (answer >= buttons.size()) {
    throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-hidden-button(%u)", answer);
  }
  return int32_t(answer);
}

uint32_t NonInteractiveDialogs::Ask(uint64_t, const BaseString& archivePath,
                                    bool archiveHasPassword, BaseString& password) {
  script_->Record("authenticate? " + archivePath.ToUtf8() +
                  (archiveHasPassword ? " password" : " nopassword"));
  std::lock_guard lock(script_->mutex);
  // An empty queue answers Cancel and leaves the password parameter as it came.
  if (script_->answers.empty()) return AuthAnswer::Cancel;
  const uint32_t answer = script_->answers.front();
  script_->answers.pop_front();
  // UsePassword needs both an archive that has a password and a queued password; otherwise it
  // counts as pressing a hidden button.
  if (answer == AuthAnswer::UsePassword) {
    if (!archiveHasPassword || script_->passwords.empty()) {
      throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-hidden-button(%u)", answer);
    }
    password = script_->passwords.front();
    script_->passwords.pop_front();
  } else {
    // Every answer other than UsePassword clears the password.
    password = BaseString();
  }
  return answer;
}

// Registers the backend under its own class name so it can be created directly by id.
static Module::FactoryRegistration reg{
    {u"CID_Gui::NonInteractiveOperationDialogs", &Object::CreatorOf<NonInteractiveDialogs>}};

}  // namespace Gui
