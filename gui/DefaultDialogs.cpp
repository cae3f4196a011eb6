/*
 * Keeps one OperationDialogs choice for the whole process and registers the factories that hand
 * out dialogs by class id. Every OperationDialogsChoiceImpl reads and writes the same static
 * Choice under its mutex. ProcessOperationDialogs returns that choice, or else builds a fresh
 * default backend (Qt when a display is named and it loads, then the terminal, then the
 * non-interactive one). The common-dialogs factory reuses the choice only when the chosen object
 * also answers CommonDialogs and AuthenticationDialog.
 */
#include "gui/DefaultDialogs.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "durev/Object.h"
#include "gui/CommonDialogs.h"
#include "gui/NonInteractiveDialogs.h"
#include "gui/QtBackend.h"
#include "gui/TerminalDialogs.h"

namespace Gui {

namespace {

// The process-wide choice (Gui::OperationDialogsChoice).
struct Choice {
  std::mutex mutex;
  FacePtr<OperationDialogs> dialogs;
};

// A function-local static is built on first use, so the choice works no matter which file's static
// initializers run first.
Choice& TheChoice() {
  static Choice choice;
  return choice;
}

// The pointer is copied under the lock, so the caller keeps its own reference after the lock is
// released.
FacePtr<OperationDialogs> Chosen() {
  Choice& choice = TheChoice();
  std::lock_guard lock(choice.mutex);
  return choice.dialogs;
}

// Every instance sets the one choice of the process.
class OperationDialogsChoiceImpl final
    : public Object::Impl<OperationDialogsChoiceImpl, OperationDialogsChoice> {
 public:
  void Set(const FacePtr<OperationDialogs>& dialogs) override {
    FacePtr<OperationDialogs> previous;
    Choice& choice = TheChoice();
    {
      std::lock_guard lock(choice.mutex);
      previous = std::exchange(choice.dialogs, dialogs);
    }
    // The previous choice goes outside the lock: its release may run anything.
  }
  FacePtr<OperationDialogs> Get() override { return Chosen(); }
};

}  // namespace

FacePtr<OperationDialogs> CreateDefaultOperationDialogs() {
  if (DisplayNamed()) {
    std::string why;
    // The reason Qt failed to load is not used; the next backend is tried instead.
    if (FacePtr<OperationDialogs> qt = LoadQtDialogs(why)) return qt;
  }
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) return MakeObject<TerminalDialogs>();
  return MakeObject<NonInteractiveDialogs>();
}

FacePtr<OperationDialogs> ProcessOperationDialogs() {
  // Nothing is cached: each call made with no choice set builds a new default backend.
  if (FacePtr<OperationDialogs> chosen = Chosen()) return chosen;
  return CreateDefaultOperationDialogs();
}

namespace {

FacePtr<BaseFace> CreateProcessOperationDialogs() {
  return Object::AsBase(ProcessOperationDialogs());
}

// The chosen dialogs when they ask the common questions too, else the default.
FacePtr<BaseFace> CreateDefaultCommonDialogs() {
  if (FacePtr<OperationDialogs> chosen = Chosen()) {
    if (chosen.Cast<CommonDialogs>() && chosen.Cast<AuthenticationDialog>()) {
      return Object::AsBase(chosen);
    }
  }
  return Object::AsBase(CreateDefaultOperationDialogs());
}

// Three class ids map to creators: common dialogs, the process's operation dialogs and the setter
// of the choice.
Module::FactoryRegistration g_commonDialogs{
    {kCommonDialogsClsid, &CreateDefaultCommonDialogs},
    {kOperationDialogsClsid, &CreateProcessOperationDialogs},
    {kOperationDialogsChoiceClsid, &Object::CreatorOf<OperationDialogsChoiceImpl>}};

}  // namespace

}  // namespace Gui
