// The operation dialogs in Qt: progress (4100), overwrite (4101), item error
// (4102), authentication (4103) and folder access (4104). Every control
// carries its resource identifier as its object name.
#pragma once
#include <QPixmap>
#include <QString>

#include "durev/BaseString.h"
#include "gui/OperationDialogs.h"
#include "gui/ProgressDialogBase.h"
#include "gui/qt/ModalDialogBase.h"
#include "messages/Msg.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace Gui {

// The title image: <install dir>/rsc/<fileName>, the install directory being
// the machine's (else the user's) property "InstallDir" of
// "Tolmarine\1.0" (properties.ini), drawn over opaque black. A null pixmap when
// either is missing or the file is no image.
QPixmap LoadTitleImage(const char16_t* fileName);

// A label that shortens its text in the middle to fit (paths).
class PathLabel;

class OverwriteDialog final : public QtUi::ModalDialogBase {
 public:
  OverwriteDialog(const BaseString& path, bool singleItem, QWidget* parent = nullptr);
};

class ItemErrorDialog final : public QtUi::ModalDialogBase {
 public:
  ItemErrorDialog(const BaseString& line1, const BaseString& line2, const BaseString& path,
                  bool singleItem, QWidget* parent = nullptr);
};

class AuthenticateDlg final : public QtUi::ModalDialogBase {
 public:
  AuthenticateDlg(const BaseString& archivePath, bool archiveHasPassword,
                  QWidget* parent = nullptr);
  // What was typed; the field is wiped as far as Qt lets it.
  BaseString TakePassword();

 private:
  QLineEdit* password_;
};

class FolderAccessDialog final : public QtUi::ModalDialogBase {
 public:
  explicit FolderAccessDialog(QWidget* parent = nullptr);
};

// The progress dialog's window, made and used on the GUI thread. It reads
// the owner's model under the owner's lock on a timer, ticks the per-item
// animation once a second, and presses the owner's Cancel.
class QtProgressDialog;
class ProgressWindow final : public QtUi::ModalDialogBase {
 public:
  ProgressWindow(QtProgressDialog& owner, const BaseString& caption);
  // Shows the state of the owner now (the timer does it ten times a second).
  void Refresh();
  // One animation tick.
  void Tick();

 private:
  QtProgressDialog& owner_;
  QProgressBar* bar_;
  QTreeWidget* list_;
  QPushButton* cancel_;
  QLabel* notice_;
  int rowsShown_ = 0;
  const uint32_t language_;  // the language the window was made in
};

class QtProgressDialog final : public ProgressDialogBase {
 public:
  explicit QtProgressDialog(BaseString caption) : ProgressDialogBase(std::move(caption)) {}
  ~QtProgressDialog() override;

  void StartItem(const BaseString& name, uint32_t sizeKiB) override;
  void FinishItem(ItemStatus status) override;

  // The window while the dialog is shown (GUI thread only), for tests.
  ProgressWindow* Window() const { return window_; }

 protected:
  void Show() override;
  void Hide() override;
  void ModalLoop() override;

 private:
  friend class ProgressWindow;
  // A row's status is drawn in the dialog's language, whichever thread's
  // language the working thread has.
  struct Row {
    Msg::Id status;
    BaseString name;
  };
  std::vector<Row> rows_;  // under mutex_
  ProgressWindow* window_ = nullptr;
};

}  // namespace Gui
