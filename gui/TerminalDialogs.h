// The terminal backend: the progress dialog is one status line redrawn in place
// on the output (at most ten times a second), questions are answered by a key,
// and Ctrl-C presses Cancel (the current file finishes first; a second Ctrl-C
// ends the process).
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "durev/Impl.h"
#include "gui/CommonDialogs.h"
#include "gui/OperationDialogs.h"
#include "gui/ProgressModel.h"
#include "gui/StandingPolicies.h"

namespace Gui {

// The one status line and the questions share the output; a question hides
// the line until it is answered.
struct TerminalScreen {
  std::mutex mutex;
  int inputFd = 0;
  int outputFd = 2;
  bool questionActive = false;
  bool lineShown = false;

  void Write(const std::string& text);  // whole, retrying short writes
  // Draws the status line unless a question is up.
  void DrawLine(const std::string& line);
  void ClearLine();
  int Width();
};

// One button of a question: its answer and its label with the "&" mark.
struct TerminalButton {
  uint32_t answer;
  BaseString label;
};

// The status line for the model: caption, bar, counts and the current item,
// cut to width columns. Pure, for tests.
std::string RenderProgressLine(const ProgressModel& model, const BaseString& caption,
                               bool cancelling, size_t width);
// "[O]verwrite, O[v]erwrite all, [C]ancel": the labels with their keys marked.
std::string RenderButtons(const std::vector<TerminalButton>& buttons);
// The answer for one key: a button's accelerator (either case), Enter for the
// default button, Escape, Ctrl-C or end of input for Cancel; 0 for any other key.
// A question reads a whole escape sequence first: arrows and function keys
// answer nothing, Alt with a key counts as that key, and Escape is an ESC that
// nothing follows within 100 ms.
// key is a character (a code point): Greek, Cyrillic and other letters match
// their accelerators in either case as Latin ones do.
uint32_t AnswerForKey(int key, const std::vector<TerminalButton>& buttons, uint32_t defaultAnswer);
// The character a key press sent as UTF-8: lead is its first byte, next()
// gives each following byte (-1 when none comes). A byte below 0x80 is the
// character itself; a sequence that is cut short, malformed or beyond the
// 16-bit plane gives kNoKey, which answers nothing.
inline constexpr int kNoKey = -2;
int KeyFromUtf8(int lead, const std::function<int()>& next);

class TerminalDialogs final
    : public Object::Impl<TerminalDialogs, OperationDialogs, OperationDialogsSetup,
                          TerminalDialogsSetup, CommonDialogs, AuthenticationDialog> {
 public:
  TerminalDialogs();

  FacePtr<ProgressDialog> CreateProgressDialog(const BaseString& caption) override;
  uint32_t AskOverwrite(const BaseString& path, bool singleItem) override;
  uint32_t AskError(const BaseString& line1, const BaseString& line2, const BaseString& path,
                    bool singleItem) override;
  OverwritePolicy GetOverwritePolicy() override;
  ErrorPolicy GetErrorPolicy() override;

  void SetPolicies(OverwritePolicy overwrite, ErrorPolicy error) override;
  void SetStreams(int inputFd, int outputFd) override;

  // The error's layers, outermost first, on the output.
  void ShowError(const Error& error, uint64_t owner) override;
  // "<caption>: <text>" and the buttons of the style, answered by a key.
  int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                     uint32_t style) override;
  // The buttons as given, answered by their keys (Escape closes: -1 unless
  // the box cannot be closed); then the check box, if any, as a yes/no
  // question whose Enter keeps its state. No help here.
  int32_t GeneralMessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                            uint32_t icon, const std::vector<BaseString>& buttons, uint32_t flags,
                            uint32_t helpContext, const BaseString& checkBoxCaption,
                            bool& checkBoxState) override;
  // Scan again, use the backup password (read without echo), or cancel.
  uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
               BaseString& password) override;

 private:
  // One line typed without echo; empty at the end of input.
  BaseString ReadSecretLine();
  uint32_t Ask(const std::string& text, const std::vector<TerminalButton>& buttons,
               uint32_t defaultAnswer);

  std::shared_ptr<TerminalScreen> screen_;
  std::mutex questionMutex_;  // one question at a time
  StandingPolicies policies_;
};

}  // namespace Gui
