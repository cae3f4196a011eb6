// The messages of the remote-object runtime, on top of the framework archive
// (durev/Archive.h), which already writes and reads the items themselves.
//
// Header, in this order:
//   format word          written by WriteArchive
//   u32 call identifier  only when the connection's protocol number is 2 or more
//   u32 language         the sender's user-interface language
//   u32 kind             MessageKind below
//
// Bodies:
//   0 reply        the result body of the request it answers, then the trailer
//   1 error reply  the Error (WriteArchive::WriteError), then the trailer
//   2 create       request: class identifier, interface identifier
//                  reply:   u64 object identifier
//   3 acquire      request: object reference
//                  reply:   u8, 1 when the object still exists and was referenced
//   4 call         request: u64 object identifier, interface identifier, u32 method,
//                           nested archive of arguments, u32 n, n object references
//                  reply:   nested archive of results, u32 n, n object references
//   5 release      request: object reference, u32 count;  reply: empty
//   6 set weak     request: object reference, u8 (1 strong, 0 weak)
//                  reply:   u8, 1 when the object still exists
// Kind 6 exists only at protocol 2 and above.
//
// Trailer (end of every reply and error reply): u32 n, then n times an object
// reference and a u32 count: stubs of the receiver that the sender dropped.
//
// Object reference: u64 object identifier, then the interface identifier.
//
// Every reader raises ErrorCode::Malformed (0xE7210004, no text) for a message
// that is cut short, names an unknown kind, or holds an undecodable string.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/Archive.h"
#include "durev/BaseString.h"
#include "durev/Error.h"

namespace Object::Remote {

enum class MessageKind : uint32_t {
  Reply = 0,
  ErrorReply = 1,
  Create = 2,
  Acquire = 3,
  Call = 4,
  Release = 5,
  SetWeak = 6,
};
inline constexpr uint32_t kLastKind = 6;
// The first protocol number whose messages carry a call identifier and may be
// of kind 6.
inline constexpr uint32_t kProtocolWithCallIds = 2;

// True when `kind` names a message a peer of `protocol` may send or receive.
bool IsKnownKind(uint32_t kind, uint32_t protocol) noexcept;

struct Header {
  uint32_t callId = 0;  // 0 at protocol 1, which has none
  uint32_t langId = 0;
  MessageKind kind = MessageKind::Reply;
  friend bool operator==(const Header&, const Header&) = default;
};

// A new message with its header. Raises Malformed for a kind that `protocol`
// does not have, so that a protocol 1 peer is never sent kind 6.
WriteArchive BeginMessage(uint32_t protocol, const Header& header);
// The same, in the sender's own user-interface language.
WriteArchive BeginMessage(uint32_t protocol, uint32_t callId, MessageKind kind);

// Reads the header of `in` (a fresh reader of a whole message); raises
// Malformed when it is cut short or its kind is unknown at `protocol`.
Header ReadHeader(ReadArchive& in, uint32_t protocol);

struct ObjectRef {
  uint64_t id = 0;
  BaseString iid;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

void WriteRef(WriteArchive& out, const ObjectRef& ref);
ObjectRef ReadRef(ReadArchive& in);

// u32 n, then n object references.
void WriteRefs(WriteArchive& out, const std::vector<ObjectRef>& refs);
std::vector<ObjectRef> ReadRefs(ReadArchive& in);

// ---- request bodies --------------------------------------------------------

struct CreateRequest {
  BaseString clsid;
  BaseString iid;
  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};
void Write(WriteArchive& out, const CreateRequest& r);
CreateRequest ReadCreateRequest(ReadArchive& in);

struct AcquireRequest {
  ObjectRef ref;
  friend bool operator==(const AcquireRequest&, const AcquireRequest&) = default;
};
void Write(WriteArchive& out, const AcquireRequest& r);
AcquireRequest ReadAcquireRequest(ReadArchive& in);

// The arguments travel as a nested archive; `refs` are the interface pointers
// they mention, in the order the proxy queued them.
struct CallRequest {
  uint64_t objectId = 0;
  BaseString iid;
  uint32_t method = 0;
  std::vector<ObjectRef> refs;
  friend bool operator==(const CallRequest&, const CallRequest&) = default;
};
void Write(WriteArchive& out, const CallRequest& r, const WriteArchive& args);
// Fills `args` with a reader of the argument archive (it reads with the
// format of `in`).
CallRequest ReadCallRequest(ReadArchive& in, ReadArchive& args);

struct ReleaseRequest {
  ObjectRef ref;
  uint32_t count = 0;
  friend bool operator==(const ReleaseRequest&, const ReleaseRequest&) = default;
};
void Write(WriteArchive& out, const ReleaseRequest& r);
ReleaseRequest ReadReleaseRequest(ReadArchive& in);

struct SetWeakRequest {
  ObjectRef ref;
  bool strong = false;
  friend bool operator==(const SetWeakRequest&, const SetWeakRequest&) = default;
};
void Write(WriteArchive& out, const SetWeakRequest& r);
SetWeakRequest ReadSetWeakRequest(ReadArchive& in);

// ---- reply bodies (ahead of the trailer) -----------------------------------

// Create: the new object's identifier.
void WriteCreateResult(WriteArchive& out, uint64_t objectId);
uint64_t ReadCreateResult(ReadArchive& in);

// Acquire and set weak: whether the object still exists. A reader takes any
// byte other than 0 as true.
void WriteExistsResult(WriteArchive& out, bool exists);
bool ReadExistsResult(ReadArchive& in);

// Call: the results as a nested archive and the interface pointers they mention.
void WriteCallResult(WriteArchive& out, const WriteArchive& results, const std::vector<ObjectRef>& refs);
std::vector<ObjectRef> ReadCallResult(ReadArchive& in, ReadArchive& results);

// Error reply: the error with every layer.
void WriteErrorBody(WriteArchive& out, const Error& e);
Error ReadErrorBody(ReadArchive& in);

// ---- trailer ----------------------------------------------------------------

struct PendingRelease {
  ObjectRef ref;
  uint32_t count = 0;
  friend bool operator==(const PendingRelease&, const PendingRelease&) = default;
};
using Trailer = std::vector<PendingRelease>;

void WriteTrailer(WriteArchive& out, const Trailer& trailer);
Trailer ReadTrailer(ReadArchive& in);

}  // namespace Object::Remote
