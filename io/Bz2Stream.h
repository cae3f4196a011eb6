// What the bzip2 filters share: a bz_stream whose memory is wiped when libbz2
// frees it (its block buffers hold plain data), and the mapping of return codes.
#pragma once
#include <bzlib.h>

#include <cstdint>

namespace Io::Bz2 {

// A zeroed bz_stream using the wiping allocator.
bz_stream NewStream() noexcept;

// Total bytes consumed / produced so far.
inline uint64_t TotalIn(const bz_stream& s) {
  return (uint64_t(s.total_in_hi32) << 32) | s.total_in_lo32;
}
inline uint64_t TotalOut(const bz_stream& s) {
  return (uint64_t(s.total_out_hi32) << 32) | s.total_out_lo32;
}

// Raises an internal layer "<what>(<rc>)" with the tag "bz2".
[[noreturn]] void ThrowCall(const char* what, int rc);

}  // namespace Io::Bz2
