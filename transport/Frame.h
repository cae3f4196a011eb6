// What one transport frame holds: an archive (durev/Archive.h) of tagged
// fields, each a u32 field number, a u32 value type and the value.
//
//   field 5, type 2 (string)  optional and first: the sending thread's display
//   field 4, type 3 (binary)  the message of the remote-object runtime
//
// The handshake request uses the same form:
//
//   field 1, type 1 (number)  the protocol number the client asks for
//   field 2, type 2 (string)  the connection base "<server>:<pid>:<port serial>"
//   field 3, type 1 (number)  the connection number
//
// and its reply is an archive without fields: a frame of zero bytes.
// A reader skips fields with other numbers. A known field of the wrong type
// raises "bad val type %d" with the expected type (tag "rpnp2"); a frame cut
// short raises ErrorCode::Malformed.
#pragma once
#include <cstdint>
#include <optional>

#include "durev/BaseString.h"
#include "durev/Binary.h"

namespace Win32::RpNp2 {

namespace FrameField {
inline constexpr uint32_t Protocol = 1;
inline constexpr uint32_t ConnectionBase = 2;
inline constexpr uint32_t ConnectionNumber = 3;
inline constexpr uint32_t Message = 4;
inline constexpr uint32_t Display = 5;
}  // namespace FrameField

struct FrameContent {
  Binary message;                      // empty when the frame has no field 4
  std::optional<BaseString> display;   // set when the frame has field 5
};

Binary EncodeFrame(const Binary& message, const std::optional<BaseString>& display = std::nullopt);
// The bytes of that frame ahead of the message's own bytes: a sender hands the
// kernel this head and the message as they are, without joining them.
Binary EncodeFrameHead(uint32_t messageSize,
                       const std::optional<BaseString>& display = std::nullopt);
FrameContent DecodeFrame(const Binary& frame);

// The head of a frame that holds the message alone (no display): the format
// word, field 4's number and type and the message's length. For a frame of
// frameSize bytes that begins with `head`, true when it is such a frame,
// with the message's length; DecodeFrame would give that message and no
// display. A reader then reads a large message straight into its own buffer.
inline constexpr uint32_t kPlainFrameHeadSize = 16;
bool IsPlainFrameHead(const uint8_t (&head)[kPlainFrameHeadSize], uint32_t frameSize,
                      uint32_t& messageSize);

struct Handshake {
  uint32_t protocol = 0;
  BaseString connectionBase;
  uint32_t connectionNumber = 0;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};

Binary EncodeHandshake(const Handshake& h);
// Raises "svr-hshk-bad-rq" when a field is missing, the protocol or the
// connection number is 0, or the connection base is empty.
Handshake DecodeHandshake(const Binary& frame);

}  // namespace Win32::RpNp2
