// The common dialogs in Qt: the error dialog (resource 5000) and the
// message box, both on ModalDialogBase.
#pragma once
#include <QString>
#include <vector>

#include "durev/Error.h"
#include "gui/qt/ModalDialogBase.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QPlainTextEdit;

namespace Gui {

// Every layer of an error, one row each ("Code", "Description"), under the
// error's formatted text. Starts collapsed; 5001 shows and hides the rows.
class ErrorDialog final : public QtUi::ModalDialogBase {
 public:
  explicit ErrorDialog(const Error& error, QWidget* parent = nullptr);
  bool Expanded() const { return expanded_; }
  void SetExpanded(bool expanded);

 private:
  QTreeWidget* list_;
  QPushButton* details_;
  // The language the dialog was opened in: the toggle's label follows it,
  // though the toggle runs on a thread of no particular language.
  const uint32_t language_;
  bool expanded_ = true;
};

// The general message box: the buttons as given (1024, 1025, ... in order;
// Help is 9), an optional check box, the default button by the flags. Its
// run ends with the 1-based number of the pressed button, -1 when closed.
class MsgBoxImpl final : public QtUi::ModalDialogBase {
 public:
  MsgBoxImpl(const BaseString& text, const BaseString& caption, uint32_t icon,
             const std::vector<BaseString>& buttons, uint32_t flags,
             const BaseString& checkBoxCaption, bool checkBoxState, QWidget* parent = nullptr);
  bool CheckBoxState() const;

 private:
  QCheckBox* checkBox_ = nullptr;
};

// The general form's answer from a finished run: the button index, -1 for
// a closed box or a number beyond the list; 0 raises "msgbox-fail 0".
int32_t MessageBoxIndex(int runResult, size_t buttonCount);

}  // namespace Gui
