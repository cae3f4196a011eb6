// Disk files, as the framework's path factory ("CID_Io::Fs::PathFactory")
// hands them out.
#pragma once
#include <cstdint>

#include "durev/BaseString.h"
#include "io/Stream.h"

namespace Io::Fs {

// Sharing: ShareRead lets others read while this handle is open; ShareWrite
// lets others write too. A handle opened for writing without ShareWrite holds
// the file's one writer slot machine-wide; a second such open fails "in use".
inline constexpr uint32_t ShareRead = 1;
inline constexpr uint32_t ShareReadWrite = 3;

enum Disposition : uint32_t {
  CreateNew = 0,        // create; fail when it exists
  OpenExisting = 1,     // open; nothing when it does not exist
  CreateAlways = 2,     // create or truncate
};

// Flag 2: the file is a new target (created 0600-style, not inherited).
inline constexpr uint32_t FlagNewTarget = 2;

struct Path : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Fs::Path";
  using Base = BaseFace;
  virtual BaseString GetName() = 0;
  // An Io::File over the disk file; null when it does not exist (and the
  // disposition does not create it). Raises Error naming the path and the
  // system's reason when access is denied or the file is in use.
  virtual FacePtr<Io::File> Open(uint32_t access, uint32_t sharing, uint32_t disposition,
                                 uint32_t flags) = 0;
  // Deletes the file; raises Error naming the path when that fails.
  virtual void Delete() = 0;
};

struct PathFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Io::Fs::PathFactory";
  using Base = BaseFace;
  virtual FacePtr<Path> CreatePath(const BaseString& path) = 0;
};

}  // namespace Io::Fs
