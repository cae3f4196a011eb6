// The standing answers a backend hands to each run (OperationDialogsSetup):
// set by the host, read by every run, from any thread.
#pragma once
#include <atomic>

#include "gui/OperationDialogs.h"

namespace Gui {

class StandingPolicies {
 public:
  OverwritePolicy Overwrite() const { return overwrite_.load(); }
  ErrorPolicy OnError() const { return error_.load(); }
  void Set(OverwritePolicy overwrite, ErrorPolicy error) {
    overwrite_.store(overwrite);
    error_.store(error);
  }

 private:
  std::atomic<OverwritePolicy> overwrite_{OverwritePolicy::Ask};
  std::atomic<ErrorPolicy> error_{ErrorPolicy::Ask};
};

}  // namespace Gui
