// The Qt dialogs, from libsafearchive-qt.so in the module's own folder.
#pragma once
#include <string>

#include "gui/OperationDialogs.h"

namespace Gui {

inline constexpr const char16_t kQtOperationDialogsClsid[] = u"CID_Gui::QtOperationDialogs";

// True when the environment names a display ($WAYLAND_DISPLAY, $DISPLAY, or
// QT_QPA_PLATFORM set).
bool DisplayNamed();
// The process's Qt backend (it answers Gui::CommonDialogs and
// Gui::AuthenticationDialog too); null, with why, when the library is missing
// or Qt cannot start here.
FacePtr<OperationDialogs> LoadQtDialogs(std::string& why);

}  // namespace Gui
