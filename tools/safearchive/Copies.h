// Moving one file's bytes between the disk (or standard input and output) and
// an archive, with the overwrite policy, the progress line and Ctrl-C. The
// commands for whole folder trees build on these.
#pragma once
#include <string>

#include "safearchive/FileArchive.h"
#include "tools/safearchive/Session.h"

namespace Tool {

enum class CopyResult { Copied, Skipped };

// Encrypts the disk file into the archive as `target` (a full inner path).
// Ctrl-C stops the copy and leaves no entry behind (Error 0xE7210002).
CopyResult AddFile(SafeArchive::FileArchive& archive, const std::string& diskPath,
                   const BaseString& target, OverwritePolicy& policy);
// Encrypts everything read from descriptor fd into the archive as `target`.
void AddFromDescriptor(SafeArchive::FileArchive& archive, int fd, const BaseString& target,
                       OverwritePolicy& policy);
// Decrypts the archived file into diskFolder under its own name. Ctrl-C
// removes the half-written file.
CopyResult ExtractFile(SafeArchive::FileArchive& archive, const BaseString& inner,
                       const std::string& diskFolder, OverwritePolicy& policy);
// Decrypts the archived file to descriptor fd.
void CatFile(SafeArchive::FileArchive& archive, const BaseString& inner, int fd);

}  // namespace Tool
