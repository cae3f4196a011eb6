// The localized texts of the operation dialogs: captions, statics and button
// labels ("&" marks the accelerator key), in the user-interface language.
#pragma once
#include "durev/BaseString.h"

namespace Gui {

enum class OpText {
  Cancel,            // "&Cancel"
  InProgress,        // "Operation in progress..."
  CancelInProgress,  // the static shown once Cancel was pressed
  StatusColumn,      // "Status"
  FileNameColumn,    // "File name"
  Processing,
  Finished,
  Failed,
  Skipped,
  OverwriteCaption,   // "Overwrite file"
  OverwriteQuestion,  // "File exists. Overwrite?"
  Overwrite,
  Skip,
  OverwriteAll,
  SkipAll,
  ErrorCaption,  // "Error"
  Ignore,
  IgnoreAll,
  // Message boxes and the authentication question.
  Ok,
  Yes,
  No,
  Abort,
  Retry,
  TryAgain,
  Continue,
  AuthCaption,     // "Authentication failed"
  ScanAgain,       // "&Scan again"
  UsePassword,     // "Use password"
  BackupPassword,  // "&Backup password:"
  // Message boxes, the error dialog and the folder access note.
  CancelPlain,          // "Cancel", without an accelerator
  Help,                 // "Help"
  DontDisplayAgain,     // "Don't display this message again"
  DetailsMore,          // "&Details >>"
  DetailsLess,          // "&Details <<"
  CodeColumn,           // "Code"
  DescriptionColumn,    // "Description"
  ErrorDialogCaption,   // the error dialog's caption
  FolderAccessCaption,  // "Folder Access Denied"
  FolderAccessText,     // "You'll need to provide administrator permission ..."
};

BaseString GetOpText(OpText id);

// A button label without its accelerator mark, and the accelerator key
// (lower case; 0 when the label has none).
BaseString StripAccelerator(const BaseString& label);
char16_t AcceleratorKey(const BaseString& label);

}  // namespace Gui
