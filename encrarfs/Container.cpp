#include "encrarfs/Container.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "encrarfs/Errors.h"

namespace Io::EncrArFs {

namespace {

// Decrements a counter when a scope ends, however it ends.
struct Decrement {
  uint32_t& counter;
  ~Decrement() { --counter; }
};

}  // namespace

uint64_t Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Binary NewGuid() {
  Binary id(16);
  uint8_t* p = id.GetWritableData();
  size_t got = 0;
  while (got < 16) {
    const ssize_t n = getrandom(p + got, 16 - got, 0);
    if (n > 0) got += size_t(n);
  }
  p[7] = uint8_t((p[7] & 0x0F) | 0x40);  // version 4 (high byte of the third field)
  p[8] = uint8_t((p[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

Container::Container(FacePtr<Io::File> file) : file_(std::move(file)) {}

bool Container::IsWritable() {
  if (writable_ < 0) writable_ = (file_->GetAccess() & Io::AccessWrite) != 0 ? 1 : 0;
  return writable_ == 1;
}

// ---- Disk file ----

void Container::OnDiskError(Error& e, bool damage) {
  AddIoLayer(e);
  if (damage) MarkDamaged(ErrorCode::ArchiveIo);
}

void Container::MarkDamaged(uint32_t code) {
  if (!damaged_) damageCode_ = code;
  damaged_ = true;
}

Binary Container::ReadAt(uint64_t offset, uint32_t size) {
  try {
    Binary data = file_->ReadAt(offset, size);
    if (data.GetSize() == size) return data;
    if (data.GetSize() > size) return data.Sub(0, size);
    if (data.IsEmpty()) ThrowInternal("encrarfs-fileRead");
    Binary whole(size);
    uint8_t* out = whole.GetWritableData();
    uint32_t have = data.GetSize();
    std::memcpy(out, data.GetData(), have);
    while (have < size) {
      Binary more = file_->ReadAt(offset + have, size - have);
      if (more.IsEmpty()) ThrowInternal("encrarfs-fileRead");
      const uint32_t n = std::min(more.GetSize(), size - have);
      std::memcpy(out + have, more.GetData(), n);
      have += n;
    }
    return whole;
  } catch (Error& e) {
    OnDiskError(e, false);
    throw;
  }
}

void Container::WriteAt(uint64_t offset, const Binary& data) {
  ++writeCount_;
  unsynced_ = true;
  try {
    file_->WriteAt(offset, data);
  } catch (Error& e) {
    OnDiskError(e, true);
    throw;
  }
}

void Container::SetFileSize(uint64_t size) {
  maps_.clear();
  ++writeCount_;
  unsynced_ = true;
  try {
    file_->SetSize(size);
  } catch (Error& e) {
    OnDiskError(e, true);
    throw;
  }
}

void Container::Sync() {
  if (!unsynced_) return;
  try {
    file_->Flush();
    unsynced_ = false;
  } catch (Error& e) {
    OnDiskError(e, true);
    throw;
  }
}

uint64_t Container::FileSize() {
  try {
    return file_->GetSize();
  } catch (Error& e) {
    OnDiskError(e, false);
    throw;
  }
}

// ---- Header ----

namespace {

void FillHeader(uint8_t* h, const CipherTagBytes& tag, const Run& head, const Run& tail,
                uint32_t root, uint32_t freeCount, uint32_t segments, uint32_t marker,
                uint32_t keyTable, uint32_t password, const Binary& identifier) {
  std::memcpy(h + HeaderOffset::CipherTag, tag.data(), tag.size());
  StoreU32(h + HeaderOffset::FreeHead, head.first);
  StoreU32(h + HeaderOffset::FreeTail, tail.first);
  StoreU32(h + HeaderOffset::RootBlock, root);
  StoreU32(h + HeaderOffset::FreeCount, freeCount);
  StoreU32(h + HeaderOffset::SegmentCount, segments);
  StoreU32(h + HeaderOffset::UpdateMarker, marker);
  StoreU32(h + HeaderOffset::KeyTableBlock, keyTable);
  StoreU32(h + HeaderOffset::PasswordBlock, password);
  if (identifier.GetSize() == 16) std::memcpy(h + HeaderOffset::Identifier, identifier.GetData(), 16);
}

}  // namespace

void Container::CreateLayout(const EncryptionMethod& method, bool hasKeyTable, bool hasPassword,
                             const Binary& identifier) {
  method_ = method;
  tag_ = WriteCipherTag(method);
  segmentCount_ = 1;
  rootBlock_ = 0;
  uint32_t next = 1;
  keyTableBlock_ = hasKeyTable ? next++ : kNoBlock;
  passwordBlock_ = hasPassword ? next++ : kNoBlock;
  freeHead_ = Run{next, kNoBlock, kNoBlock, uint8_t(kBlocksPerSegment - next)};
  freeTail_ = freeHead_;
  freeCount_ = kBlocksPerSegment - next;
  identifier_ = identifier;

  // The creating header carries the update marker itself: the bracket starts
  // without a separate marker write, and the caller's EndUpdate clears it.
  updateCounter_ = 1;
  Binary image{uint32_t(kNewArchiveSize)};
  FillHeader(image.GetWritableData(), tag_, freeHead_, freeTail_, rootBlock_, freeCount_,
             segmentCount_, kMarkerUpdating, keyTableBlock_, passwordBlock_, identifier_);
  WriteAt(0, image);
  SetFileSize(kNewArchiveSize);

  WriteRun(freeHead_);
  WriteRun(Run{rootBlock_, kNoBlock, kNoBlock, 1});
  if (hasKeyTable) WriteRun(Run{keyTableBlock_, kNoBlock, kNoBlock, 1});
  if (hasPassword) WriteRun(Run{passwordBlock_, kNoBlock, kNoBlock, 1});
}

bool Container::LoadHeader() {
  maps_.clear();
  const uint64_t size = FileSize();
  if (size < kNewArchiveSize) ThrowCorrupted();
  const Binary header = ReadAt(0, kHeaderSize);
  const uint8_t* h = header.GetData();

  std::memcpy(tag_.data(), h + HeaderOffset::CipherTag, tag_.size());
  method_ = ParseCipherTag(tag_.data());
  if (method_.cipher == CipherUnknown) ThrowArchive(Msg::Id::FsUnsupportedMethod);

  const uint32_t head = LoadU32(h + HeaderOffset::FreeHead);
  const uint32_t tail = LoadU32(h + HeaderOffset::FreeTail);
  rootBlock_ = LoadU32(h + HeaderOffset::RootBlock);
  freeCount_ = LoadU32(h + HeaderOffset::FreeCount);
  segmentCount_ = LoadU32(h + HeaderOffset::SegmentCount);
  const uint32_t marker = LoadU32(h + HeaderOffset::UpdateMarker);
  keyTableBlock_ = LoadU32(h + HeaderOffset::KeyTableBlock);
  passwordBlock_ = LoadU32(h + HeaderOffset::PasswordBlock);
  identifier_ = header.Sub(HeaderOffset::Identifier, 16);
  const bool dirty = marker != kMarkerClean;

  if (dirty) {
    // The counts may be stale: the segment count follows the file, the free
    // list is walked or rebuilt by the repair.
    FixSegmentCount();
  } else {
    if ((size - kHeaderSize) % kSegmentSize != 0) ThrowCorrupted();
    if (segmentCount_ == 0 || segmentCount_ >= kSegmentLimit) ThrowCorrupted();
    if (ArchiveSize(segmentCount_) != size) ThrowCorrupted();
    if (freeCount_ > TotalBlocks()) ThrowCorrupted();
  }
  if (!IsValidBlock(rootBlock_)) ThrowCorrupted();
  if (keyTableBlock_ != kNoBlock && !IsValidBlock(keyTableBlock_)) ThrowCorrupted();
  if (passwordBlock_ != kNoBlock && !IsValidBlock(passwordBlock_)) ThrowCorrupted();
  freeHead_ = Run{head, kNoBlock, kNoBlock, 0};
  freeTail_ = Run{tail, kNoBlock, kNoBlock, 0};
  if (!dirty) {
    if ((head == kNoBlock) != (tail == kNoBlock)) ThrowCorrupted();
    if ((head == kNoBlock) != (freeCount_ == 0)) ThrowCorrupted();
    freeHead_ = ReadRun(head);
    freeTail_ = ReadRun(tail);
    if (freeTail_.next != kNoBlock || freeHead_.prev != kNoBlock) ThrowCorrupted();
  }
  return dirty;
}

void Container::WriteHeader(bool updating) {
  Binary image(kHeaderSize);
  FillHeader(image.GetWritableData(), tag_, freeHead_, freeTail_, rootBlock_, freeCount_,
             segmentCount_, updating ? kMarkerUpdating : kMarkerClean, keyTableBlock_,
             passwordBlock_, identifier_);
  WriteAt(0, image);
}

void Container::WriteHeaderField(uint32_t offset, uint32_t value) {
  Binary field(4);
  StoreU32(field.GetWritableData(), value);
  WriteAt(offset, field);
}

void Container::SetRootBlock(uint32_t block) {
  WriteHeaderField(HeaderOffset::RootBlock, block);
  rootBlock_ = block;
}

void Container::SetKeyTableBlock(uint32_t block) {
  WriteHeaderField(HeaderOffset::KeyTableBlock, block);
  keyTableBlock_ = block;
}

void Container::SetPasswordBlock(uint32_t block) {
  WriteHeaderField(HeaderOffset::PasswordBlock, block);
  passwordBlock_ = block;
}

void Container::SetIdentifier(const Binary& id) {
  WriteAt(HeaderOffset::Identifier, id);
  identifier_ = id;
}

// ---- Update bracket ----

void Container::BeginUpdate() {
  if (refused_ == RepairNotWritten) {
    Error e = Error::Internal(kModuleTag, ErrorCode::Refused, "encrarfs-repair-unwritten");
    AddUserLayer(e, ErrorCode::ArchiveIo, Msg::Id::FsFatalIo);
    throw e;
  }
  if (refused_ != Writable) {
    Error e = Error::Internal(kModuleTag, ErrorCode::Refused, "encrarfs-readonly");
    AddUserLayer(e, ErrorCode::ArchiveCorrupted, Msg::Id::FsReadOnly);
    throw e;
  }
  if (damaged_) {
    if (damageCode_ == ErrorCode::ArchiveIo) ThrowUser(ErrorCode::ArchiveIo, Msg::Id::FsFatalIo);
    ThrowCorrupted();
  }
  if (updateCounter_ == 0) {
    // The marker must be on the disk before the first change is.
    WriteHeaderField(HeaderOffset::UpdateMarker, kMarkerUpdating);
    Sync();
  }
  ++updateCounter_;
}

void Container::EndUpdate(bool sync) {
  if (updateCounter_ == 0) return;
  Decrement decrement{updateCounter_};
  // A damaged archive keeps its marker, so that the next open repairs it.
  if (damaged_) return;
  if (updateCounter_ == 1) {
    // Every change must be on the disk before the marker is cleared. The
    // cleared header itself needs no sync of its own: until it reaches the
    // disk the marker there is still set, which costs a repair, not data, and
    // the next update's marker sync carries it along.
    Sync();
    WriteHeader(false);
  } else if (sync) {
    // While the marker is set the header's counts need not be current (the
    // repair recounts them); an inner end that asks for it writes them.
    WriteHeader(true);
    Sync();
  }
}

// ---- Runs ----

void VisitedRuns::Visit(const Run& run) {
  const uint32_t end = run.first + run.length;
  auto after = runs_.lower_bound(run.first);
  if (after != runs_.end() && after->first < end) ThrowCorrupted();
  if (after != runs_.begin() && std::prev(after)->second > run.first) ThrowCorrupted();
  runs_.emplace_hint(after, run.first, end);
}

bool Container::IsValidBlock(uint32_t block) const noexcept {
  return block != kNoBlock && (block & 0xFF) != 0xFF && (block >> 8) < segmentCount_;
}

Run Container::ReadRun(uint32_t block) {
  if (block == kNoBlock) return Run{};
  if (!IsValidBlock(block)) ThrowCorrupted();
  Run run;
  if (const std::vector<Run>* map = SegmentMap(block >> 8)) {
    run = (*map)[block & 0xFF];
  } else {
    const Binary entry = ReadAt(MapEntryOffset(block), kMapEntrySize);
    const uint8_t* e = entry.GetData();
    run = Run{block, LoadU32(e), LoadU32(e + 4), e[8]};
  }
  if (run.length == 0 || (block & 0xFF) + run.length > kBlocksPerSegment) ThrowCorrupted();
  return run;
}

const std::vector<Run>* Container::SegmentMap(uint32_t segment) {
  if (const auto known = maps_.find(segment); known != maps_.end()) return &known->second;
  // A bound on the memory (4 KiB a segment, 16 MiB in all): a larger archive
  // reads its maps again.
  constexpr size_t kKeptMaps = 4096;
  if (maps_.size() >= kKeptMaps) maps_.clear();
  const uint32_t size = kBlocksPerSegment * kMapEntrySize;
  Binary bytes;
  try {
    bytes = ReadAt(MapEntryOffset(segment << 8), size);
  } catch (const Error&) {
    return nullptr;
  }
  std::vector<Run> map(kBlocksPerSegment);
  for (uint32_t i = 0; i < kBlocksPerSegment; ++i) {
    const uint8_t* e = bytes.GetData() + i * kMapEntrySize;
    map[i] = Run{(segment << 8) | i, LoadU32(e), LoadU32(e + 4), e[8]};
  }
  return &maps_.emplace(segment, std::move(map)).first->second;
}

void Container::WriteRun(const Run& run) {
  if (run.IsNone()) return;
  if (!IsValidBlock(run.first) || run.length == 0 ||
      (run.first & 0xFF) + run.length > kBlocksPerSegment)
    ThrowCorrupted();
  Binary entry(kMapEntrySize);
  EncodeRun(run, entry.GetWritableData());
  const auto kept = maps_.find(run.first >> 8);
  try {
    WriteAt(MapEntryOffset(run.first), entry);
  } catch (...) {
    // What the disk holds now is not known.
    if (kept != maps_.end()) maps_.erase(kept);
    throw;
  }
  if (kept != maps_.end()) kept->second[run.first & 0xFF] = run;
  if (run.first == freeHead_.first) freeHead_ = run;
  if (run.first == freeTail_.first) freeTail_ = run;
}

Run Container::SplitRun(Run& run, uint32_t n) {
  if (n == 0 || n >= run.length) ThrowInternal("encrarfs-badsplit");
  const bool wasTail = run.first == freeTail_.first;
  Run second{run.first + n, run.first, run.next, uint8_t(run.length - n)};
  // The second part's entry first: until the first part is shortened nothing
  // points at it, so a crash in between leaves the chain as it was.
  WriteRun(second);
  if (run.next != kNoBlock) {
    Run after = ReadRun(run.next);
    after.prev = second.first;
    WriteRun(after);
  }
  run.length = uint8_t(n);
  run.next = second.first;
  WriteRun(run);
  if (wasTail) freeTail_ = second;
  return second;
}

void Container::WalkChain(uint32_t first, const std::function<bool(const Run&)>& visit) {
  VisitedRuns visited;
  uint32_t block = first;
  while (block != kNoBlock) {
    const Run run = ReadRun(block);
    visited.Visit(run);
    if (!visit(run)) return;
    block = run.next;
  }
}

uint64_t Container::CountChain(uint32_t first, Run* last) {
  uint64_t count = 0;
  WalkChain(first, [&](const Run& run) {
    count += run.length;
    if (last) *last = run;
    return true;
  });
  return count;
}

// ---- Blocks ----

Binary Container::ReadBlocks(uint32_t first, uint32_t count) {
  return ReadAt(BlockOffset(first), count * kBlockSize);
}

void Container::WriteBlocks(uint32_t first, const Binary& data) { WriteAt(BlockOffset(first), data); }

void Container::WipeBlocks(uint32_t first, uint32_t count) {
  if (count != 0) WriteAt(BlockOffset(first), Binary(count * kBlockSize));
}

// ---- Free list ----

void Container::Grow(uint32_t blocks) {
  if (blocks == 0) return;
  const uint32_t m = (blocks - 1) / kBlocksPerSegment + 1;
  if (uint64_t(segmentCount_) + m >= kSegmentLimit) ThrowInternal("encrarfs-toobig");
  const uint32_t old = segmentCount_;
  maps_.clear();
  // The file grows first, into space allocated on the disk: a full disk fails
  // here, before any structure changed, and leaves the archive as it was.
  unsynced_ = true;
  try {
    file_->SetSize(ArchiveSize(old + m));
  } catch (Error& e) {
    bool unchanged = false;
    try {
      unchanged = file_->GetSize() == ArchiveSize(old);
    } catch (const Error&) {
    }
    OnDiskError(e, !unchanged);
    throw;
  }
  ++writeCount_;
  ChangeScope scope(*this);
  segmentCount_ = old + m;
  const uint32_t oldTail = freeTail_.first;
  Run firstNew, lastNew;
  for (uint32_t t = 0; t < m; ++t) {
    const uint32_t s = old + t;
    Run run{s << 8, t == 0 ? oldTail : (s - 1) << 8, t + 1 == m ? kNoBlock : (s + 1) << 8,
            uint8_t(kBlocksPerSegment)};
    WriteRun(run);
    if (t == 0) firstNew = run;
    lastNew = run;
  }
  // The new segments become reachable only now, with one entry (or the head).
  if (oldTail == kNoBlock) {
    WriteHeaderField(HeaderOffset::FreeHead, firstNew.first);
    freeHead_ = firstNew;
  } else {
    Run tail = freeTail_;
    tail.next = firstNew.first;
    WriteRun(tail);
  }
  freeTail_ = lastNew;
  if (freeHead_.first == firstNew.first) freeHead_ = firstNew;
  freeCount_ += kBlocksPerSegment * m;
}

void Container::ReserveAbove(uint32_t threshold) {
  if (freeCount_ <= threshold) {
    const uint64_t need = uint64_t(threshold) - freeCount_ + 1;
    if (need > 0xFFFFFFFFu) ThrowInternal("encrarfs-toobig");
    Grow(uint32_t(need));
  }
}

void Container::ReserveAtLeast(uint32_t blocks) {
  if (freeCount_ < blocks) Grow(blocks - freeCount_);
}

Run Container::MoveTail(Run srcLast, uint32_t n, Run dstLast, bool srcIsFree, bool dstIsFree,
                        uint32_t wholeChain) {
  // Find the run in which the last n blocks begin, walking back.
  Run cur = srcLast;
  uint64_t count = 0;
  while (count + cur.length < n) {
    count += cur.length;
    if (cur.prev == kNoBlock || count > TotalBlocks()) ThrowCorrupted();
    const Run before = ReadRun(cur.prev);
    if (before.next != cur.first) ThrowCorrupted();
    cur = before;
  }
  const uint32_t take = uint32_t(n - count);
  if (wholeChain != kNoBlock && (cur.first != wholeChain || take != cur.length)) ThrowCorrupted();
  Run first, keep;
  const bool split = take < cur.length;
  if (split) {
    // The moved part gets its own entry first, already with its final links;
    // the run that holds it still covers it, so a reader sees no change yet.
    first = Run{cur.first + (cur.length - take), dstLast.first, cur.next, uint8_t(take)};
    WriteRun(first);
    if (cur.next != kNoBlock) {
      Run after = ReadRun(cur.next);
      after.prev = first.first;
      WriteRun(after);
    }
    keep = cur;
    keep.length = uint8_t(cur.length - take);
  } else {
    first = cur;
    if (wholeChain == kNoBlock) keep = ReadRun(cur.prev);
    if (!keep.IsNone() && keep.next != cur.first) ThrowCorrupted();
  }
  Run movedLast = cur.first == srcLast.first ? first : ReadRun(srcLast.first);
  if (movedLast.first != first.first && movedLast.next != kNoBlock) ThrowCorrupted();

  // Cut first: from here until the link below the moved blocks belong to no
  // chain, which the repair can take back; they are never in two at once.
  if (!keep.IsNone()) {
    keep.next = kNoBlock;
    WriteRun(keep);
  }
  if (srcIsFree) {
    freeTail_ = keep;
    if (keep.IsNone()) freeHead_ = Run{};
    freeCount_ -= n;
  }

  if (!split) {
    first.prev = dstLast.first;
    WriteRun(first);
    if (movedLast.first == first.first) movedLast = first;
  }
  if (!dstLast.IsNone()) {
    Run dst = dstLast;
    dst.next = first.first;
    WriteRun(dst);
  }
  if (dstIsFree) {
    if (freeHead_.IsNone()) {
      WriteHeaderField(HeaderOffset::FreeHead, first.first);
      freeHead_ = first;
    }
    freeTail_ = movedLast;
    freeCount_ += n;
  }
  return first;
}

Run Container::Allocate(Run chainLast, uint32_t n) {
  if (n == 0) return Run{};
  if (freeCount_ < n) ReserveAtLeast(n);
  ChangeScope scope(*this);
  return MoveTail(freeTail_, n, chainLast, true, false);
}

uint32_t Container::NewChain(uint32_t minimumFree) {
  ReserveAbove(minimumFree);
  return Allocate(Run{}, 1).first;
}

void Container::FreeChain(uint32_t first) {
  if (first == kNoBlock) return;
  ChangeScope scope(*this);
  Run last;
  uint64_t count = 0;
  WalkChain(first, [&](const Run& run) {
    WipeBlocks(run.first, run.length);
    count += run.length;
    last = run;
    return true;
  });
  // The whole chain moves: nothing to cut, only the prev link and the link in.
  MoveTail(last, uint32_t(count), freeTail_, false, true, first);
}

uint64_t Container::ReleaseAfter(Run run, uint32_t index) {
  const uint32_t inRun = run.length - index - 1;
  Run last;
  uint64_t count = inRun;
  if (run.next != kNoBlock) count += CountChain(run.next, &last);
  if (count == 0) return 0;
  ChangeScope scope(*this);
  WipeBlocks(run.first + index + 1, inRun);
  WalkChain(run.next, [&](const Run& r) {
    WipeBlocks(r.first, r.length);
    return true;
  });
  if (last.IsNone()) last = run;
  else last = ReadRun(last.first);
  MoveTail(last, uint32_t(count), freeTail_, false, true);
  return count;
}

// ---- Whole streams ----

Binary Container::ReadStream(uint32_t first, bool prefixed, uint64_t maxBytes) {
  std::vector<Binary> pieces;
  uint64_t total = 0;
  if (prefixed) {
    const Run head = ReadRun(first);
    const Binary block = ReadBlocks(first, 1);
    const uint64_t prefix = LoadU64(block.GetData());
    // A chain whose writer never ended it holds all ones, or still the zeros
    // of a fresh block.
    if (prefix == kUnfinishedPrefix || prefix == 0) ThrowArchive(Msg::Id::FsNotClosedCorrectly);
    if (prefix < kPrefixSize || prefix - kPrefixSize > maxBytes) ThrowCorrupted();
    uint64_t remaining = prefix - kPrefixSize;
    const uint32_t n0 = uint32_t(std::min<uint64_t>(remaining, kBlockSize - kPrefixSize));
    pieces.push_back(block.Sub(kPrefixSize, n0));
    remaining -= n0;
    total += n0;
    // The rest of the first run, then the following runs.
    auto take = [&](uint32_t start, uint32_t runBlocks) {
      const uint64_t wanted = (remaining + kBlockSize - 1) / kBlockSize;
      const uint32_t count = uint32_t(std::min<uint64_t>(wanted, runBlocks));
      Binary data = ReadBlocks(start, count);
      const uint32_t use = uint32_t(std::min<uint64_t>(remaining, data.GetSize()));
      if (use < data.GetSize()) data.SetSize(use);
      remaining -= use;
      total += use;
      pieces.push_back(std::move(data));
    };
    VisitedRuns visited;
    visited.Visit(head);
    if (remaining > 0 && head.length > 1) take(first + 1, head.length - 1);
    if (remaining > 0) {
      uint32_t block = head.next;
      while (remaining > 0) {
        if (block == kNoBlock) ThrowCorrupted();  // the prefix runs past the chain
        const Run run = ReadRun(block);
        visited.Visit(run);
        take(run.first, run.length);
        block = run.next;
      }
    }
  } else {
    WalkChain(first, [&](const Run& run) {
      pieces.push_back(ReadBlocks(run.first, run.length));
      total += pieces.back().GetSize();
      if (total > maxBytes) ThrowCorrupted();
      return true;
    });
  }
  return Binary::Join(pieces);
}

Binary Container::StreamImage(const Binary& content, bool prefixed) {
  const uint64_t total = uint64_t(content.GetSize()) + (prefixed ? kPrefixSize : 0);
  const uint64_t blocks = std::max<uint64_t>(1, (total + kBlockSize - 1) / kBlockSize);
  if (blocks * kBlockSize > 0xFFFFFFFFu) ThrowInternal("encrarfs-toobig");
  Binary image(uint32_t(blocks * kBlockSize));
  uint8_t* p = image.GetWritableData();
  if (prefixed) StoreU64(p, total);
  if (!content.IsEmpty())
    std::memcpy(p + (prefixed ? kPrefixSize : 0), content.GetData(), content.GetSize());
  return image;
}

uint32_t Container::WriteNewChain(const Binary& image) {
  const uint32_t n = image.GetSize() / kBlockSize;
  ChangeScope scope(*this);
  const Run fresh = Allocate(Run{}, n);
  uint32_t offset = 0;
  WalkChain(fresh.first, [&](const Run& run) {
    WriteBlocks(run.first, image.Sub(offset, run.length * kBlockSize));
    offset += run.length * kBlockSize;
    return offset < image.GetSize();
  });
  return fresh.first;
}

uint32_t Container::RewriteStream(uint32_t first, const Binary& content, bool prefixed,
                                  const std::function<void(uint32_t)>& commit) {
  const Binary image = StreamImage(content, prefixed);
  const uint32_t n = image.GetSize() / kBlockSize;
  ChangeScope scope(*this);
  if (n == 1) {
    // One block: a single write replaces the old stream whole. Blocks the old
    // stream had beyond it are cut off only once that write is on the disk:
    // the old stream must never be seen with its chain cut short.
    WriteBlocks(first, image);
    const Run head = ReadRun(first);
    if (head.length > 1 || head.next != kNoBlock) {
      Sync();
      ReleaseAfter(head, 0);
    }
    return first;
  }
  ReserveAbove(n);
  const uint32_t fresh = WriteNewChain(image);
  // The new stream must be on the disk before its owner names it, and the
  // switch before the old blocks can be taken by anyone else.
  Sync();
  commit(fresh);
  Sync();
  FreeChain(first);
  return fresh;
}

// ---- Repair ----

void Container::FixSegmentCount() {
  const uint64_t size = FileSize();
  if (size < kNewArchiveSize) ThrowCorrupted();
  const uint64_t segments = (size - kHeaderSize) / kSegmentSize;
  if (segments >= kSegmentLimit) ThrowCorrupted();
  segmentCount_ = uint32_t(segments);
  if (ArchiveSize(segmentCount_) != size && IsWritable() && updateCounter_ > 0)
    SetFileSize(ArchiveSize(segmentCount_));
}

void Container::RecountFreeList() {
  FixSegmentCount();
  Run head, last;
  uint64_t count = 0;
  uint32_t block = freeHead_.first;
  uint32_t expectedPrev = kNoBlock;
  bool cut = false;
  while (block != kNoBlock) {
    if (!IsValidBlock(block)) {
      cut = true;
      break;
    }
    Run run;
    try {
      run = ReadRun(block);
    } catch (const Error& e) {
      if (e.GetCode() != ErrorCode::ArchiveCorrupted) throw;
      cut = true;
      break;
    }
    // A run whose back link names another run has been taken by a chain.
    if (run.prev != expectedPrev || count + run.length > TotalBlocks()) {
      cut = true;
      break;
    }
    if (head.IsNone()) head = run;
    count += run.length;
    last = run;
    expectedPrev = run.first;
    block = run.next;
  }
  if (cut && !last.IsNone()) {
    last.next = kNoBlock;
    WriteRun(last);
  }
  freeHead_ = head;
  freeTail_ = last;
  freeCount_ = uint32_t(count);
  if (head.IsNone()) WriteHeaderField(HeaderOffset::FreeHead, kNoBlock);
}

void Container::RebuildFreeList(const std::vector<bool>& used) {
  FixSegmentCount();
  ChangeScope scope(*this);
  maps_.clear();
  // What the old free list held (as far as its links agree) need not be wiped.
  std::vector<bool> wasFree(size_t(segmentCount_) * 256, false);
  {
    uint32_t block = freeHead_.first;
    uint32_t expectedPrev = kNoBlock;
    uint64_t walked = 0;
    while (IsValidBlock(block)) {
      const Binary entry = ReadAt(MapEntryOffset(block), kMapEntrySize);
      const uint8_t* e = entry.GetData();
      const Run run{block, LoadU32(e), LoadU32(e + 4), e[8]};
      if (run.length == 0 || (block & 0xFF) + run.length > kBlocksPerSegment ||
          run.prev != expectedPrev)
        break;
      walked += run.length;
      if (walked > TotalBlocks()) break;
      for (uint32_t i = 0; i < run.length; ++i) wasFree[run.first + i] = true;
      expectedPrev = block;
      block = run.next;
    }
  }
  auto isUsed = [&](uint32_t block) { return block < used.size() && used[block]; };

  // Free runs in ascending order: maximal stretches of unused blocks.
  std::vector<Run> runs;
  for (uint32_t s = 0; s < segmentCount_; ++s) {
    uint32_t i = 0;
    while (i < kBlocksPerSegment) {
      const uint32_t start = (s << 8) | i;
      if (isUsed(start)) {
        ++i;
        continue;
      }
      uint32_t length = 0;
      while (i < kBlocksPerSegment && !isUsed((s << 8) | i)) {
        ++i;
        ++length;
      }
      runs.push_back(Run{start, kNoBlock, kNoBlock, uint8_t(length)});
    }
  }
  uint64_t count = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    Run& run = runs[k];
    run.prev = k == 0 ? kNoBlock : runs[k - 1].first;
    run.next = k + 1 == runs.size() ? kNoBlock : runs[k + 1].first;
    // Wipe what no chain owned and the free list did not hold either.
    uint32_t i = 0;
    while (i < run.length) {
      if (wasFree[run.first + i]) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < run.length && !wasFree[run.first + j]) ++j;
      WipeBlocks(run.first + i, j - i);
      i = j;
    }
    Binary entry(kMapEntrySize);
    EncodeRun(run, entry.GetWritableData());
    WriteAt(MapEntryOffset(run.first), entry);
    count += run.length;
  }
  maps_.clear();
  freeHead_ = runs.empty() ? Run{} : runs.front();
  freeTail_ = runs.empty() ? Run{} : runs.back();
  freeCount_ = uint32_t(count);
  WriteHeaderField(HeaderOffset::FreeHead, freeHead_.first);
}

}  // namespace Io::EncrArFs
