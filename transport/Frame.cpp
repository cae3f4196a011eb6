#include "transport/Frame.h"

#include "durev/Archive.h"
#include "durev/Bytes.h"
#include "durev/Error.h"
#include "durev/Value.h"
#include "transport/Errors.h"

namespace Win32::RpNp2 {

namespace {

// Walks the fields of `frame`, handing each one to `take(field, type, in)`,
// which reads the value when it wants it and returns true; the value of a
// field it does not want is read and dropped.
template <class Take>
void WalkFields(const Binary& frame, Take&& take) {
  ReadArchive in(frame);
  while (!in.AtEnd()) {
    const uint32_t field = in.ReadU32();
    const uint32_t type = in.ReadU32();
    if (!take(field, type, in)) Value::DeserializeDataFrom(in, Value::Type(type));
  }
}

void ExpectType(uint32_t type, Value::Type wanted) {
  if (type != wanted) RaiseRpNp2("bad val type %d", int(wanted));
}

}  // namespace

Binary EncodeFrameHead(uint32_t messageSize, const std::optional<BaseString>& display) {
  WriteArchive out;
  if (display) out.WriteTaggedField(FrameField::Display, Value(*display));
  // Field 4 as WriteTaggedField writes a binary value: number, type, length;
  // the bytes follow unaligned.
  out.WriteU32(FrameField::Message).WriteU32(Value::BinaryData).WriteU32(messageSize);
  return out.Finish();
}

Binary EncodeFrame(const Binary& message, const std::optional<BaseString>& display) {
  Binary frame = EncodeFrameHead(message.GetSize(), display);
  frame.Append(message);
  return frame;
}

FrameContent DecodeFrame(const Binary& frame) {
  FrameContent content;
  WalkFields(frame, [&](uint32_t field, uint32_t type, ReadArchive& in) {
    if (field == FrameField::Message) {
      ExpectType(type, Value::BinaryData);
      content.message = in.ReadBinary();
      return true;
    }
    if (field == FrameField::Display) {
      ExpectType(type, Value::String);
      content.display = in.ReadString();
      return true;
    }
    return false;
  });
  return content;
}

bool IsPlainFrameHead(const uint8_t (&head)[kPlainFrameHeadSize], uint32_t frameSize,
                      uint32_t& messageSize) {
  if (frameSize < kPlainFrameHeadSize) return false;
  // What EncodeFrameHead writes without a display.
  if (Bytes::LoadLe32(head) != ArchiveFormat::LittleEndian ||
      Bytes::LoadLe32(head + 4) != FrameField::Message ||
      Bytes::LoadLe32(head + 8) != Value::BinaryData) {
    return false;
  }
  messageSize = Bytes::LoadLe32(head + 12);
  return messageSize == frameSize - kPlainFrameHeadSize;
}

Binary EncodeHandshake(const Handshake& h) {
  WriteArchive out;
  out.WriteTaggedField(FrameField::Protocol, Value(h.protocol))
      .WriteTaggedField(FrameField::ConnectionBase, Value(h.connectionBase))
      .WriteTaggedField(FrameField::ConnectionNumber, Value(h.connectionNumber));
  return out.Finish();
}

Handshake DecodeHandshake(const Binary& frame) {
  Handshake h;
  WalkFields(frame, [&](uint32_t field, uint32_t type, ReadArchive& in) {
    switch (field) {
      case FrameField::Protocol:
        ExpectType(type, Value::Number);
        h.protocol = in.ReadU32();
        return true;
      case FrameField::ConnectionBase:
        ExpectType(type, Value::String);
        h.connectionBase = in.ReadString();
        return true;
      case FrameField::ConnectionNumber:
        ExpectType(type, Value::Number);
        h.connectionNumber = in.ReadU32();
        return true;
      default:
        return false;
    }
  });
  // A missing field leaves its zero or empty value behind.
  if (h.protocol == 0 || h.connectionNumber == 0 || h.connectionBase.empty())
    RaiseRpNp2("svr-hshk-bad-rq");
  return h;
}

}  // namespace Win32::RpNp2
