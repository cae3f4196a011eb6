// How the tool shows its dialogs: --ui=qt|terminal|none on the commands that
// can show them. Without --ui the tool asks on the terminal when standard
// input and standard error are terminals, else nobody (flags decide), whether
// or not a display is there: a command line answers where it was typed.
#pragma once
#include "gui/OperationDialogs.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Session.h"

namespace Tool {

enum class Ui { Qt, Terminal, None };

Cli::OptionSpec UiOption();
// --ui, else the default above; UsageError for another value.
Ui UiFrom(const Cli::Options& options);
// The module's backend for ui, with the policies given. --ui=qt where Qt
// cannot start raises UsageError saying why.
FacePtr<Gui::OperationDialogs> CreateDialogs(Invocation& call, Ui ui);
// Makes dialogs the process's choice, so that what the module asks on its
// own (the authentication of an archive) is asked the same way.
void ChooseDialogs(const FacePtr<Gui::OperationDialogs>& dialogs);

}  // namespace Tool
