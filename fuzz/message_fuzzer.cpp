// Fuzz target of the call message readers (remote/Message.h).
//
// Input: a control byte, then the message. Bit 0x01 picks the protocol (2
// when set, else 1); bits 0x06 pick the result body a reply (kind 0) is read
// with: 0 create result, 1 exists answer, 2 call result, 3 none. The header,
// the body of its kind and, for replies, the trailer are read; only a
// malformed message may fail. What was read is then written again and must
// read back the same.
#include <utility>

#include "durev/Archive.h"
#include "fuzz/FuzzCheck.h"
#include "remote/Message.h"

namespace {

using namespace Object::Remote;

enum ReplyShape { CreateResult = 0, ExistsResult = 1, CallResult = 2, NoResult = 3 };

// Everything a message can hold; only what its kind reads is filled.
struct Decoded {
  Header header;
  CreateRequest create;
  ObjectRef ref;  // acquire, release, set weak
  uint32_t count = 0;
  bool flag = false;  // set weak's strong, the exists answer
  CallRequest call;
  Binary nested;  // the bytes of the argument or result archive
  std::vector<ObjectRef> refs;
  uint64_t objectId = 0;
  std::vector<Error::Layer> layers;
  Trailer trailer;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

Binary RestOf(ReadArchive& nested) {
  const uint32_t n = nested.Remaining();
  return Binary(nested.StartReading(n), n);
}

Decoded Read(const Binary& message, uint32_t protocol, ReplyShape shape) {
  Decoded d;
  ReadArchive in(message);
  d.header = ReadHeader(in, protocol);
  ReadArchive nested{Binary()};
  switch (d.header.kind) {
    case MessageKind::Reply:
      switch (shape) {
        case CreateResult: d.objectId = ReadCreateResult(in); break;
        case ExistsResult: d.flag = ReadExistsResult(in); break;
        case CallResult:
          d.refs = ReadCallResult(in, nested);
          d.nested = RestOf(nested);
          break;
        case NoResult: break;
      }
      d.trailer = ReadTrailer(in);
      break;
    case MessageKind::ErrorReply:
      d.layers = ReadErrorBody(in).GetLayers();
      d.trailer = ReadTrailer(in);
      break;
    case MessageKind::Create: d.create = ReadCreateRequest(in); break;
    case MessageKind::Acquire: d.ref = ReadAcquireRequest(in).ref; break;
    case MessageKind::Call:
      d.call = ReadCallRequest(in, nested);
      d.nested = RestOf(nested);
      break;
    case MessageKind::Release: {
      const ReleaseRequest r = ReadReleaseRequest(in);
      d.ref = r.ref;
      d.count = r.count;
      break;
    }
    case MessageKind::SetWeak: {
      const SetWeakRequest r = ReadSetWeakRequest(in);
      d.ref = r.ref;
      d.flag = r.strong;
      break;
    }
  }
  return d;
}

Binary Write(const Decoded& d, uint32_t protocol, ReplyShape shape) {
  WriteArchive out = BeginMessage(protocol, d.header);
  WriteArchive nested = WriteArchive::Nested();
  nested.WriteBytes(d.nested.GetData(), d.nested.GetSize());
  switch (d.header.kind) {
    case MessageKind::Reply:
      switch (shape) {
        case CreateResult: WriteCreateResult(out, d.objectId); break;
        case ExistsResult: WriteExistsResult(out, d.flag); break;
        case CallResult: WriteCallResult(out, nested, d.refs); break;
        case NoResult: break;
      }
      WriteTrailer(out, d.trailer);
      break;
    case MessageKind::ErrorReply: {
      Error e;
      e.GetLayers() = d.layers;
      WriteErrorBody(out, e);
      WriteTrailer(out, d.trailer);
      break;
    }
    case MessageKind::Create: Object::Remote::Write(out, d.create); break;
    case MessageKind::Acquire: Object::Remote::Write(out, AcquireRequest{d.ref}); break;
    case MessageKind::Call: Object::Remote::Write(out, d.call, nested); break;
    case MessageKind::Release: Object::Remote::Write(out, ReleaseRequest{d.ref, d.count}); break;
    case MessageKind::SetWeak: Object::Remote::Write(out, SetWeakRequest{d.ref, d.flag}); break;
  }
  return out.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCheck::Input input(data, size);
  const uint8_t control = input.Byte();
  const uint32_t protocol = (control & 0x01) ? 2 : 1;
  const ReplyShape shape = ReplyShape((control >> 1) & 0x03);
  const Binary message = input.Rest();

  Decoded first;
  if (!FuzzCheck::Refusable("reading a message", [&] { first = Read(message, protocol, shape); },
                            {ErrorCode::Malformed}))
    return 0;
  Decoded again;
  try {
    again = Read(Write(first, protocol, shape), protocol, shape);
  } catch (const Error& e) {
    FuzzCheck::Fault("a message written again does not read", e);
  }
  if (!(again == first)) FuzzCheck::Fault("a message written again reads differently");
  return 0;
}
