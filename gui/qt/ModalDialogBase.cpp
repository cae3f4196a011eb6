#include "gui/qt/ModalDialogBase.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "durev/BaseString.h"
#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Nls.h"
#include "durev/Object.h"
#include "gui/qt/QtRuntime.h"

namespace Gui::QtUi {
namespace {

// The modal loops of this thread, innermost last, and the dialogs whose
// handlers run now, innermost last.
thread_local std::vector<ModalDialogBase*> tLoops;
thread_local std::vector<ModalDialogBase*> tHandlers;

}  // namespace

QString ToQt(const BaseString& text) {
  const std::u16string& s = text.str();
  return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

QString ButtonText(const BaseString& label) { return ToQt(label); }

ModalDialogBase::ModalDialogBase(const char* resourceId, QWidget* parent) : QDialog(parent) {
  setObjectName(QString::fromLatin1(resourceId));
}

ModalDialogBase::~ModalDialogBase() {
  tLoops.erase(std::remove(tLoops.begin(), tLoops.end(), this), tLoops.end());
}

QPushButton* ModalDialogBase::AddButton(int id, const QString& text) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(QString::number(id));
  button->setAutoDefault(false);
  connect(button, &QPushButton::clicked, this, Guarded([this, id] { done(id); }));
  return button;
}

ModalDialogBase::HandlerScope::HandlerScope(ModalDialogBase* dialog) { tHandlers.push_back(dialog); }

ModalDialogBase::HandlerScope::~HandlerScope() { tHandlers.pop_back(); }

int ModalDialogBase::Exec() {
  // The opener's handler is on the stack below this loop, so the opener
  // outlives it.
  ModalDialogBase* opener = tHandlers.empty() ? nullptr : tHandlers.back();
  if (opener) opener->nested_.push_back(this);
  tLoops.push_back(this);
  const int result = exec();
  tLoops.erase(std::remove(tLoops.begin(), tLoops.end(), this), tLoops.end());
  if (opener) {
    auto& nested = opener->nested_;
    nested.erase(std::remove(nested.begin(), nested.end(), this), nested.end());
  }
  if (error_) std::rethrow_exception(error_);
  return result;
}

void ModalDialogBase::OpenAsync(std::function<void(int, std::exception_ptr)> finished) {
  finished_ = std::move(finished);
  setWindowModality(Qt::ApplicationModal);
  show();
  raise();
  activateWindow();
}

void ModalDialogBase::EndWithError(std::exception_ptr error) {
  if (!error_) error_ = error;
  if (ended_) return;  // a loop that ended late rethrows into a handler of a dialog gone
  // Copy first: an inner loop leaves the record only when its run returns.
  const std::vector<ModalDialogBase*> nested = nested_;
  for (auto it = nested.rbegin(); it != nested.rend(); ++it) (*it)->EndWithError(error);
  done(-1);
}

void ModalDialogBase::done(int result) {
  QDialog::done(result);
  if (ended_) return;
  ended_ = true;
  if (finished_) {
    auto finished = std::move(finished_);
    finished_ = nullptr;
    finished(result, error_);
  }
}

void ModalDialogBase::reject() {
  if (closable_) done(-1);
}

void ModalDialogBase::SetClosable(bool closable) {
  closable_ = closable;
  setWindowFlag(Qt::WindowCloseButtonHint, closable);
}

void ModalDialogBase::closeEvent(QCloseEvent* event) {
  if (!closable_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void ModalDialogBase::keyPressEvent(QKeyEvent* event) {
  // The help key asks nothing here.
  if (event->key() == Qt::Key_F1 || event->key() == Qt::Key_Help) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

namespace {

// One caller's dialog, shared by the caller and the GUI thread.
struct Call {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int result = -1;
  std::exception_ptr error;
  FacePtr<Mt::EventBasedBlocker> event;
  ModalDialogBase* dialog = nullptr;  // GUI thread only

  void Finish(int r, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      result = r;
      error = e;
      done = true;
    }
    cv.notify_all();
    event->Set();
  }
  void WaitDone() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace

int RunDialog(const std::function<ModalDialogBase*()>& make,
              const std::function<void(ModalDialogBase&, int)>& collect) {
  if (OnGuiThread()) {
    std::unique_ptr<ModalDialogBase> dialog(make());
    const int result = dialog->Exec();
    if (collect) collect(*dialog, result);
    return result;
  }
  Mt::CheckInterruption();
  auto call = std::make_shared<Call>();
  call->event = Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker");
  if (!call->event) throw Error::Internal("commdlg", ErrorCode::Internal, "dlg-no-event");
  const uint32_t language = Nls::RudivGetLangId();
  PostToGui([call, make, collect, language] {
    try {
      ModalDialogBase* dialog = nullptr;
      {
        LanguageScope scope(language);
        dialog = make();
      }
      call->dialog = dialog;
      dialog->OpenAsync([call, dialog, collect](int result, std::exception_ptr error) {
        if (!error && collect) {
          try {
            collect(*dialog, result);
          } catch (...) {
            error = std::current_exception();
          }
        }
        call->dialog = nullptr;
        dialog->deleteLater();
        call->Finish(result, error);
      });
    } catch (...) {
      call->Finish(-1, std::current_exception());
    }
  });
  try {
    call->event->Wait(Mt::kInfinite);
  } catch (...) {
    // Interrupted: the dialog ends with the interruption, which is raised
    // here once the GUI thread has let go of it. Tasks run in order, so the
    // dialog exists by now unless it has ended already.
    PostToGui([call] {
      if (call->dialog) call->dialog->EndWithError(std::make_exception_ptr(Mt::InterruptedError()));
    });
    call->WaitDone();
    throw;
  }
  call->WaitDone();
  if (call->error) std::rethrow_exception(call->error);
  return call->result;
}

}  // namespace Gui::QtUi
