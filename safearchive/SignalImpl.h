// SafeArchive::SignalImpl: an auto-reset event of the framework behind the
// Signal interface. Each Notify lets one Wait through; a Notify with nobody
// waiting is kept until the next Wait (several of them count as one).
#pragma once
#include "durev/Impl.h"
#include "durev/Mt.h"
#include "safearchive/FileArchive.h"

namespace SafeArchive {

class SignalImpl final : public Object::Impl<SignalImpl, Signal> {
 public:
  SignalImpl();
  void Notify() override;
  void Wait() override;

 private:
  const FacePtr<Mt::EventBasedBlocker> event_;
};

}  // namespace SafeArchive
