#include "transport/Call.h"

#include <unistd.h>

#include <cstdio>

#include "durev/Object.h"
#include "transport/Errors.h"

namespace Win32::RpNp2 {

namespace {

FacePtr<::Win32::Mutex> OpenCallMutex(const BaseString& connectionName, uint32_t callId,
                                      bool takeOwnership, bool* owned) {
  auto creator = Object::Create<::Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
  return creator->Create(CallMutexName(connectionName, callId), false, takeOwnership, nullptr,
                         owned);
}

}  // namespace

BaseString ConnectionName(const BaseString& connectionBase, uint32_t connectionNumber) {
  char number[16];
  std::snprintf(number, sizeof number, ":%u", unsigned(connectionNumber));
  return connectionBase + Wide(number);
}

BaseString CallMutexPattern(const BaseString& connectionName) {
  return BaseString(u"Global\\rudiv-rpnp7-") + connectionName + BaseString(u"-%d");
}

BaseString CallMutexName(const BaseString& connectionName, uint32_t callId) {
  char id[16];
  std::snprintf(id, sizeof id, "-%d", static_cast<int32_t>(callId));
  return BaseString(u"Global\\rudiv-rpnp7-") + connectionName + Wide(id);
}

Transact::Transact(const BaseString& connectionName, uint32_t callId) {
  bool owned = false;
  mutex_ = OpenCallMutex(connectionName, callId, true, &owned);
  if (!owned) RaiseRpNp2("call-busy(%s)", Narrow(CallMutexName(connectionName, callId)).c_str());
}

Transact::~Transact() {
  ::unlink(mutex_->GetPath().c_str());
  mutex_->ReleaseMutex();
}

CallWatch::CallWatch(const BaseString& connectionName, uint32_t callId)
    : mutex_(OpenCallMutex(connectionName, callId, false, nullptr)) {}

CallWatch::~CallWatch() {
  // Owning it means the caller is done with the name: a file is still there
  // only when the caller died, or when this watch made a fresh one.
  if (mutex_->IsOwned()) ::unlink(mutex_->GetPath().c_str());
}

bool CallWatch::CallerGone() { return mutex_->IsOwned() || mutex_->TryAcquire(); }

bool CallWatch::WaitCallerGone(uint32_t timeoutMs) {
  return mutex_->IsOwned() || mutex_->Wait(timeoutMs);
}

}  // namespace Win32::RpNp2
