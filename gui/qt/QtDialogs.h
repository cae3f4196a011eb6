// The Qt backend as one object: the operation dialogs, the common dialogs
// and the authentication question ("CID_Gui::QtOperationDialogs").
#pragma once
#include <string>

#include "durev/Impl.h"
#include "gui/CommonDialogs.h"
#include "gui/OperationDialogs.h"
#include "gui/StandingPolicies.h"

namespace Gui {

class QtDialogs final
    : public Object::Impl<QtDialogs, OperationDialogs, OperationDialogsSetup, CommonDialogs,
                          AuthenticationDialog> {
 public:
  // The backend of this process; null with why when Qt cannot start here.
  static FacePtr<QtDialogs> Create(std::string& why);

  FacePtr<ProgressDialog> CreateProgressDialog(const BaseString& caption) override;
  uint32_t AskOverwrite(const BaseString& path, bool singleItem) override;
  uint32_t AskError(const BaseString& line1, const BaseString& line2, const BaseString& path,
                    bool singleItem) override;
  OverwritePolicy GetOverwritePolicy() override;
  ErrorPolicy GetErrorPolicy() override;
  void SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) override;

  void ShowError(const Error& error, uint64_t owner) override;
  int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                     uint32_t style) override;
  // The owner of a box cannot be checked here: any owner other than 0
  // counts as a window, and a box without one is topmost and has no Help.
  int32_t GeneralMessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                            uint32_t icon, const std::vector<BaseString>& buttons, uint32_t flags,
                            uint32_t helpContext, const BaseString& checkBoxCaption,
                            bool& checkBoxState) override;
  uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
               BaseString& password) override;

  // Dialog 4104, which no operation opens: 4123 (continue) or 2.
  uint32_t AskFolderAccess();

 private:
  StandingPolicies policies_;
};

}  // namespace Gui

// The library's one entry point, found by the module with dlsym: an owned
// reference to the process's Qt backend, or null with the reason in why.
extern "C" __attribute__((visibility("default"))) BaseFace* SafeArchiveQt_CreateDialogs(
    char* why, size_t whySize);
