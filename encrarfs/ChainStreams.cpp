/*
 * Writes a byte stream into the container as a chain of blocks and reads it back. Blocks sit in
 * runs of consecutive blocks, each run naming the next. The sink keeps the first block in memory
 * and writes it only in Flush, where a prefixed chain gets its u64 length prefix (payload plus the
 * prefix's own size). Until then, bytes short of a whole block wait in pending_. The source checks
 * that prefix and trims its reads to it; both take the file system's recursive mutex around
 * container access.
 */
#include "encrarfs/ChainStreams.h"

#include <algorithm>
#include <cstring>

#include "encrarfs/EncryptedArchiveFsImpl.h"
#include "encrarfs/Errors.h"

namespace Io::EncrArFs {

// ---- Chain sink ----

BasicFileSinkImpl::BasicFileSinkImpl(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                     bool prefixed)
    : fs_(std::move(fs)), first_(firstBlock), prefixed_(prefixed) {
  // The run holding the first block; index_ counts blocks within the current run.
  run_ = fs_->Store().ReadRun(first_);
}

// Steps to the next block: within the run, else the next run, else a new run sized for what is
// left, e.g. bytesLeft 10000 gives (10000 >> 12) + 1 = 3 blocks, and 0 gives 1.
void BasicFileSinkImpl::NextBlock(uint64_t bytesLeft) {
  Container& store = fs_->Store();
  if (index_ + 1 < run_.length) {
    ++index_;
    return;
  }
  if (run_.next == kNoBlock) {
    const uint64_t wanted = (bytesLeft >> 12) + 1;
    if (wanted > 0xFFFFFFFFu) ThrowInternal("encrarfs-toobig");
    UpdateGuard guard(store, false);
    store.ReserveAbove(uint32_t(wanted));
    run_ = store.Allocate(run_, uint32_t(wanted));
  } else {
    // An existing longer chain is reused before anything new is allocated.
    run_ = store.ReadRun(run_.next);
  }
  index_ = 0;
}

// Places every whole block's worth of pending_ plus data, or on final everything; a shorter rest
// waits in pending_.
void BasicFileSinkImpl::Place(const Binary& data, bool final) {
  Container& store = fs_->Store();
  // The bytes to place are pending_ followed by data.
  const uint8_t* a = pending_.GetData();
  const uint32_t aSize = pending_.GetSize();
  const uint8_t* b = data.GetData();
  const uint32_t bSize = data.GetSize();
  uint64_t offset = 0;
  const uint64_t total = uint64_t(aSize) + bSize;
  // Copies n bytes from position `from` of pending_ followed by data, e.g. aSize 100, from 60, n
  // 80: 40 bytes from pending_, then 40 from data's start.
  auto copyOut = [&](uint8_t* out, uint64_t from, uint32_t n) {
    if (from < aSize) {
      const uint32_t k = uint32_t(std::min<uint64_t>(n, aSize - from));
      std::memcpy(out, a + from, k);
      out += k;
      from += k;
      n -= k;
    }
    if (n > 0) std::memcpy(out, b + (from - aSize), n);
  };

  while (true) {
    const uint32_t head = (placed_ == 0 && prefixed_) ? kPrefixSize : 0;
    const uint32_t capacity = kBlockSize - head;
    const uint64_t left = total - offset;
    // A non-final call leaves a partial block pending; a final call drains a short tail, and stops
    // when nothing is left.
    if (left < capacity && !(final && left > 0)) break;
    // The first block needs no step: index_ already points at it. Later blocks step first, so
    // index_ names the block about to be written.
    if (placed_ != 0) NextBlock(left);
    // Whole blocks that fit in the rest of this run go out in one write; the
    // first block (with its prefix) always goes alone.
    uint32_t blocks = 1;
    if (head == 0 && placed_ != 0) {
      const uint64_t whole = left / kBlockSize;
      // At least one block for a short tail, and never past this run's end.
      blocks = uint32_t(std::clamp<uint64_t>(whole, 1, run_.length - index_));
    }
    const uint32_t bytes = uint32_t(std::min<uint64_t>(left, uint64_t(blocks) * capacity));
    // batch_ is reused while the block count stays the same.
    if (batch_.GetSize() != blocks * kBlockSize) batch_ = Binary::ForOverwrite(blocks * kBlockSize);
    uint8_t* out = batch_.GetWritableData();
    if (head != 0) StoreU64(out, kUnfinishedPrefix);
    copyOut(out + head, offset, bytes);
    // A short last block is padded with zeros.
    const uint32_t used = head + bytes;
    if (used < batch_.GetSize()) std::memset(out + used, 0, batch_.GetSize() - used);
    // The first block stays in memory until Flush; batch_ is emptied so the next write allocates
    // anew.
    if (placed_ == 0) {
      firstImage_ = std::move(batch_);
      batch_ = Binary();
    } else {
      store.WriteBlocks(run_.first + index_, batch_);
    }
    // index_ is left on the last block written, so the next NextBlock moves past it.
    index_ += placed_ == 0 ? 0 : blocks - 1;
    placed_ += blocks;
    offset += bytes;
  }
  // Keep what is left for the next write.
  const uint32_t rest = uint32_t(total - offset);
  Binary keep = Binary::ForOverwrite(rest);
  if (rest > 0) copyOut(keep.GetWritableData(), offset, rest);
  pending_ = std::move(keep);
}

void BasicFileSinkImpl::Write(const Binary& data) {
  if (!fs_ || !open_) ThrowInternal("encrarfs-filenotready");
  std::lock_guard<std::recursive_mutex> lock(fs_->Mutex());
  Place(data, false);
  // payload_ is what Flush puts in the prefix.
  payload_ += data.GetSize();
}

void BasicFileSinkImpl::Flush() {
  if (!fs_ || !open_) ThrowInternal("encrarfs-filenotopened");
  // The local copy keeps the file system, and the mutex the guard holds, alive after fs_ is reset
  // below.
  const FacePtr<EncryptedArchiveFsImpl> fs = fs_;
  std::lock_guard<std::recursive_mutex> lock(fs->Mutex());
  Container& store = fs->Store();
  Place(Binary(), true);
  {
    // Blocks reserved beyond the end are wiped and freed.
    UpdateGuard guard(store, false);
    store.ReleaseAfter(store.ReadRun(run_.first), index_);
  }
  // The first block last, with its final prefix (an empty stream placed
  // nothing: its block is the prefix and zeros).
  if (firstImage_.IsEmpty()) firstImage_ = Binary(kBlockSize);
  // e.g. a 5000-byte payload stores 5000 + kPrefixSize.
  if (prefixed_) StoreU64(firstImage_.GetWritableData(), payload_ + kPrefixSize);
  store.WriteBlocks(first_, firstImage_);
  firstImage_ = Binary();
  // No sync here: whoever names the chain (the file system's commit) syncs
  // it first.
  open_ = false;
  // After this, Write and Flush throw.
  fs_.Reset();
}

// ---- Chain source ----

BasicFileSourceImpl::BasicFileSourceImpl(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                         bool prefixed)
    : fs_(std::move(fs)), prefixed_(prefixed) {
  Container& store = fs_->Store();
  run_ = store.ReadRun(firstBlock);
  visited_.Visit(run_);
  Binary block = store.ReadBlocks(firstBlock, 1);
  if (prefixed_) {
    const uint64_t prefix = LoadU64(block.GetData());
    // The sink never reached Flush for this chain.
    if (prefix == kUnfinishedPrefix || prefix == 0) ThrowArchive(Msg::Id::FsNotClosedCorrectly);
    if (prefix < kPrefixSize) ThrowCorrupted();
    remaining_ = prefix - kPrefixSize;
    // The first piece is the first block after the prefix, or less for a short stream: a prefix of
    // kPrefixSize + 10 gives a 10-byte piece and ends the source.
    const uint32_t n = uint32_t(std::min<uint64_t>(remaining_, kBlockSize - kPrefixSize));
    piece_ = block.Sub(kPrefixSize, n);
    remaining_ -= n;
    if (remaining_ == 0) fs_.Reset();
  } else {
    // Without a prefix, whole blocks, padding included, are returned until the chain ends.
    piece_ = std::move(block);
  }
}

bool BasicFileSourceImpl::IsEnd() { return piece_.IsEmpty() && !fs_; }

Binary BasicFileSourceImpl::Read() {
  if (!piece_.IsEmpty()) return std::move(piece_);
  if (!fs_) return {};
  const FacePtr<EncryptedArchiveFsImpl> fs = fs_;
  std::lock_guard<std::recursive_mutex> lock(fs->Mutex());
  Container& store = fs->Store();
  uint32_t start, available;
  if (index_ + 1 < run_.length) {
    start = run_.first + index_ + 1;
    available = run_.length - index_ - 1;
  } else if (run_.next != kNoBlock) {
    run_ = store.ReadRun(run_.next);
    visited_.Visit(run_);
    // Set to -1 so that index_ += count lands on the last block read, e.g. count 3 gives 2.
    index_ = uint32_t(-1);
    start = run_.first;
    available = run_.length;
  } else {
    // The chain ended. A prefix that promised more lies about the chain.
    if (prefixed_ && remaining_ > 0) ThrowCorrupted();
    fs_.Reset();
    return {};
  }
  uint32_t count = available;
  // Only the blocks still needed, rounded up: remaining kBlockSize + 1 reads 2.
  if (prefixed_) count = uint32_t(std::min<uint64_t>(count, (remaining_ + kBlockSize - 1) / kBlockSize));
  Binary data = store.ReadBlocks(start, count);
  index_ += count;
  if (prefixed_) {
    // Drops the last block's zero padding.
    if (data.GetSize() > remaining_) data.SetSize(uint32_t(remaining_));
    remaining_ -= data.GetSize();
    if (remaining_ == 0) fs_.Reset();
  }
  return data;
}

}  // namespace Io::EncrArFs
