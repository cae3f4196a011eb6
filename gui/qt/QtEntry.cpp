// libsafearchive-qt.so: the Qt dialogs, loaded by the module when a display
// is there. Its entry point is SafeArchiveQt_CreateDialogs (QtDialogs.h).
#include "gui/qt/QtDialogs.h"
