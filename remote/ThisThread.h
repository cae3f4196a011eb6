// The calling thread's services (Mt::CurrentThread), made once per process,
// and what the thread can tell about the requests it serves.
#pragma once
#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "remote/Remote.h"

namespace Object::Remote {

Mt::CurrentThread& ThisThread();

// True while the calling thread serves a request of another process (its
// context names the channel manager of that request).
inline bool ServesAnotherProcess() {
  return !ThisThread().GetContext(kChannelManagerContext).IsEmpty();
}

// An object of class clsid, cast to iid, made one step back up the chain of
// callers: in the process whose request the calling thread serves (as a
// proxy). Null when the thread serves no request of another process, or when
// the object cannot be made there; the caller then makes its own. An
// interruption of the thread is raised.
inline FacePtr<BaseFace> CreateInCaller(const char16_t* clsid, const char16_t* iid) {
  if (!ServesAnotherProcess()) return {};
  const BaseString address =
      BaseString(u"(") + BaseString(kProtocolBack) + BaseString(u"|)") + BaseString(clsid);
  try {
    return Object::CreateObjectByName(kClient, clsid, iid, address);
  } catch (const Error& e) {
    // The caller gave up on the request (or LockAll stopped it): that is no
    // reason to ask somebody else.
    if (e.HasCode(ErrorCode::Interrupted)) throw;
    return {};
  }
}

}  // namespace Object::Remote
