// Disk files, as the framework's path factory ("CID_Io::Fs::PathFactory")
// hands them out.
#pragma once
#include <cstdint>

#include "durev/BaseString.h"
#include "io/Stream.h"

namespace Io::Fs {

// Sharing, kept machine-wide with advisory flock(2) locks on the open file:
// - any handle with write access holds the file's one writer slot, whatever its
//   sharing value: a second writer, in this or another process, fails "in use";
// - a read-only handle with ShareRead keeps writers out while it is open (and
//   is refused while a writer holds the file);
// - a read-only handle with ShareReadWrite takes no lock.
inline constexpr uint32_t ShareRead = 1;
inline constexpr uint32_t ShareReadWrite = 3;

enum Disposition : uint32_t {
  CreateNew = 0,     // create; fail when it exists
  OpenExisting = 1,  // open; nothing when it does not exist
  CreateAlways = 2,  // create or truncate (truncated only once the lock is held)
};

// Flag 2: a file this open creates gets owner-only permissions (0600) instead of
// 0666 less the umask; used for decrypted targets.
inline constexpr uint32_t FlagNewTarget = 2;

// Where an open file lives on disk: two handles with equal values are one file
// (hard links included). Disk files from Path::Open answer this interface.
struct DiskIdentity : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Fs::DiskIdentity";
  using Base = BaseFace;
  virtual void GetIdentity(uint64_t& device, uint64_t& inode) = 0;
};

// Errors raised here are internal layers with the tag "fs" whose text codes name
// the path, e.g. "fs-open(/home/a/x.arc): Permission denied"; a file held by
// another writer raises "fs-in-use(<path>)" with code 0xE7210006.
struct Path : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Fs::Path";
  using Base = BaseFace;
  virtual BaseString GetName() = 0;
  // An Io::File over the disk file (access 1 read, 2 write, 3 both); null when
  // the file (or its folder) does not exist and the disposition does not create
  // it. Raises Error when access is denied, the file exists for CreateNew, is
  // not a regular file, or is in use. An open that may create the file never
  // follows a symbolic link at the path: it raises "fs-is-link(<path>)" instead
  // of writing wherever the link points. Positions are 64-bit throughout; the
  // file's sources deliver pieces of at most 1 MiB; Flush is fsync.
  virtual FacePtr<Io::File> Open(uint32_t access, uint32_t sharing, uint32_t disposition,
                                 uint32_t flags) = 0;
  // Deletes the file; a file that is already gone counts as deleted. Raises
  // Error naming the path when that fails.
  virtual void Delete() = 0;
};

struct PathFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Fs::PathFactory";
  using Base = BaseFace;
  virtual FacePtr<Path> CreatePath(const BaseString& path) = 0;
};

}  // namespace Io::Fs
