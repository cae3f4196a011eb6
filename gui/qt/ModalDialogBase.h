// The base of every Qt dialog of the system.
//
// A handler that throws ends its dialog: the exception is kept and the run
// that opened the dialog throws it again, so a failure inside a dialog
// reaches the code that opened it. The modal loops of one thread are kept in
// a thread-local record (innermost last) with the dialog whose handler
// opened each: a dialog that ends while loops opened from its handlers are
// still up ends those first, innermost first and with the same error,
// because a handler (and so its dialog's run) can return only after them.
//
// RunDialog shows a dialog for a caller on any thread: the dialog is made
// and run on the GUI thread while the caller waits interruptibly; an
// interruption ends the dialog and raises Error 0xE7210003 in the caller.
#pragma once
#include <QDialog>
#include <exception>
#include <functional>
#include <vector>

class BaseString;
class QPushButton;

namespace Gui::QtUi {

class ModalDialogBase : public QDialog {
 public:
  // resourceId names the dialog (its object name, e.g. "4101").
  explicit ModalDialogBase(const char* resourceId, QWidget* parent = nullptr);
  ~ModalDialogBase() override;

  // Runs a modal loop on the calling (GUI) thread; returns the dialog's
  // result or throws what a handler threw, or the error it was ended with.
  int Exec();
  // Shows the dialog without a loop of its own; finished gets the result and
  // the error (null when none) on the GUI thread when the dialog ends.
  void OpenAsync(std::function<void(int result, std::exception_ptr error)> finished);
  // Ends the dialog with error (the first one stays) and every loop opened
  // above it on this thread.
  void EndWithError(std::exception_ptr error);
  // Ends the dialog with result (QDialog::done); a closed dialog ends with -1.
  void done(int result) override;
  void reject() override;

  // Whether the window's close button and Escape close the dialog.
  void SetClosable(bool closable);

  // A handler guarded as above, for Qt's connect.
  template <class F>
  auto Guarded(F f) {
    return [this, f = std::move(f)]() {
      HandlerScope scope(this);
      try {
        f();
      } catch (...) {
        EndWithError(std::current_exception());
      }
    };
  }

  // A button with its identifier as object name that ends the dialog with it.
  QPushButton* AddButton(int id, const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Marks the dialog whose handler runs on this thread, so that a loop
  // opened meanwhile is known as one of its own.
  class HandlerScope {
   public:
    explicit HandlerScope(ModalDialogBase* dialog);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
  };

  std::vector<ModalDialogBase*> nested_;  // loops opened from this dialog's handlers
  std::exception_ptr error_;
  std::function<void(int, std::exception_ptr)> finished_;
  bool closable_ = true;
  bool ended_ = false;
};

// Shows a dialog for the calling thread: make builds it on the GUI thread (in
// the caller's language), collect reads what it holds once it ended with a
// result (on the GUI thread). Returns the result; throws what the dialog
// threw, or 0xE7210003 when the caller was interrupted meanwhile.
int RunDialog(const std::function<ModalDialogBase*()>& make,
              const std::function<void(ModalDialogBase&, int)>& collect = {});

// A button's text from a label with "&" marks as Qt shows them.
QString ButtonText(const BaseString& label);
QString ToQt(const BaseString& text);

}  // namespace Gui::QtUi
