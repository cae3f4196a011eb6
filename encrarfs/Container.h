// The block store under an archive: the header fields, the block map, chains
// of runs, the free list and the update bracket, over the disk file.
//
// Not thread-safe: the file system object serialises every call with its lock.
//
// Crash safety. Every change runs inside the update bracket: the header's
// update marker is set (and synced) before the first change and cleared only
// after the changes are synced, so a crash leaves the marker set and the next
// open repairs the archive. Changes are ordered so that any prefix of them
// leaves every chain readable from its first block and no block in two
// places: moving blocks between chains first writes the moved part's own
// entry, then cuts it from its old chain, and only then links it to the new
// one. A crash can therefore only leave blocks that no chain reaches, and the
// repair gives those back to the free list. Streams whose new content needs
// more than one block are written to a fresh chain and switched over by one
// small write (RewriteStream), so a crash never leaves half of a listing or
// key record.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "durev/Binary.h"
#include "durev/Error.h"
#include "encrarfs/CipherTag.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "encrarfs/Format.h"
#include "io/Stream.h"

namespace Io::EncrArFs {

class Container {
 public:
  explicit Container(FacePtr<Io::File> file);

  const FacePtr<Io::File>& File() const noexcept { return file_; }
  bool IsWritable();

  // ---- Disk file. Errors of the file get the fatal input/output layer; a
  // failed write or flush marks the archive damaged (see IsDamaged).
  // Exactly size bytes (repeating short reads); a read that brings nothing
  // raises ("encrarfs-fileRead", "io").
  Binary ReadAt(uint64_t offset, uint32_t size);
  void WriteAt(uint64_t offset, const Binary& data);
  void SetFileSize(uint64_t size);
  // Flushes the disk file when anything was written since the last flush.
  void Sync();
  uint64_t FileSize();

  // ---- Header.
  // Lays out a new archive and writes it in the creating form (one write of
  // the header and first segment), inside a bracket that the caller ends.
  // hasKeyTable/hasPassword choose the blocks 1 and 2 (see docs/FORMAT.md).
  void CreateLayout(const EncryptionMethod& method, bool hasKeyTable, bool hasPassword,
                    const Binary& identifier);
  // Reads and checks the header (throws for an unknown cipher tag, sizes that
  // disagree, fields outside the file). Returns whether the update marker was set.
  bool LoadHeader();
  // Rewrites the 4096-byte header from the fields held here.
  void WriteHeader(bool updating);
  void WriteHeaderField(uint32_t offset, uint32_t value);

  const EncryptionMethod& Method() const noexcept { return method_; }
  uint32_t RootBlock() const noexcept { return rootBlock_; }
  void SetRootBlock(uint32_t block);  // also written at once
  uint32_t KeyTableBlock() const noexcept { return keyTableBlock_; }
  void SetKeyTableBlock(uint32_t block);
  uint32_t PasswordBlock() const noexcept { return passwordBlock_; }
  void SetPasswordBlock(uint32_t block);
  const Binary& Identifier() const noexcept { return identifier_; }
  void SetIdentifier(const Binary& id);  // 16 bytes, written at once
  uint32_t SegmentCount() const noexcept { return segmentCount_; }
  uint32_t FreeCount() const noexcept { return freeCount_; }
  const Run& FreeHead() const noexcept { return freeHead_; }
  const Run& FreeTail() const noexcept { return freeTail_; }
  // All data blocks of all segments.
  uint64_t TotalBlocks() const noexcept { return uint64_t(segmentCount_) * kBlocksPerSegment; }

  // ---- Update bracket. Nests by a counter. The outermost begin sets the
  // marker and syncs; the outermost end syncs, then rewrites the header with
  // the marker clear. An inner end writes nothing unless asked to sync; then
  // it rewrites the header with the marker set and syncs.
  void BeginUpdate();
  void EndUpdate(bool sync);
  uint32_t UpdateDepth() const noexcept { return updateCounter_; }

  // An archive open for reading only (a ReadOnlyReason other than Writable):
  // every update is refused before anything is written.
  void RefuseChanges(uint32_t reason) noexcept { refused_ = reason; }
  uint32_t ChangesRefused() const noexcept { return refused_; }

