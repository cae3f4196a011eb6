#include "encrarfs/DataStreams.h"

#include <cstring>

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
  if ((e.GetCode() >> 16) != 0xE758) AddUserLayer(e, ErrorCode::ArchiveCorrupted, Msg::Corrupted);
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

FileSinkImpl::FileSinkImpl(FacePtr<EncryptedArchiveFsImpl> fs, BaseString path)
    : fs_(std::move(fs)), path_(std::move(path)) {}

FacePtr<Io::Sink> FileSinkImpl::Create(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                       FacePtr<Encryption::Key> key, BaseString path) {
  Node* entry = nullptr;
  if (!path.empty()) {
    // Checked before anything is written: a refused sink must not touch the chain.
    entry = fs->FindEntry(path);
    if (entry == nullptr) ThrowInternal("encrarfs-open-notexist");
    if (entry->openState != 0) ThrowInternal("encrarfs-fileisopen");
  }
  FacePtr<FileSinkImpl> sink = MakeObject<FileSinkImpl>(fs, std::move(path));
  fs->Store().BeginUpdate();
  sink->holdsBracket_ = true;

  auto chain = MakeObject<BasicFileSinkImpl>(fs, firstBlock, true);
  FacePtr<Io::BufferingSink> buffering = CreateBufferingSink(chain, kChainPieceSize, 0xFFFFFFFF);
  FacePtr<Io::Sink> inner = buffering;
  if (key) {
    const Binary vector = StrongRandom(fs->VectorLength());
    buffering->Write(vector);
    inner = key->CreateEncryptSink(buffering, vector);
    inner->Write(CheckValue());
  }
  sink->inner_ = std::move(inner);
  if (entry != nullptr) entry->openState = -1;
  return sink;
}

FileSinkImpl::~FileSinkImpl() {
  if (!fs_) return;
  try {
    std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
    if (!closed_ && !path_.empty() && inner_) {
      // Released without Flush: the entry is closed in memory only; its
      // stream keeps the unfinished prefix.
      if (Node* entry = fs_->FindEntry(path_); entry != nullptr && entry->openState == -1) {
        entry->openState = 0;
        entry->size = payload_;
        entry->modificationTime = entry->accessTime = Now();
      }
    }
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
  inner_->Flush();
  std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
  Container& store = fs_->Store();
  {
    UpdateGuard update(store, false);
    if (!path_.empty()) {
      Node* entry = fs_->FindEntry(path_);
      if (entry == nullptr) ThrowInternal("encrarfs-close-notexist");
      entry->openState = 0;
      entry->size = payload_;
      entry->modificationTime = entry->accessTime = Now();
      fs_->SaveParentListing(entry);
    }
  }
  closed_ = true;
  inner_.Reset();
  if (holdsBracket_) {
    holdsBracket_ = false;
    store.EndUpdate(true);
  }
}

// ---- FileSourceImpl ----

FileSourceImpl::FileSourceImpl(FacePtr<EncryptedArchiveFsImpl> fs, FacePtr<Io::Source> inner,
                               bool checkPending, BaseString path)
    : fs_(std::move(fs)), inner_(std::move(inner)), path_(std::move(path)),
      checkPending_(checkPending) {}

FacePtr<Io::Source> FileSourceImpl::Create(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                           FacePtr<Encryption::Key> key, uint32_t vectorLength,
                                           BaseString path) {
  FacePtr<Io::Source> chain = MakeObject<BasicFileSourceImpl>(fs, firstBlock, true);
  FacePtr<Io::Source> inner = chain;
  if (key) {
    Binary held;
    while (held.GetSize() < vectorLength) {
      if (chain->IsEnd()) ThrowArchive(Msg::NotClosedCorrectly);
      held.Append(chain->Read());
    }
    const Binary vector = held.Sub(0, vectorLength);
    FacePtr<Io::Source> next = chain;
    if (held.GetSize() > vectorLength)
      next = MakeObject<PrereadSourceImpl>(held.Sub(vectorLength, held.GetSize() - vectorLength), chain);
    inner = key->CreateDecryptSource(next, vector);
  }
  Node* entry = nullptr;
  if (!path.empty()) {
    entry = fs->FindEntry(path);
    if (entry == nullptr) ThrowInternal("encrarfs-close-notexist");
    if (entry->openState < 0) ThrowInternal("encrarfs-writerexist");
  }
  FacePtr<FileSourceImpl> source = MakeObject<FileSourceImpl>(fs, inner, bool(key), std::move(path));
  if (entry != nullptr) {
    ++entry->openState;
    source->counted_ = true;
  }
  return source;
}

FileSourceImpl::~FileSourceImpl() {
  if (!counted_ || !fs_) return;
  try {
    // Released before its end: one reader less, in memory only.
    std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
    if (Node* entry = fs_->FindEntry(path_); entry != nullptr && entry->openState > 0) {
      --entry->openState;
      entry->accessTime = Now();
    }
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
  if (!counted_) return;
  counted_ = false;
  std::lock_guard<std::recursive_mutex> fsLock(fs_->Mutex());
  UpdateGuard update(fs_->Store());
  Node* entry = fs_->FindEntry(path_);
  if (entry == nullptr) ThrowInternal("encrarfs-close-notexist");
  if (entry->openState > 0) --entry->openState;
  entry->accessTime = Now();
  fs_->SaveParentListing(entry);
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
      ThrowArchive(Msg::NotClosedCorrectly);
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

Binary EncodeDataStream(const FacePtr<Encryption::Key>& key, uint32_t vectorLength,
                        const Binary& payload) {
  if (!key) return payload;
  const Binary vector = StrongRandom(vectorLength);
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
  if (stream.GetSize() < vectorLength) ThrowArchive(Msg::NotClosedCorrectly);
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
  if (!StartsWithCheckValue(plain)) ThrowArchive(Msg::NotClosedCorrectly);
  return plain.Sub(kCheckValueSize, plain.GetSize() - kCheckValueSize);
}

}  // namespace Io::EncrArFs
