// Moving one file's bytes between the disk (or standard input and output) and
// an archive, with the overwrite policy, the progress line and Ctrl-C. The
// commands for whole folder trees build on these.
#pragma once
#include <string>

#include "safearchive/FileArchive.h"
#include "tools/safearchive/Session.h"

namespace Tool {

enum class CopyResult { Copied, Skipped };

// Encrypts the disk file into the archive as `target` (a full inner path),
// with the file's mode and times.
// Ctrl-C stops the copy and leaves no entry behind (Error 0xE7210002). Only a
// regular file is read, and never the archive's own file (archivePath).
CopyResult AddFile(SafeArchive::FileArchive& archive, const std::string& archivePath,
                   const std::string& diskPath, const BaseString& target,
                   OverwritePolicy& policy);
// Encrypts everything read from descriptor fd into the archive as `target`;
// fd may not be the archive's own file.
void AddFromDescriptor(SafeArchive::FileArchive& archive, const std::string& archivePath, int fd,
                       const BaseString& target, OverwritePolicy& policy);
// Decrypts the archived file into diskFolder under its own name. A link at the
// target is refused; an existing file is replaced only once the new content is
// complete. Ctrl-C removes the half-written file and keeps the old one. The
// file gets the entry's modification time and mode (ModeToRestore).
CopyResult ExtractFile(SafeArchive::FileArchive& archive, const BaseString& inner,
                       const std::string& diskFolder, OverwritePolicy& policy,
                       bool keepPermissions);
// Decrypts the archived file to descriptor fd.
void CatFile(SafeArchive::FileArchive& archive, const BaseString& inner, int fd);

}  // namespace Tool
