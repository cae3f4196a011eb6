// Whether a disk file is open in another process: the way this system tells
// that an application still holds a working copy (an exclusive open that
// fails with "in use" on other systems). Looks through /proc/<pid>/fd of the
// processes this user may inspect, other than this one.
#pragma once
#include <string>

namespace SafeArchive {

enum class OpenFor { Anything, Writing };

// True when another process has the file at path open (for writing only,
// with OpenFor::Writing). False for a file that does not exist.
bool IsOpenElsewhere(const std::string& path, OpenFor what);

}  // namespace SafeArchive
