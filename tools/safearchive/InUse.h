// An archive another process is using: who holds it, and waiting for it.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

class Error;

namespace Tool {

// The process holding a lock on the file at path (from /proc/locks), 0 when
// none is found.
pid_t LockHolder(const std::string& path);

// Whether the error says that another process holds the file.
bool IsInUse(const Error& e);

// Runs open; while it fails because another process holds the archive at
// path, says once on stderr which process that is and runs it again, until
// waitSeconds have passed. Then (at once for 0, or when the holder is this
// process) it raises the error with an outer layer saying the archive is in
// use and by which process. Ctrl-C while waiting cancels.
void RetryWhileInUse(const std::string& path, unsigned waitSeconds,
                     const std::function<void()>& open);

}  // namespace Tool