  // After a failed write or a change that stopped half way the archive is
  // damaged: the marker stays set, and every further update raises.
  bool IsDamaged() const noexcept { return damaged_; }
  void MarkDamaged(uint32_t code);

  // ---- Runs.
  bool IsValidBlock(uint32_t block) const noexcept;
  // The map entry of a run's first block, checked (a bad block number or
  // length raises the corruption error). kNoBlock gives an empty run.
  Run ReadRun(uint32_t block);
  void WriteRun(const Run& run);
  // Splits run after its first n blocks (1 <= n < length); run becomes the
  // first part, the second part is returned. All three map entries are written.
  Run SplitRun(Run& run, uint32_t n);
  // Calls visit for each run of the chain from first, in order; stops when
  // visit returns false. Raises the corruption error for a chain that loops.
  void WalkChain(uint32_t first, const std::function<bool(const Run&)>& visit);
  // Number of blocks of a chain and its last run.
  uint64_t CountChain(uint32_t first, Run* last = nullptr);

  // ---- Blocks. Data of `count` consecutive blocks (one run) from `first`.
  Binary ReadBlocks(uint32_t first, uint32_t count);
  void WriteBlocks(uint32_t first, const Binary& data);  // whole blocks
  void WipeBlocks(uint32_t first, uint32_t count);

  // ---- Free list and allocation (callers are inside an update).
  // Appends segments holding at least `blocks` blocks to the free list. The
  // file is extended (its space allocated on the disk) before any map entry
  // is written, so a full disk fails here with the archive unchanged and
  // still usable.
  void Grow(uint32_t blocks);
  // Grows when the free count is not above `threshold`, by the difference + 1.
  void ReserveAbove(uint32_t threshold);
  // Grows so that at least `blocks` blocks are free.
  void ReserveAtLeast(uint32_t blocks);
  // Takes the last n free blocks and links them after `chainLast` (the last
  // run of a chain), or makes them a new chain when chainLast is empty. The
  // caller has reserved enough blocks. Returns the first run taken.
  Run Allocate(Run chainLast, uint32_t n);
  // A one-block chain for a new entry (reserving above minimumFree first).
  uint32_t NewChain(uint32_t minimumFree);
  // Wipes every block of the chain and appends it to the free list.
  void FreeChain(uint32_t first);
  // Cuts everything after block `index` of run (a run of some chain) off its
  // chain, wipes it and appends it to the free list. Returns the blocks freed.
  uint64_t ReleaseAfter(Run run, uint32_t index);

  // ---- Whole streams (listings, key records).
  // The stream stored in the chain: prefixed, the payload after the 8-byte
  // length (an unfinished prefix raises "File was not closed correctly.");
  // unprefixed, every byte of the chain. At most maxBytes (else corrupted).
  Binary ReadStream(uint32_t first, bool prefixed, uint64_t maxBytes = 0xFFFFFFFFu);
  // Replaces the stream of the chain at `first` by `content` so that a crash
  // leaves either the old or the new stream. Content of one block is written
  // in place (surplus blocks are released). Longer content goes to a new
  // chain; `commit` must then make the owner name the new first block (one
  // atomic step), after which the old chain is freed. Returns the first block
  // in use afterwards.
  uint32_t RewriteStream(uint32_t first, const Binary& content, bool prefixed,
                         const std::function<void(uint32_t)>& commit);
  // The whole-block image of a stream: the 8-byte prefix when prefixed, the
  // content, zeros to the end of the last block.
  static Binary StreamImage(const Binary& content, bool prefixed);
  // A new chain holding an image of whole blocks; the caller has reserved
  // them. Nothing names the chain yet. Returns its first block.
  uint32_t WriteNewChain(const Binary& image);

