#include "tools/safearchive/Cli.h"

// The build passes both for this file alone (tools/safearchive/CMakeLists.txt),
// so that a new commit recompiles nothing else.
#ifndef SA_VERSION
#define SA_VERSION "unknown"
#endif
#ifndef SA_GIT_DESCRIBE
#define SA_GIT_DESCRIBE ""
#endif

namespace Cli {

std::string VersionText() {
  std::string text = "safearchive " SA_VERSION;
  if (*SA_GIT_DESCRIBE) text += " (git " SA_GIT_DESCRIBE ")";
  return text + "\n";
}

}  // namespace Cli
