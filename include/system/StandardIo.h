// "CID_System::StandardIo": text over the process's standard input, output
// and error, whether they are a terminal, a pipe or a file. Wide text goes out
// as UTF-8. One object per creation; every object works on the same
// descriptors 0, 1 and 2.
#pragma once
#include "durev/BaseFace.h"
#include "durev/BaseString.h"

namespace System {

inline constexpr char16_t kStandardIoClsid[] = u"CID_System::StandardIo";

struct StandardIo : BaseFace {
  static constexpr const char16_t IID[] = u"IID_System::StandardIo";
  using Base = BaseFace;
  enum Stream : uint32_t { Input = 0, Output = 1, ErrorOutput = 2 };
  // Whether the stream is open at all (a closed descriptor, or /dev/null on a
  // daemon's standard output, is not usable: what goes there reaches nobody).
  virtual bool IsUsable(uint32_t stream) = 0;
  // Whether the stream is a terminal.
  virtual bool IsTerminal(uint32_t stream) = 0;
  // Writes the whole text to Output or ErrorOutput; raises "stdio-write(%d,%d)"
  // (stream, errno; tag "stdio") when it cannot.
  virtual void WriteText(uint32_t stream, const BaseString& text) = 0;
  // Reads one line from Input without its line end; false at the end of input.
  virtual bool ReadLine(BaseString& line) = 0;
};

}  // namespace System
