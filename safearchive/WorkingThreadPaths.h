// Paths and disk entries as the working threads need them. Item paths use '\'
// between components (an archive's separator); on disk they become '/'.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "durev/BaseString.h"
#include "safearchive/FileArchive.h"

namespace SafeArchive {

// folder + '\' + relative, with no second '\' when folder ends with one; the
// archive's root (the empty path) gives relative itself.
BaseString JoinArchivePath(const BaseString& folder, const BaseString& relative);
// The path up to its last '\' (the root for a path with none).
BaseString ArchiveParent(const BaseString& path);

// folder + '/' + relative with its '\' turned into '/'; no second '/' when
// folder ends with one; an empty folder gives relative itself. The disk's bytes
// (DiskNames::ToDisk).
std::string JoinDiskPath(const BaseString& folder, const BaseString& relative);
// The path up to its last '/' ("/" for a top-level name, "." for none).
std::string DiskParent(const std::string& path);

// True when every '\'-separated component of an item path names an entry
// inside its folder: not empty, not "." or "..", no '/' and no NUL. Names read
// from an archive are checked before anything is made from them on disk.
bool IsSafeItemPath(const BaseString& relative);

// The attribute word of a disk entry (AttributesOfMode in RecursiveWorker.h).
uint32_t DiskAttributes(mode_t mode, const std::string& name);

// The item for a disk entry (name left empty). Creation time is the birth time
// where the file system records one, else the modification time.
EntryInfo EntryFromStatx(const struct statx& st);

// Size shown by the progress dialog: bytes / 1024, rounded toward zero.
uint32_t SizeInKiB(uint64_t bytes);

}  // namespace SafeArchive
