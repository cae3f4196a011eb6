// The backend that asks nobody: each run starts with the policies it was
// given, and questions take answers from a script. A question with no answer
// left raises an Error, so a run without a terminal never blocks.
#pragma once
#include <deque>
#include <memory>
#include <mutex>

#include "durev/Impl.h"
#include "gui/CommonDialogs.h"
#include "gui/OperationDialogs.h"
#include "gui/StandingPolicies.h"

namespace Gui {

class NonInteractiveDialogs final
    : public Object::Impl<NonInteractiveDialogs, OperationDialogs, OperationDialogsSetup,
                          ScriptedDialogs, CommonDialogs, AuthenticationDialog> {
 public:
  // The script is shared with the progress dialogs this backend makes.
  struct Script {
    std::mutex mutex;
    std::deque<uint32_t> answers;
    std::deque<BaseString> passwords;
    std::vector<std::string> transcript;
    uint32_t itemsStarted = 0;
    uint32_t cancelDuringItem = UINT32_MAX;
    void Record(std::string line);
  };

  NonInteractiveDialogs();

  FacePtr<ProgressDialog> CreateProgressDialog(const BaseString& caption) override;
  uint32_t AskOverwrite(const BaseString& path, bool singleItem) override;
  uint32_t AskError(const BaseString& line1, const BaseString& line2, const BaseString& path,
                    bool singleItem) override;
  OverwritePolicy GetOverwritePolicy() override;
  ErrorPolicy GetErrorPolicy() override;

  void SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) override;

  void QueueAnswer(uint32_t answer) override;
  void CancelDuringItem(uint32_t index) override;
  std::vector<std::string> GetTranscript() override;
  void QueuePassword(const BaseString& password) override;

  // Writes the error to standard error (recorded as "show-error <outer text>").
  void ShowError(const Error& error, uint64_t owner) override;
  // An OK box answers OK; any other box takes the next queued answer (one of
  // its buttons), or is closed (Cancel) when none is queued.
  // Recorded as "msgbox <caption> | <text> | <style>".
  int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                     uint32_t style) override;
  // One button answers 0; any other box takes the next queued answer as the
  // index of a button, or is closed (-1) when none is queued. The check box
  // keeps its state. Recorded as "general-msgbox <caption> | <text> | <b1>,<b2>...".
  int32_t GeneralMessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                            uint32_t icon, const std::vector<BaseString>& buttons, uint32_t flags,
                            uint32_t helpContext, const BaseString& checkBoxCaption,
                            bool& checkBoxState) override;
  // Takes the next queued answer (none: Cancel) and, for UsePassword, the
  // next queued password. Recorded as "authenticate? <path> password|nopassword".
  uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
               BaseString& password) override;

 private:
  uint32_t NextAnswer(const char* question, const BaseString& path);

  std::shared_ptr<Script> script_;
  StandingPolicies policies_;
};

}  // namespace Gui
