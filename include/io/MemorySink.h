// Gathering output in memory: a file sink over a fresh memory file.
#pragma once
#include "io/Stream.h"

namespace Io::Memory {

struct MemorySink {
  FacePtr<Io::FileSink> sink;  // writes from position 0
  FacePtr<Io::File> file;      // the memory file behind it, to read back

  // Everything written so far. Shares the file's content when that is one
  // piece written whole; copies nothing in the common case of a single Write.
  Binary Contents() const { return file->ReadAt(0, 0xFFFFFFFFu); }
};

// A new, empty memory file ("CID_Io::Memory::File") and a sink over it.
MemorySink CreateMemorySink();

}  // namespace Io::Memory
