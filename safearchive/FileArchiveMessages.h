// The user-facing texts of the file archive and its streams, and the codes
// they travel with.
#pragma once
#include <cstdint>

#include "durev/BaseString.h"

namespace SafeArchive {

// The layer "Archive file was not opened..." carries this code.
inline constexpr uint32_t kOpenFailedCode = 0xE7210000;

enum class FileArchiveText {
  Closed,             // "Operation cannot be done because the file archive is closed."
  ArchiveMissing,     // "Archive file does not exist."
  NotOpened,          // "Archive file was not opened. Read/write access to file was denied."
  UnsupportedMethod,  // "The file you are trying to open is encrypted by an unsupported ..."
  NoSuchEntry,        // "File on disk or in archive does not exist."
  SourceDenied,       // "Access denied to source file."
  TargetDenied,       // "Target file cannot be opened for write."
  StreamsOpen,        // "File archive cannot be closed because some files are still opened."
  // With a path for %s:
  NotRegular,       // "%s is not a regular file or folder and is not read."
  IsArchive,        // "%s is the archive file itself and cannot be stored in it."
  LinkNotFollowed,  // "%s is a symbolic link and is not followed."
};

// The text in the user-interface language (English when it has none).
BaseString GetText(FileArchiveText id);
// The text with its %s filled by arg.
BaseString GetText(FileArchiveText id, const BaseString& arg);

}  // namespace SafeArchive
