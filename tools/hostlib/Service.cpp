/*
 * Builds the service's socket and pid-file paths inside the runtime folder and reads the pid back,
 * giving 0 when the file is missing, unparsable or negative.
 */
#include "tools/hostlib/Service.h"

#include <cstdio>

#include "durev/Mt.h"

namespace Host {

std::string ServiceSocketPath() { return Mt::RuntimeFolderPath() + "/rudiv-rpnp7-safearchived"; }

std::string ServicePidPath() { return Mt::RuntimeFolderPath() + "/safearchived.pid"; }

int ServicePid() {
  FILE* f = std::fopen(ServicePidPath().c_str(), "re");
  if (!f) return 0;
  int pid = 0;
  if (std::fscanf(f, "%d", &pid) != 1 || pid < 0) pid = 0;
  std::fclose(f);
  return pid;
}

}  // namespace Host
