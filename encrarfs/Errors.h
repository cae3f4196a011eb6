// The errors of the archive file system: user-facing failures with their
// messages, internal layers tagged "io", and the layer that marks a failure of
// the disk file under the archive.
#pragma once
#include <cstdint>

#include "durev/Error.h"
#include "durev/Nls.h"

namespace Io::EncrArFs {

inline constexpr char kModuleTag[] = "io";

// Each message is a table of the 22 languages; the error carries the text of
// the user-interface language at the moment it is raised.
namespace Msg {
extern const Nls::MessageTable Corrupted;          // "The archive is corrupted or is a different file type."
extern const Nls::MessageTable UnsupportedMethod;  // "The file you are trying to open is encrypted by an unsupported method ..."
extern const Nls::MessageTable UnsupportedKeyLength;  // "... unsupported key length (%d). ..."
extern const Nls::MessageTable AuthenticationFailed;  // "Archive file was not opened. Authentication failed."
extern const Nls::MessageTable FatalIo;               // "Fatal input/output error occured, ..."
extern const Nls::MessageTable NotClosedCorrectly;    // "File was not closed correctly. It cannot be read."
extern const Nls::MessageTable ArchiveMissing;        // "Archive file does not exist."
extern const Nls::MessageTable EntryMissing;          // "File on disk or in archive does not exist."
extern const Nls::MessageTable PathMissing;           // "Path on disk or in archive does not exist."
extern const Nls::MessageTable StillOpen;  // "File cannot be overwritten or deleted because it is still opened."
extern const Nls::MessageTable ParentMissing;     // "Parent directory does not exist."
extern const Nls::MessageTable Exists;            // "File on disk or in archive exist already."
extern const Nls::MessageTable ReadOnly;          // "File or directory is read only."
extern const Nls::MessageTable ParentReadOnly;    // "Parent directory is read only."
extern const Nls::MessageTable NotEmpty;          // "The directory you are trying to delete is not empty."
extern const Nls::MessageTable IntoOwnSubfolder;  // "Folder cannot be moved into its own subfolder."
}  // namespace Msg

// Error(code, message) as a user-facing failure.
[[noreturn]] void ThrowUser(uint32_t code, Nls::MessageTable message);
// 0xE7580064 with the given message (the corruption message by default).
[[noreturn]] void ThrowArchive(Nls::MessageTable message = Msg::Corrupted);
[[noreturn]] inline void ThrowCorrupted() { ThrowArchive(Msg::Corrupted); }
// An internal layer (code 0xE7210001, tag "io") with a printf-style text code.
[[noreturn]] void ThrowInternal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Adds a user-facing layer on top of an error that passes through.
void AddUserLayer(Error& e, uint32_t code, Nls::MessageTable message);
// Adds the fatal input/output layer (0xE7580068) to an error of the disk file.
void AddIoLayer(Error& e);
// 0xE7580064 with the unsupported key length message for `bits`.
[[noreturn]] void ThrowUnsupportedKeyLength(uint32_t bits);

}  // namespace Io::EncrArFs
