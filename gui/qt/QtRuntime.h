// Where the Qt dialogs run. A process that has a QApplication of its own gets
// its dialogs on that application's thread; any other process gets a GUI
// thread of the library's own, started on first use with a QApplication on
// it. Qt ends a process that cannot reach its display, so the display is
// tried first and a reason is given instead.
#pragma once
#include <functional>
#include <string>

#include "durev/Nls.h"

namespace Gui::QtUi {

// Why no QApplication can be made here (empty when one can): no display
// named, the platform plugin missing, or a display that does not answer.
// platform receives the plugin to start, empty to leave it to Qt
// (QT_QPA_PLATFORM set).
std::string WhyQtCannotStart(std::string& platform);

// Makes sure a GUI thread runs; false, with why, when none can.
bool StartGui(std::string& why);
// True on the thread of the QApplication the dialogs use.
bool OnGuiThread();
// Queues fn for the GUI thread (StartGui first). fn must not throw.
void PostToGui(std::function<void()> fn);
// Runs fn on the GUI thread and waits for it, not interruptibly; inline on
// the GUI thread. An exception of fn reaches the caller.
void RunOnGuiThread(const std::function<void()>& fn);

// Makes language (a Windows language identifier) the calling thread's
// user-interface language while it lives: texts of a dialog built for a
// caller on another thread are in the caller's language.
class LanguageScope {
 public:
  explicit LanguageScope(uint32_t language);
  ~LanguageScope();
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  bool changed_ = false;
  FacePtr<Nls::Language> previous_;
};

}  // namespace Gui::QtUi
