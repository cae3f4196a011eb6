// libFuzzer entry of the archive fuzz target (built by fuzz/build.sh).
#include "fuzz/ArchiveFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArfsFuzz::RunInput(data, size);
  return 0;
}
