// The heap settings every process of the remote benchmarks starts with.
#pragma once
#include <malloc.h>

#include <cstdlib>

namespace RemoteBench {

// As a host should (docs/PLATFORM-NOTES.md): keep 1 MiB pieces on the heap
// instead of mapping and unmapping each one. With REMOTE_BENCH_DEFAULT_MALLOC
// set to something, glibc's default thresholds stay, in the benchmark and in
// its partner alike, to measure without it.
inline void KeepPiecesOnHeap() {
  const char* value = std::getenv("REMOTE_BENCH_DEFAULT_MALLOC");
  if (value != nullptr && *value != '\0') return;
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace RemoteBench
