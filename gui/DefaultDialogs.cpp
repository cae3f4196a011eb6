#include "gui/DefaultDialogs.h"

#include <unistd.h>

#include "durev/Object.h"
#include "gui/CommonDialogs.h"
#include "gui/NonInteractiveDialogs.h"
#include "gui/TerminalDialogs.h"

namespace Gui {

FacePtr<OperationDialogs> CreateDefaultOperationDialogs() {
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) return MakeObject<TerminalDialogs>();
  return MakeObject<NonInteractiveDialogs>();
}

namespace {

FacePtr<BaseFace> CreateDefaultCommonDialogs() { return Object::AsBase(CreateDefaultOperationDialogs()); }

Module::FactoryRegistration g_commonDialogs{{kCommonDialogsClsid, &CreateDefaultCommonDialogs}};

}  // namespace

}  // namespace Gui
