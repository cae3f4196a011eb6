/*
 * Implements the Qt backend's dialog interfaces by building each dialog on the GUI thread through
 * QtUi::RunDialog and turning its result into the interface's answer, with a negative result read
 * as Cancel. Standing overwrite and error policies are kept in policies_. The exported C function
 * creates the single backend under a mutex and hands out an owned reference to it, or copies the
 * failure reason into the caller's buffer.
 */
#include "gui/qt/QtDialogs.h"

#include <mutex>

#include "durev/Error.h"
#include "gui/MessageBoxStyle.h"
#include "gui/qt/CommonDialogsQt.h"
#include "gui/qt/OperationDialogsQt.h"
#include "gui/qt/QtRuntime.h"

namespace Gui {
namespace {

// A typed password that nobody takes leaves no copy behind in freed memory.
void WipeText(BaseString& text) {
  // The writes go through a volatile pointer so they are not dropped as dead stores before the
  // string is cleared.
  volatile char16_t* p = text.str().data();
  for (size_t i = 0; i < text.str().size(); ++i) p[i] = 0;
  text.str().clear();
}

}  // namespace

FacePtr<QtDialogs> QtDialogs::Create(std::string& why) {
  if (!QtUi::StartGui(why)) return nullptr;
  return MakeObject<QtDialogs>();
}

FacePtr<ProgressDialog> QtDialogs::CreateProgressDialog(const BaseString& caption) {
  return MakeObject<QtProgressDialog>(caption);
}

uint32_t QtDialogs::AskOverwrite(const BaseString& path, bool singleItem) {
  const int r = QtUi::RunDialog([=] { return new OverwriteDialog(path, singleItem); });
  return r < 0 ? Answer::Cancel : uint32_t(r);
}

uint32_t QtDialogs::AskError(const BaseString& line1, const BaseString& line2,
                             const BaseString& path, bool singleItem) {
  const int r =
      QtUi::RunDialog([=] { return new ItemErrorDialog(line1, line2, path, singleItem); });
  return r < 0 ? Answer::Cancel : uint32_t(r);
}

uint32_t QtDialogs::AskFolderAccess() {
  const int r = QtUi::RunDialog([] { return new FolderAccessDialog; });
  return r < 0 ? Answer::Cancel : uint32_t(r);
}

OverwritePolicy QtDialogs::GetOverwritePolicy() { return policies_.Overwrite(); }

ErrorPolicy QtDialogs::GetErrorPolicy() { return policies_.OnError(); }

void QtDialogs::SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) {
  policies_.Set(overwrite, error);
}

void QtDialogs::ShowError(const Error& error, uint64_t) {
  // A cancellation is not reported to the user.
  if (error.HasCode(ErrorCode::Cancelled)) return;
  QtUi::RunDialog([error] { return new ErrorDialog(error); });
}

int32_t QtDialogs::MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                              uint32_t style) {
  const GeneralForm form = GeneralFormForStyle(style, owner != 0);
  bool unused = false;
  const int32_t index = GeneralMessageBox(owner, text, caption, form.icon, form.captions,
                                          form.flags, 0, BaseString(), unused);
  return AnswerForIndex(form, index);
}

int32_t QtDialogs::GeneralMessageBox(uint64_t owner, const BaseString& text,
                                     const BaseString& caption, uint32_t icon,
                                     const std::vector<BaseString>& buttons, uint32_t flags,
                                     uint32_t, const BaseString& checkBoxCaption,
                                     bool& checkBoxState) {
  // With fewer than three buttons the close button is not suppressed.
  if (buttons.size() < 3) flags &= ~BoxFlag::NoClose;
  if (owner == 0) {
    flags |= BoxFlag::Topmost;
    flags &= ~BoxFlag::HelpButton;
  }
  // The state is read from the dialog in the second callback, which receives the dialog itself,
  // and is written back only when there was a check box.
  bool state = checkBoxState;
  const int r = QtUi::RunDialog(
      [=] {
        return new MsgBoxImpl(text, caption, icon, buttons, flags, checkBoxCaption, state);
      },
      [&state](QtUi::ModalDialogBase& d, int) { state = static_cast<MsgBoxImpl&>(d).CheckBoxState(); });
  const int32_t index = MessageBoxIndex(r, buttons.size());
  if (!checkBoxCaption.empty()) checkBoxState = state;
  return index;
}

uint32_t QtDialogs::Ask(uint64_t, const BaseString& archivePath, bool archiveHasPassword,
                        BaseString& password) {
  // The output is emptied first, so any answer but Use password leaves it empty.
  password = BaseString();
  BaseString typed;
  const int r = QtUi::RunDialog(
      [=] { return new AuthenticateDlg(archivePath, archiveHasPassword); },
      [&typed](QtUi::ModalDialogBase& d, int result) {
        // TakePassword runs for every result the callback sees, so the field is wiped each time;
        // the text is kept, by swapping buffers rather than copying, only for Use password, and
        // wiped otherwise.
        BaseString t = static_cast<AuthenticateDlg&>(d).TakePassword();
        if (result == int(AuthAnswer::UsePassword)) {
          typed.str().swap(t.str());
        } else {
          WipeText(t);
        }
      });
  if (r == int(AuthAnswer::UsePassword)) {
    password.str().swap(typed.str());
    return AuthAnswer::UsePassword;
  }
  // Any other result, including a negative one, counts as Cancel.
  return r == int(AuthAnswer::ScanAgain) ? AuthAnswer::ScanAgain : AuthAnswer::Cancel;
}

}  // namespace Gui

BaseFace* SafeArchiveQt_CreateDialogs(char* why, size_t whySize) {
  std::string reason;
  try {
    // The mutex serialises creation; the pointer is never freed, so the backend outlives static
    // destruction.
    static std::mutex mutex;
    // One backend per process, kept to its end (the library is never unloaded).
    static FacePtr<Gui::QtDialogs>* dialogs = new FacePtr<Gui::QtDialogs>;
    std::lock_guard lock(mutex);
    // A failed Create leaves the pointer null, so a later call tries again.
    if (!*dialogs) *dialogs = Gui::QtDialogs::Create(reason);
    // Returns an owned reference; the static one remains for later calls.
    if (*dialogs) return Object::AsBase(*dialogs).Detach();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (why != nullptr && whySize > 0) {
    // Truncates to fit with room for the terminator: with whySize 8, a 20-character reason becomes
    // its first 7 characters and a NUL.
    const size_t n = std::min(reason.size(), whySize - 1);
    reason.copy(why, n);
    why[n] = '\0';
  }
  return nullptr;
}
