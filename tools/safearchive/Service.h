// The per-user service safearchived as the tool uses it: finding (or starting)
// it, the archives it holds open, and the recursive worker that runs in it.
//
// An archive the service holds is used through a proxy wrapped here so that
// the commands can treat it as their own: Close leaves it open in the
// service, and disk paths given to it are made absolute (the service runs in
// another folder). Tree operations on such archives run in the service; their
// progress and questions come back to this process while it waits.
#pragma once
#include <string>

#include "durev/Object.h"
#include "safearchive/FileArchive.h"
#include "safearchive/FileArchiveCache.h"
#include "safearchive/RecursiveWorker.h"

namespace Tool {

struct Invocation;

// The service's archive cache, or null when the service does not run (or
// --no-service). With start (or --service) a service that does not run is
// started first; one that cannot be started is an Error.
FacePtr<SafeArchive::FileArchiveCache> ServiceCache(Invocation& call, bool start = false);

// The archive at path when the service holds it open, wrapped; else null.
FacePtr<SafeArchive::FileArchive> ServiceArchive(Invocation& call, const std::string& path);

// Wraps an archive proxy of the service (see above).
FacePtr<SafeArchive::FileArchive> WrapServiceArchive(Invocation& call,
                                                     FacePtr<SafeArchive::FileArchive> remote);

// A worker for the tool's tree runs: operations on archives of the service
// run in the service's own worker, everything else in local.
FacePtr<SafeArchive::RecursiveWorker> RoutingWorker(FacePtr<SafeArchive::RecursiveWorker> local,
                                                    uint32_t treeOptions);

// path made absolute against the current folder (not resolved further).
std::string AbsolutePath(const std::string& path);

}  // namespace Tool
