// The errors of the archive file system: user-facing failures with their
// messages, internal layers tagged "io", and the layer that marks a failure of
// the disk file under the archive.
#pragma once
#include <cstdint>

#include "durev/Error.h"

namespace Io::EncrArFs {

inline constexpr char kModuleTag[] = "io";

namespace Msg {
inline constexpr char16_t Corrupted[] = u"The archive is corrupted or is a different file type.";
inline constexpr char16_t UnsupportedMethod[] =
    u"The file you are trying to open is encrypted by an unsupported method or is not a "
    u"encrypted archive.";
// Formatted with the key length in bits.
inline constexpr char UnsupportedKeyLength[] =
    "The encryption algorithm of this file is using an unsupported key length (%d). This "
    "strong encryption is not supported in this installation.";
inline constexpr char16_t AuthenticationFailed[] = u"Archive file was not opened. Authentication failed.";
inline constexpr char16_t FatalIo[] =
    u"Fatal input/output error occured, the arkelle archive should be immediately closed and "
    u"locked. Some data might be lost.";
inline constexpr char16_t NotClosedCorrectly[] = u"File was not closed correctly. It cannot be read.";
inline constexpr char16_t ArchiveMissing[] = u"Archive file does not exist.";
inline constexpr char16_t EntryMissing[] = u"File on disk or in archive does not exist.";
inline constexpr char16_t PathMissing[] = u"Path on disk or in archive does not exist.";
inline constexpr char16_t StillOpen[] =
    u"File cannot be overwritten or deleted because it is still opened.";
inline constexpr char16_t ParentMissing[] = u"Parent directory does not exist.";
inline constexpr char16_t Exists[] = u"File on disk or in archive exist already.";
inline constexpr char16_t ReadOnly[] = u"File or directory is read only.";
inline constexpr char16_t ParentReadOnly[] = u"Parent directory is read only.";
inline constexpr char16_t NotEmpty[] = u"The directory you are trying to delete is not empty.";
inline constexpr char16_t IntoOwnSubfolder[] = u"Folder cannot be moved into its own subfolder.";
}  // namespace Msg

// Error(code, message) as a user-facing failure.
[[noreturn]] void ThrowUser(uint32_t code, const char16_t* message);
// 0xE7580064 with the given message (the corruption message by default).
[[noreturn]] void ThrowArchive(const char16_t* message = Msg::Corrupted);
[[noreturn]] inline void ThrowCorrupted() { ThrowArchive(Msg::Corrupted); }
// An internal layer (code 0xE7210001, tag "io") with a printf-style text code.
[[noreturn]] void ThrowInternal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Adds the fatal input/output layer (0xE7580068) to an error of the disk file.
void AddIoLayer(Error& e);

}  // namespace Io::EncrArFs
