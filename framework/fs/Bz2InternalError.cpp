// libbz2's internal-error callback, raised as an Error instead of the library's
// default of printing a message and ending the process.
//
// libbz2 reaches the callback through its procedure linkage table, so the
// first definition in the process's global scope wins. It lives here, in the
// framework library that every host links, because the module itself exports
// nothing but its three entry points. The library is built with unwind tables,
// so the exception passes through its frames; the stream whose call failed is
// then unusable and is only ended.
#include "durev/Error.h"

extern "C" {

// The name in builds with standard i/o (Debian's).
__attribute__((visibility("default"))) void BZ2_bz__AssertH__fail(int errcode) {
  throw Error::Internal("bz2", ErrorCode::Internal, "bzinterr %d", errcode);
}

// The name in builds without standard i/o.
__attribute__((visibility("default"))) void bz_internal_error(int errcode) {
  throw Error::Internal("bz2", ErrorCode::Internal, "bzinterr %d", errcode);
}

}  // extern "C"
