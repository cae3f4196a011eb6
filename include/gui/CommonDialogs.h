// What the system says to the user outside the operation dialogs: errors,
// message boxes, and the question asked when the user's own key did not open
// an archive. "CID_Gui::CommonDialogs" gives the backend of this process:
// its chosen operation dialogs when they offer both interfaces below
// (Gui::OperationDialogsChoice), else the Qt dialogs when a display is named
// and Qt starts, else the terminal when standard input and error are
// terminals, else one that asks nobody.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"

class Error;

namespace Gui {

inline constexpr const char16_t kCommonDialogsClsid[] = u"CID_Gui::CommonDialogs";

// Button identifiers a message box returns.
namespace Button {
inline constexpr int32_t Ok = 1;
inline constexpr int32_t Cancel = 2;
inline constexpr int32_t Abort = 3;
inline constexpr int32_t Retry = 4;
inline constexpr int32_t Ignore = 5;
inline constexpr int32_t Yes = 6;
inline constexpr int32_t No = 7;
inline constexpr int32_t TryAgain = 10;
inline constexpr int32_t Continue = 11;
}  // namespace Button

// Message-box style words: the buttons in bits 0xF, the icon in bits 0xF0.
namespace Style {
inline constexpr uint32_t Ok = 0x0;
inline constexpr uint32_t OkCancel = 0x1;
inline constexpr uint32_t AbortRetryIgnore = 0x2;
inline constexpr uint32_t YesNoCancel = 0x3;
inline constexpr uint32_t YesNo = 0x4;
inline constexpr uint32_t RetryCancel = 0x5;
inline constexpr uint32_t CancelTryContinue = 0x6;
inline constexpr uint32_t IconError = 0x10;
inline constexpr uint32_t IconQuestion = 0x20;
inline constexpr uint32_t IconExclamation = 0x30;
inline constexpr uint32_t IconInformation = 0x40;
}  // namespace Style

// Behaviour flags of the general message box.
namespace BoxFlag {
inline constexpr uint32_t DisableOthers = 0x3;  // either bit: the caller's other windows wait
inline constexpr uint32_t Foreground = 0x4;
inline constexpr uint32_t Topmost = 0x8;
inline constexpr uint32_t OwnTaskbarButton = 0x10;
inline constexpr uint32_t ToolWindow = 0x20;
inline constexpr uint32_t NoClose = 0x100;    // no close button; ignored below three buttons
inline constexpr uint32_t NoCaption = 0x200;
inline constexpr uint32_t HelpButton = 0x1000;
inline constexpr uint32_t DefaultMask = 0x30000;  // 0x10000 per step: the second, third, fourth
}  // namespace BoxFlag

struct CommonDialogs : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Gui::CommonDialogs";
  using Base = BaseFace;
  // 1. Shows the error with every layer; an error that carries the
  // cancellation code 0xE7210002 in any layer shows nothing.
  virtual void ShowError(const Error& error, uint64_t owner) = 0;
  // 2. A message box: text, caption and style word; returns the identifier
  // of the button chosen (Button::...); a box closed without a choice gives
  // Button::Cancel.
  virtual int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                             uint32_t style) = 0;
  // 3. The general message box: free button captions in order, BoxFlag bits,
  // a help context, and a check box when checkBoxCaption is not empty
  // (checkBoxState goes in as its initial and comes out as its final state).
  // icon is a style word's icon bits (0x10 ... 0x40, 0 none). Returns the
  // index of the pressed button, or -1 when the box was closed without one.
  virtual int32_t GeneralMessageBox(uint64_t owner, const BaseString& text,
                                    const BaseString& caption, uint32_t icon,
                                    const std::vector<BaseString>& buttons, uint32_t flags,
                                    uint32_t helpContext, const BaseString& checkBoxCaption,
                                    bool& checkBoxState) = 0;
};

// The answers of the authentication dialog.
namespace AuthAnswer {
inline constexpr uint32_t ScanAgain = 4116;
inline constexpr uint32_t UsePassword = 4117;
inline constexpr uint32_t Cancel = 2;
}  // namespace AuthAnswer

// "The user's key did not open the archive": scan again (check the user
// again), use the backup password typed, or give up.
struct AuthenticationDialog : BaseFace {
  static constexpr const char16_t IID[] = u"IID_SafeArchive::AuthenticateDlg";
  using Base = BaseFace;
  // Returns an AuthAnswer; password receives what the user typed (offered
  // only when the archive has a password).
  virtual uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
                       BaseString& password) = 0;
};

}  // namespace Gui
