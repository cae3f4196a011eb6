/*
 * Wraps an auto-reset event, created by class name, behind Signal: Notify sets it and Wait blocks
 * without timeout until it is set.
 */
#include "safearchive/SignalImpl.h"

#include "durev/Error.h"
#include "durev/Object.h"

namespace SafeArchive {

namespace {
FacePtr<Mt::EventBasedBlocker> MakeEvent() {
  auto event = Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  // Without that class there is no signal: it throws.
  if (!event) {
    throw Error::Internal("cache", ErrorCode::Internal, "filearchive-noclass(%s)",
                          "CID_Mt::AutoEventBasedBlocker");
  }
  return event;
}
}  // namespace

SignalImpl::SignalImpl() : event_(MakeEvent()) {}

void SignalImpl::Notify() { event_->Set(); }

void SignalImpl::Wait() { event_->Wait(Mt::kInfinite); }

}  // namespace SafeArchive
