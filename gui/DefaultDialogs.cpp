#include "gui/DefaultDialogs.h"

#include <unistd.h>

#include "gui/NonInteractiveDialogs.h"
#include "gui/TerminalDialogs.h"

namespace Gui {

FacePtr<OperationDialogs> CreateDefaultOperationDialogs() {
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) return MakeObject<TerminalDialogs>();
  return MakeObject<NonInteractiveDialogs>();
}

}  // namespace Gui
