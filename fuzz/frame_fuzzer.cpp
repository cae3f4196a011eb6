// Fuzz target of the frame reader and the frame fields (transport/).
//
// Input: a control byte, then the bytes that arrive on a connection, after
// which the peer goes away. The longest frame is 64 KiB (more than an input
// holds), or 64 bytes with bit 0x01, so that refused lengths are common. A
// reader allocates what a length under its limit announces: at the usual
// 64 MiB that would slow the target down without reaching more code.
// Frames are read until the reader stops, which it may do only with a broken
// connection or a refused length; each frame is decoded as frame fields and
// as a handshake request, which may refuse it only as malformed, for a field
// of the wrong type or as a bad request. What decodes is encoded again and
// must decode the same. A reader that takes the message from the end of a
// frame after reading only its head must get what decoding the whole frame
// gets, and be refused where that is refused.
#include <unistd.h>

#include <algorithm>

#include "durev/Error.h"
#include "durev/Object.h"
#include "fuzz/FuzzCheck.h"
#include "transport/Frame.h"
#include "transport/FrameStream.h"

namespace {

using namespace Win32::RpNp2;

// All of it is written into a pipe before reading starts; a pipe holds 64 KiB.
constexpr size_t kMaxInput = 32u << 10;
constexpr uint32_t kLimit = 64u << 10;
constexpr uint32_t kSmallLimit = 64;

void CheckMessageAtEnd(const Binary& frame, bool decoded, const FrameContent& whole) {
  for (uint32_t headSize : {16u, 64u, 256u}) {
    headSize = std::min(headSize, frame.GetSize());
    const auto at = FindMessageAtEnd(frame.Sub(0, headSize), frame.GetSize());
    if (!at) continue;
    if (at->fieldsEnd > at->messageOffset || at->messageOffset > headSize)
      FuzzCheck::Fault("a message at the end outside the head");
    FrameContent fields;
    const bool ok = FuzzCheck::Refusable(
        "decoding the fields before a message",
        [&] { fields = DecodeFrame(frame.Sub(0, at->fieldsEnd)); }, {ErrorCode::Malformed},
        {"bad val type"});
    if (ok != decoded) FuzzCheck::Fault("the fields before a message decode unlike the frame");
    const Binary message = frame.Sub(at->messageOffset, frame.GetSize() - at->messageOffset);
    if (ok && (fields.display != whole.display || !(message == whole.message)))
      FuzzCheck::Fault("a message at the end differs from the frame's");
  }
}

void CheckFrame(const Binary& frame) {
  FrameContent content;
  const bool decoded =
      FuzzCheck::Refusable("decoding a frame", [&] { content = DecodeFrame(frame); },
                           {ErrorCode::Malformed}, {"bad val type"});
  if (decoded) {
    const FrameContent again = DecodeFrame(EncodeFrame(content.message, content.display));
    if (!(again.message == content.message) || again.display != content.display)
      FuzzCheck::Fault("a frame encoded again decodes differently");
  }
  CheckMessageAtEnd(frame, decoded, content);
  Handshake h;
  if (FuzzCheck::Refusable("decoding a handshake", [&] { h = DecodeHandshake(frame); },
                           {ErrorCode::Malformed}, {"bad val type", "svr-hshk-bad-rq"})) {
    if (!(DecodeHandshake(EncodeHandshake(h)) == h))
      FuzzCheck::Fault("a handshake encoded again decodes differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Module::RegisterOwnFactories();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzCheck::Input input(data, size);
  const uint32_t limit = (input.Byte() & 0x01) ? kSmallLimit : kLimit;
  const Binary stream = input.Rest();

  int fds[2];
  if (::pipe(fds) != 0) FuzzCheck::Fault("no pipe");
  if (::write(fds[1], stream.GetData(), stream.GetSize()) != ssize_t(stream.GetSize()))
    FuzzCheck::Fault("the pipe took less than all");
  ::close(fds[1]);
  for (;;) {
    Binary frame;
    if (!FuzzCheck::Refusable("reading a frame", [&] { frame = ReadFrame(fds[0], limit); },
                              {ErrorCode::Malformed}, {"br-conn"}))
      break;
    if (frame.GetSize() > limit) FuzzCheck::Fault("a frame over the limit");
    CheckFrame(frame);
  }
  ::close(fds[0]);
  return 0;
}
