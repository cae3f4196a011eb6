#include "encrarfs/DataStreams.h"

#include <cstring>
#include <utility>

#include "encrarfs/ChainStreams.h"
#include "encrarfs/EncryptedArchiveFsImpl.h"
#include "encrarfs/Errors.h"
#include "encrarfs/Services.h"
#include "io/MemorySink.h"

namespace Io::EncrArFs {

namespace {

// Pieces reach the chain sink in at least this size, so that a growing chain
// takes its blocks in groups of about 256.
constexpr uint32_t kChainPieceSize = 0x100000;

const Binary& CheckValue() {
  static const Binary value(kCheckValue, kCheckValueSize);
  return value;
}

bool StartsWithCheckValue(const Binary& bytes) {
  return bytes.GetSize() >= kCheckValueSize &&
         std::memcmp(bytes.GetData(), kCheckValue, kCheckValueSize) == 0;
}

// Errors below a data stream that are not the archive's own (a cipher that
// fails on damaged bytes, a malformed piece) mean a damaged archive.
void MarkAsCorruption(Error& e) {
  if ((e.GetCode() >> 16) != 0xE758)
    AddUserLayer(e, ErrorCode::ArchiveCorrupted, Msg::Id::FsCorrupted);
}

}  // namespace

// ---- PrereadSourceImpl ----

bool PrereadSourceImpl::IsEnd() {
  return (given_ || buffer_.IsEmpty()) && (!next_ || next_->IsEnd());
}

Binary PrereadSourceImpl::Read() {
  if (!given_) {
    given_ = true;
    if (!buffer_.IsEmpty()) return std::move(buffer_);
  }
  return next_ ? next_->Read() : Binary();
}

// ---- FileSinkImpl ----

FileSinkImpl::FileSinkImpl(FacePtr<EncryptedArchiveFsImpl> fs) : fs_(std::move(fs)) {}

FacePtr<Io::Sink> FileSinkImpl::CreateForEntry(FacePtr<EncryptedArchiveFsImpl> fs, Node* entry,
                                               uint32_t fresh, bool isNew,
                                               FacePtr<Encryption::Key> key) {
  FacePtr<FileSinkImpl> sink = MakeObject<FileSinkImpl>(fs);
  fs->Store().BeginUpdate();
  sink->holdsBracket_ = true;

  auto chain = MakeObject<BasicFileSinkImpl>(fs, fresh, true);
  FacePtr<Io::BufferingSink> buffering = CreateBufferingSink(chain, kChainPieceSize, 0xFFFFFFFF);
  FacePtr<Io::Sink> inner = buffering;
  if (key) {
    const Binary vector = fs->NewVector();
    buffering->Write(vector);
    inner = key->CreateEncryptSink(buffering, vector);
    inner->Write(CheckValue());
  }
  sink->inner_ = std::move(inner);
  // Only now the sink takes the fresh chain (and a new entry) over: its
  // release gives them back. Before, a failure left them to the caller.
  sink->entry_ = entry;
  sink->fresh_ = fresh;
  sink->isNew_ = isNew;
  entry->SetOpenState(-1);
  return sink;
}

void FileSinkImpl::Abandon() noexcept {
  inner_.Reset();
  if (entry_ == nullptr) return;
  entry_->SetOpenState(0);
  if (isNew_ && entry_->parent != nullptr) entry_->parent->Detach(entry_->name);
  entry_ = nullptr;
  try {
    UpdateGuard update(fs_->Store(), false);
    fs_->Store().FreeChain(fresh_);
  } catch (...) {
    // The chain belongs to nothing; the repair at the next open (the marker
    // stays set on a failed disk) gives its blocks back.
  }
}

FileSinkImpl::~FileSinkImpl() {
  if (!fs_) return;
  try {
    std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
    if (!closed_) Abandon();
    if (holdsBracket_) {
      holdsBracket_ = false;
      fs_->Store().EndUpdate(true);
    }
  } catch (...) {
    // Nothing can be reported from here; a failed end leaves the marker set.
  }
}

void FileSinkImpl::Write(const Binary& data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || !inner_) ThrowInternal("encrarfs-sinkclosed");
  inner_->Write(data);
  payload_ += data.GetSize();
}

void FileSinkImpl::Flush() {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || !inner_) ThrowInternal("encrarfs-sinkclosed");
  // Ends the chain: its prefix is written (the commit syncs it before any
  // listing names it).
  inner_->Flush();
  std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
  Container& store = fs_->Store();
  ChangeScopeOf change(*fs_);
  Node* entry = entry_;
  const uint32_t old = entry->firstBlock;
  const uint64_t oldSize = entry->size;
  const uint64_t oldModified = entry->modificationTime;
  const uint64_t oldAccessed = entry->accessTime;
  Node* parent = entry->parent;
  const uint64_t parentModified = parent != nullptr ? parent->modificationTime : 0;
  const uint64_t parentAccessed = parent != nullptr ? parent->accessTime : 0;
  const uint64_t now = Now();
  // The switch, in memory: the group's commit writes the listing that names
  // the new content, after the content itself is on the disk, and frees a
  // replaced content's old chain only after that.
  entry->firstBlock = fresh_;
  entry->size = payload_;
  entry->modificationTime = entry->accessTime = now;
  entry->pending = false;
  fs_->MarkParentDirty(entry);
  if (isNew_ && parent != nullptr) {
    parent->modificationTime = parent->accessTime = now;
    fs_->MarkParentDirty(parent);
  }
  if (!isNew_) fs_->FreeAfterCommit(old);
  fs_->CountGroupBytes(payload_);
  entry->SetOpenState(0);
  entry_ = nullptr;
  closed_ = true;
  inner_.Reset();
  if (holdsBracket_) {
    holdsBracket_ = false;
    store.EndUpdate(false);
  }
  try {
    // Outside a caller's group this commits: the content is durable when
    // Flush returns.
    change.End();
  } catch (...) {
    // Not stored: the entry goes back to what it was, and the release gives
    // the new chain back.
    if (!isNew_) fs_->KeepChain(old);
    entry->firstBlock = old;
    entry->size = oldSize;
    entry->modificationTime = oldModified;
    entry->accessTime = oldAccessed;
    entry->pending = isNew_;
    if (isNew_ && parent != nullptr) {
      parent->modificationTime = parentModified;
      parent->accessTime = parentAccessed;
    }
    entry->SetOpenState(-1);
    entry_ = entry;
    closed_ = false;
    throw;
  }
}

