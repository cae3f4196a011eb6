// The raw notification source of Linux: systemd-logind's signals on the
// system bus and udev's block devices, turned into the numbered messages of
// include/system/SystemNotification.h:
//
//   Manager.PrepareForSleep(true)   536 / 4   (suspend/end/success: suspending now)
//   Manager.PrepareForSleep(false)  536 / 18, then 536 / 7 (resume automatic, normal)
//   Manager.SessionNew(id, path)    689 / 5   (user/logon), lParam the session number
//   Manager.SessionRemoved(id, ...) 689 / 6   (user/logoff)
//   Session.Lock on .../session/<id>    689 / 7   (user/lock)
//   Session.Unlock                      689 / 8   (user/unlock)
//   removable block device added    537 / 32768 (device/arrive), a volume record
//   removable block device removed  537 / 32772 (device/remove/end/success)
//
// Only signals sent by the current owner of the name org.freedesktop.login1
// are taken. The bus is the system bus that sd-bus finds (DBUS_SYSTEM_BUS_ADDRESS,
// else the standard socket). Without a bus the source starts all the same and
// reports nothing.
#pragma once
#include "durev/BaseFace.h"
#include "system/SystemNotification.h"

namespace Win32 {

// A new source, listening from the moment it returns (its matches are on the
// bus before it does); changes arrive on a thread of its own.
FacePtr<RawSystemNotificationSource> CreateLogindRawSource();

}  // namespace Win32
