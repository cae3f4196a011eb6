// The backend a run uses when its caller chose none: the Qt dialogs when a
// display is named and they start, else the terminal when both
// standard input and standard error are terminals, else the non-interactive
// backend (every question then fails instead of waiting for an answer).
#pragma once
#include "gui/OperationDialogs.h"

namespace Gui {
FacePtr<OperationDialogs> CreateDefaultOperationDialogs();
// The dialogs this process chose (Gui::OperationDialogsChoice), else a new
// default backend: what "CID_Gui::OperationDialogs" gives.
FacePtr<OperationDialogs> ProcessOperationDialogs();
}