// ---- FileSourceImpl ----

FileSourceImpl::FileSourceImpl(FacePtr<EncryptedArchiveFsImpl> fs, FacePtr<Io::Source> inner,
                               bool checkPending)
    : fs_(std::move(fs)), inner_(std::move(inner)), checkPending_(checkPending) {}

FacePtr<Io::Source> FileSourceImpl::Create(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                           FacePtr<Encryption::Key> key, uint32_t vectorLength,
                                           Node* entry) {
  FacePtr<Io::Source> chain = MakeObject<BasicFileSourceImpl>(fs, firstBlock, true);
  FacePtr<Io::Source> inner = chain;
  if (key) {
    Binary held;
    while (held.GetSize() < vectorLength) {
      if (chain->IsEnd()) ThrowArchive(Msg::Id::FsNotClosedCorrectly);
      held.Append(chain->Read());
    }
    const Binary vector = held.Sub(0, vectorLength);
    FacePtr<Io::Source> next = chain;
    if (held.GetSize() > vectorLength)
      next = MakeObject<PrereadSourceImpl>(held.Sub(vectorLength, held.GetSize() - vectorLength), chain);
    inner = key->CreateDecryptSource(next, vector);
  }
  if (entry != nullptr && entry->openState < 0) ThrowInternal("encrarfs-writerexist");
  FacePtr<FileSourceImpl> source = MakeObject<FileSourceImpl>(fs, inner, bool(key));
  if (entry != nullptr) {
    entry->SetOpenState(entry->openState + 1);
    source->entry_ = entry;
  }
  return source;
}

FileSourceImpl::~FileSourceImpl() {
  if (entry_ == nullptr || !fs_) return;
  try {
    // Released before its end: one reader less, in memory only.
    std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
    if (entry_->openState > 0) entry_->SetOpenState(entry_->openState - 1);
    entry_->accessTime = Now();
  } catch (...) {
  }
}

bool FileSourceImpl::IsEnd() {
  std::lock_guard<std::mutex> guard(lock_);
  return finished_;
}

void FileSourceImpl::EndReading() {
  if (finished_) return;
  finished_ = true;
  inner_.Reset();
  if (entry_ == nullptr) return;
  Node* entry = std::exchange(entry_, nullptr);
  std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
  if (entry->openState > 0) entry->SetOpenState(entry->openState - 1);
  entry->accessTime = Now();
  fs_->SaveAccessTime(entry);
}

Binary FileSourceImpl::ReadChecked() {
  if (checkPending_) {
    Binary held;
    while (held.GetSize() < kCheckValueSize && !inner_->IsEnd()) held.Append(inner_->Read());
    if (!StartsWithCheckValue(held)) {
      try {
        EndReading();
      } catch (...) {
      }
      ThrowArchive(Msg::Id::FsNotClosedCorrectly);
    }
    checkPending_ = false;
    const bool atEnd = inner_->IsEnd();
    if (atEnd) EndReading();
    if (held.GetSize() > kCheckValueSize || atEnd)
      return held.Sub(kCheckValueSize, held.GetSize() - kCheckValueSize);
  }
  Binary piece = inner_->Read();
  if (inner_->IsEnd()) EndReading();
  return piece;
}

Binary FileSourceImpl::Read() {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) return {};
  try {
    return ReadChecked();
  } catch (Error& e) {
    MarkAsCorruption(e);
    throw;
  }
}

// ---- Whole streams in memory ----

Binary EncodeDataStream(const FacePtr<Encryption::Key>& key, const Binary& vector,
                        const Binary& payload) {
  if (!key) return payload;
  Io::Memory::MemorySink memory = Io::Memory::CreateMemorySink();
  memory.sink->Write(vector);
  FacePtr<Io::Sink> encrypt = key->CreateEncryptSink(memory.sink, vector);
  encrypt->Write(CheckValue());
  if (!payload.IsEmpty()) encrypt->Write(payload);
  encrypt->Flush();
  return memory.Contents();
}

Binary DecodeDataStream(const FacePtr<Encryption::Key>& key, uint32_t vectorLength,
                        const Binary& stream) {
  if (!key) return stream;
  if (stream.GetSize() < vectorLength) ThrowArchive(Msg::Id::FsNotClosedCorrectly);
  const Binary vector = stream.Sub(0, vectorLength);
  auto cipherText = MakeObject<PrereadSourceImpl>(
      stream.Sub(vectorLength, stream.GetSize() - vectorLength), FacePtr<Io::Source>());
  Binary plain;
  try {
    plain = ReadAll(key->CreateDecryptSource(cipherText, vector));
  } catch (Error& e) {
    MarkAsCorruption(e);
    throw;
  }
  if (!StartsWithCheckValue(plain)) ThrowArchive(Msg::Id::FsNotClosedCorrectly);
  return plain.Sub(kCheckValueSize, plain.GetSize() - kCheckValueSize);
}

}  // namespace Io::EncrArFs
