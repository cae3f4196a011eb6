/*
 * Turns the --ui option into one of three dialog backends from the module, and can make that
 * backend the process-wide choice. UiFrom picks the mode, CreateDialogs builds the matching
 * backend, and ChooseDialogs registers it.
 */
#include "tools/safearchive/Dialogs.h"

#include <unistd.h>

#include "durev/Error.h"
#include "durev/Object.h"

namespace Tool {
namespace {

constexpr char16_t kQtDialogs[] = u"CID_Gui::QtOperationDialogs";
constexpr char16_t kTerminalDialogs[] = u"CID_Gui::TerminalOperationDialogs";
constexpr char16_t kNonInteractiveDialogs[] = u"CID_Gui::NonInteractiveOperationDialogs";

// "qt-unavailable(<why>)" as the module raises it: the reason alone.
std::string Reason(const Error& e) {
  // Takes the description at the highest layer index and strips its wrapper. In "qt-unavailable(no
  // display)" the '(' is at 14 and the text ends in ')', so the substring from 15 of length
  // 26-14-2=10 is "no display". Text without both parentheses is returned whole.
  std::string text = e.GetDescription(e.GetLayerCount() - 1).ToUtf8();
  const size_t open = text.find('(');
  if (open != std::string::npos && !text.empty() && text.back() == ')') {
    text = text.substr(open + 1, text.size() - open - 2);
  }
  return text;
}

}  // namespace

Cli::OptionSpec UiOption() {
  return {"ui", 0, "MODE", false,
          "qt|terminal|none: how to ask and show progress (default: terminal when standard "
          "input and error are terminals, else none)"};
}

Ui UiFrom(const Cli::Options& options) {
  const bool terminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
  const std::string mode = options.Get("ui", terminal ? "terminal" : "none");
  if (mode == "qt") return Ui::Qt;
  if (mode == "terminal") return Ui::Terminal;
  if (mode == "none") return Ui::None;
  throw Cli::UsageError("--ui takes qt, terminal or none, not '" + mode + "'");
}

FacePtr<Gui::OperationDialogs> CreateDialogs(Invocation& call, Ui ui) {
  switch (ui) {
    case Ui::Qt:
      try {
        return call.Module().Create<Gui::OperationDialogs>(kQtDialogs);
      } catch (const Error& e) {
        // Only the Qt backend's failure is turned into a usage error. Errors from the terminal and
        // non-interactive backends pass through unchanged.
        throw Cli::UsageError("--ui=qt: Qt cannot show dialogs here: " + Reason(e));
      }
    case Ui::Terminal:
      return call.Module().Create<Gui::OperationDialogs>(kTerminalDialogs);
    case Ui::None:
      break;
  }
  // Ui::None, and any value outside the enum, gets the non-interactive backend.
  return call.Module().Create<Gui::OperationDialogs>(kNonInteractiveDialogs);
}

void ChooseDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) {
  // When the choice object cannot be created, nothing is registered and no error is raised.
  if (auto choice =
          Object::Create<Gui::OperationDialogsChoice>(Gui::kOperationDialogsChoiceClsid)) {
    choice->Set(dialogs);
  }
}

}  // namespace Tool