  // ---- Repair (inside an update).
  // Rebuilds the free list from every valid block that `used` does not mark
  // (indexed by segment * 256 + index). Blocks that were neither used nor on
  // the old free list are wiped. Also fixes the segment count from the file size.
  void RebuildFreeList(const std::vector<bool>& used);
  // The repair that needs no key: the free list is walked from its head and
  // ends where its links stop agreeing; the count and tail follow the walk.
  void RecountFreeList();
  // Segment count from the file size (whole segments; a partial one is cut).
  void FixSegmentCount();
  // Sets the segment count for a test of growth limits (the file is not touched).
  void SetSegmentCountForTest(uint32_t count) { segmentCount_ = count; }

 private:
  friend class ChangeScope;
  // Moves the last n blocks of the chain whose last run is srcLast after
  // dstLast (or into a new chain). See the ordering rule at the top. With
  // wholeChain set the n blocks must be the whole chain starting there.
  Run MoveTail(Run srcLast, uint32_t n, Run dstLast, bool srcIsFree, bool dstIsFree,
               uint32_t wholeChain = kNoBlock);
  void OnDiskError(Error& e, bool damage);
  // The segment's map, read when it is not kept yet; null where the whole
  // map cannot be read (a short file), for the caller to read one entry.
  const std::vector<Run>* SegmentMap(uint32_t segment);

  FacePtr<Io::File> file_;
  EncryptionMethod method_;
  CipherTagBytes tag_{};
  Run freeHead_;
  Run freeTail_;
  uint32_t freeCount_ = 0;
  uint32_t segmentCount_ = 0;
  uint32_t rootBlock_ = kNoBlock;
  uint32_t keyTableBlock_ = kNoBlock;
  uint32_t passwordBlock_ = kNoBlock;
  Binary identifier_;
  uint32_t updateCounter_ = 0;
  bool unsynced_ = false;
  bool damaged_ = false;
  uint32_t damageCode_ = 0;
  uint64_t writeCount_ = 0;
  // Segment maps as this object last read or wrote them, by segment: a map
  // is read from the disk in one piece, once. Every write of an entry goes
  // through WriteRun (which keeps it, or forgets the segment when the write
  // fails) or the free-list rebuild, growth and size changes (which forget
  // them all).
  std::unordered_map<uint32_t, std::vector<Run>> maps_;
  int writable_ = -1;
  uint32_t refused_ = 0;
};

// The blocks a walk along a chain has passed, so that a chain that comes back
// onto itself (only a damaged or hostile archive has one) is caught the
// moment it does, before any byte is read twice.
class VisitedRuns {
 public:
  // Raises the corruption error when the run overlaps one visited before.
  void Visit(const Run& run);

 private:
  std::map<uint32_t, uint32_t> runs_;  // first block -> one past the last
};

// Marks the container damaged when an error leaves a multi-write change after
// some of its writes reached the disk.
class ChangeScope {
 public:
  explicit ChangeScope(Container& c)
      : c_(c), writes_(c.writeCount_), exceptions_(std::uncaught_exceptions()) {}
  ~ChangeScope() {
    if (std::uncaught_exceptions() > exceptions_ && c_.writeCount_ != writes_)
      c_.MarkDamaged(ErrorCode::ArchiveCorrupted);
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  Container& c_;
  uint64_t writes_;
  int exceptions_;
};

// Holds one update bracket. The end runs when the guard goes out of scope,
// also while an error passes (then its own failure is swallowed).
class UpdateGuard {
 public:
  explicit UpdateGuard(Container& c, bool syncAtEnd = true)
      : c_(c), sync_(syncAtEnd), exceptions_(std::uncaught_exceptions()) {
    c_.BeginUpdate();
  }
  // Takes over a bracket that is already open (the one CreateLayout opens).
  struct Adopt {};
  UpdateGuard(Container& c, Adopt) : c_(c), sync_(true), exceptions_(std::uncaught_exceptions()) {}
  ~UpdateGuard() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_) {
      try {
        c_.EndUpdate(sync_);
      } catch (...) {
      }
    } else {
      c_.EndUpdate(sync_);
    }
  }
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;

 private:
  Container& c_;
  bool sync_;
  int exceptions_;
};

// The current time in seconds since 1970 UTC.
uint64_t Now();
// A new identifier: 16 random bytes with the version-4 GUID bits, in the
// Windows GUID byte layout.
Binary NewGuid();

}  // namespace Io::EncrArFs
