/*
 * Encodes and decodes the runtime's messages on top of the framework archive: a header whose call
 * identifier appears only from protocol 2 on, request and reply bodies, and the trailer of
 * releases. Each Write function has a Read counterpart that reads the same items in the same
 * order, so the two must change together. Readers raise the malformed error for kinds unknown at
 * the protocol and for counts the remaining bytes cannot hold.
 */
#include "remote/Message.h"

#include "durev/Nls.h"

namespace Object::Remote {

namespace {

[[noreturn]] void Malformed() { throw Error(ErrorCode::Malformed, BaseString()); }

// The fewest bytes an object reference takes (u64 identifier, empty string),
// and a trailer entry (a reference and its count). A count that the rest of
// the message cannot hold is refused before anything is reserved for it.
constexpr uint32_t kMinRefSize = 12;
// A trailer entry needs at least the 12 bytes of a reference plus its 4-byte count, so 16.
constexpr uint32_t kMinPendingSize = kMinRefSize + 4;

// Refuses a count larger than the remaining bytes could hold at minItemSize each: with 40 bytes
// left and items of 12, any n above 3 is malformed. Dividing the remaining bytes, rather than
// multiplying n by the item size, keeps the check free of overflow.
uint32_t ReadCount(ReadArchive& in, uint32_t minItemSize) {
  const uint32_t n = in.ReadU32();
  if (n > in.Remaining() / minItemSize) Malformed();
  return n;
}

}  // namespace

// Kinds 0 to 6 are known, except SetWeak (6), which needs protocol 2 or more; for example, kind 6
// at protocol 1 gives false.
bool IsKnownKind(uint32_t kind, uint32_t protocol) noexcept {
  if (kind > kLastKind) return false;
  return kind != uint32_t(MessageKind::SetWeak) || protocol >= kProtocolWithCallIds;
}

WriteArchive BeginMessage(uint32_t protocol, const Header& header) {
  if (!IsKnownKind(uint32_t(header.kind), protocol)) Malformed();
  WriteArchive out;
  // The field order must match ReadHeader: call identifier (protocol 2 on), language, kind.
  if (protocol >= kProtocolWithCallIds) out.WriteU32(header.callId);
  out.WriteU32(header.langId);
  out.WriteU32(uint32_t(header.kind));
  return out;
}

WriteArchive BeginMessage(uint32_t protocol, uint32_t callId, MessageKind kind) {
  return BeginMessage(protocol, Header{callId, Nls::RudivGetLangId(), kind});
}

Header ReadHeader(ReadArchive& in, uint32_t protocol) {
  Header h;
  if (protocol >= kProtocolWithCallIds) h.callId = in.ReadU32();
  h.langId = in.ReadU32();
  const uint32_t kind = in.ReadU32();
  // The kind is checked before the cast, so an out-of-range number never becomes a MessageKind.
  if (!IsKnownKind(kind, protocol)) Malformed();
  h.kind = MessageKind(kind);
  return h;
}

void WriteRef(WriteArchive& out, const ObjectRef& ref) { out.WriteObjectRef(ref.id, ref.iid); }

ObjectRef ReadRef(ReadArchive& in) {
  ObjectRef ref;
  in.ReadObjectRef(ref.id, ref.iid);
  return ref;
}

void WriteRefs(WriteArchive& out, const std::vector<ObjectRef>& refs) {
  out.WriteU32(uint32_t(refs.size()));
  for (const ObjectRef& ref : refs) WriteRef(out, ref);
}

std::vector<ObjectRef> ReadRefs(ReadArchive& in) {
  const uint32_t n = ReadCount(in, kMinRefSize);
  std::vector<ObjectRef> refs;
  // The reservation is bounded because ReadCount has already checked n against the remaining
  // bytes.
  refs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) refs.push_back(ReadRef(in));
  return refs;
}

// ---- requests ----------------------------------------------------------------

void Write(WriteArchive& out, const CreateRequest& r) { out.WriteString(r.clsid).WriteString(r.iid); }

CreateRequest ReadCreateRequest(ReadArchive& in) {
  CreateRequest r;
  r.clsid = in.ReadString();
  r.iid = in.ReadString();
  return r;
}

void Write(WriteArchive& out, const AcquireRequest& r) { WriteRef(out, r.ref); }

AcquireRequest ReadAcquireRequest(ReadArchive& in) { return AcquireRequest{ReadRef(in)}; }

void Write(WriteArchive& out, const CallRequest& r, const WriteArchive& args) {
  // The arguments go as one nested archive, followed by the reference list; ReadCallRequest reads
  // them back in that order.
  out.WriteU64(r.objectId).WriteString(r.iid).WriteU32(r.method).WriteNested(args);
  WriteRefs(out, r.refs);
}

CallRequest ReadCallRequest(ReadArchive& in, ReadArchive& args) {
  CallRequest r;
  r.objectId = in.ReadU64();
  r.iid = in.ReadString();
  r.method = in.ReadU32();
  args = in.ReadNested();
  r.refs = ReadRefs(in);
  return r;
}

void Write(WriteArchive& out, const ReleaseRequest& r) {
  WriteRef(out, r.ref);
  out.WriteU32(r.count);
}

ReleaseRequest ReadReleaseRequest(ReadArchive& in) {
  ReleaseRequest r;
  r.ref = ReadRef(in);
  r.count = in.ReadU32();
  return r;
}

void Write(WriteArchive& out, const SetWeakRequest& r) {
  WriteRef(out, r.ref);
  out.WriteU8(r.strong ? 1 : 0);
}

SetWeakRequest ReadSetWeakRequest(ReadArchive& in) {
  SetWeakRequest r;
  r.ref = ReadRef(in);
  // Written as one byte; any nonzero byte reads back as strong.
  r.strong = in.ReadU8() != 0;
  return r;
}

// ---- replies -----------------------------------------------------------------

void WriteCreateResult(WriteArchive& out, uint64_t objectId) { out.WriteU64(objectId); }

uint64_t ReadCreateResult(ReadArchive& in) { return in.ReadU64(); }

void WriteExistsResult(WriteArchive& out, bool exists) { out.WriteU8(exists ? 1 : 0); }

bool ReadExistsResult(ReadArchive& in) { return in.ReadU8() != 0; }

void WriteCallResult(WriteArchive& out, const WriteArchive& results, const std::vector<ObjectRef>& refs) {
  out.WriteNested(results);
  WriteRefs(out, refs);
}

std::vector<ObjectRef> ReadCallResult(ReadArchive& in, ReadArchive& results) {
  results = in.ReadNested();
  return ReadRefs(in);
}

void WriteErrorBody(WriteArchive& out, const Error& e) { out.WriteError(e); }

Error ReadErrorBody(ReadArchive& in) { return in.ReadError(); }

// ---- trailer -----------------------------------------------------------------

void WriteTrailer(WriteArchive& out, const Trailer& trailer) {
  out.WriteU32(uint32_t(trailer.size()));
  for (const PendingRelease& p : trailer) {
    WriteRef(out, p.ref);
    out.WriteU32(p.count);
  }
}

Trailer ReadTrailer(ReadArchive& in) {
  const uint32_t n = ReadCount(in, kMinPendingSize);
  Trailer trailer;
  // n is bounded by ReadCount at 16 bytes per entry, so a count larger than the message can hold
  // never reaches the reservation.
  trailer.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    PendingRelease p;
    p.ref = ReadRef(in);
    p.count = in.ReadU32();
    trailer.push_back(std::move(p));
  }
  return trailer;
}

}  // namespace Object::Remote
