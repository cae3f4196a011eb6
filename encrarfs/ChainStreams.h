// Streams that move bytes between a chain of blocks and memory.
//
// A prefixed chain starts with a u64 holding payload length + 8 (all ones
// until the writer ends it); the payload follows from byte 8. An unprefixed
// chain (the user-key table) holds payload from byte 0 to the chain's end.
// The unused tail of the last block is zero.
#pragma once
#include <cstdint>

#include "durev/Impl.h"
#include "encrarfs/Container.h"
#include "encrarfs/Format.h"
#include "io/Stream.h"

namespace Io::EncrArFs {

class EncryptedArchiveFsImpl;

// Chain sink: writes a new chain from its first block, taking more blocks
// from the free list as it grows. Consecutive blocks of one run go out in one
// write. The chain must be one that nothing stored names yet (the file
// system's commit names it after syncing it): its first block is kept in
// memory and written last, by Flush, with its final prefix, so a small file
// costs one write for its first block rather than three. Flush ends the
// stream: blocks reserved beyond the end are wiped and freed and the first
// block written. Each Write and the Flush take the file system's lock; the
// caller holds an update bracket while the sink is open (blocks are allocated
// inside it).
class BasicFileSinkImpl final : public Object::Impl<BasicFileSinkImpl, Io::Sink> {
 public:
  // Call under the lock.
  BasicFileSinkImpl(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock, bool prefixed);

  void Write(const Binary& data) override;
  void Flush() override;

 private:
  // Places every whole block of pending_ + data[offset..] and keeps the rest.
  void Place(const Binary& data, bool final);
  // Moves the cursor to the block that takes the next data; allocates when
  // the chain ends (for `bytesLeft` bytes still to place).
  void NextBlock(uint64_t bytesLeft);

  FacePtr<EncryptedArchiveFsImpl> fs_;
  uint32_t first_;
  bool prefixed_;
  Run run_;              // run of the cursor
  uint32_t index_ = 0;   // block of run_ that took the last data
  uint64_t placed_ = 0;  // blocks of payload placed so far
  Binary pending_;       // less than one block, waiting for more
  Binary batch_;         // reused buffer of one write
  Binary firstImage_;    // the first block, written by Flush
  uint64_t payload_ = 0; // bytes received
  bool open_ = true;
};

// Chain source: reads a chain. Prefixed, it delivers exactly the payload (a
// chain that ends early raises the corruption error); unprefixed, every byte
// to the chain's end. Each Read returns at most one run of blocks and takes
// the file system's lock for it. The file system is released at the end.
class BasicFileSourceImpl final : public Object::Impl<BasicFileSourceImpl, Io::Source> {
 public:
  // Reads the first block (an unfinished prefix raises "File was not closed
  // correctly."). Call under the lock.
  BasicFileSourceImpl(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock, bool prefixed);

  bool IsEnd() override;
  Binary Read() override;

 private:
  FacePtr<EncryptedArchiveFsImpl> fs_;
  bool prefixed_;
  Run run_;
  uint32_t index_ = 0;      // block of run_ read last
  uint64_t remaining_ = 0;  // payload bytes not yet read (prefixed)
  VisitedRuns visited_;     // to stop a chain that loops
  Binary piece_;            // read but not yet given out
};

}  // namespace Io::EncrArFs
