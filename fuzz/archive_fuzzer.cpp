// Fuzz target of the encrypted archive file system: the input describes an
// archive image (see ArchiveFuzzTarget.h), which is opened, walked and changed.
#include "fuzz/ArchiveFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArfsFuzz::RunInput(data, size);
  return 0;
}
