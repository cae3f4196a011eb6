// The in-memory files of the tests: an Io::File over a byte vector that can
// be told to fail (a full or broken disk), and a sparse one for archives of
// many GiB.
#pragma once
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "io/FileStreams.h"
#include "io/Stream.h"

namespace TestSupport {

class VectorFile final : public Object::Impl<VectorFile, Io::File> {
 public:
  explicit VectorFile(uint32_t access = Io::AccessRead | Io::AccessWrite) : access_(access) {}
  VectorFile(std::vector<uint8_t> bytes, uint32_t access) : access_(access), bytes_(std::move(bytes)) {}

  uint32_t GetAccess() override { return access_; }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override {
    return Io::MakeFileSource(Self(), start, end);
  }
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override { return Io::MakeFileSink(Self(), start); }
  uint64_t GetSize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }
  void SetSize(uint64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    CountWrite();
    // A disk file allocates what it grows by, so a full disk fails the size
    // change and leaves the file as it was.
    if (size > bytes_.size() && size > capacity)
      throw Error::Internal("test", ErrorCode::Internal, "disk-full");
    bytes_.resize(size);
    if (journaling_) journal_.push_back({true, size, {}});
  }
  Binary ReadAt(uint64_t position, uint32_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads;
    if (position >= bytes_.size()) return {};
    const uint64_t n = std::min<uint64_t>({count, bytes_.size() - position, maxRead});
    return Binary(bytes_.data() + position, uint32_t(n));
  }
  void WriteAt(uint64_t position, const Binary& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    CountWrite();
    if (position + data.GetSize() > bytes_.size()) bytes_.resize(position + data.GetSize());
    if (data.GetSize() != 0) std::memcpy(bytes_.data() + position, data.GetData(), data.GetSize());
    writeLog.push_back({position, data.GetSize()});
    if (journaling_)
      journal_.push_back({false, position, std::vector<uint8_t>(data.GetData(), data.GetData() + data.GetSize())});
  }
  void Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) throw Error::Internal("test", ErrorCode::Internal, "disk-full");
    ++flushes;
    if (journaling_) journal_.push_back({false, 0, {}, true});
  }

  std::vector<uint8_t> Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  void SetBytes(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
  }
  // Every write (and size change) after the next n fails, as on a full disk.
  void FailWritesAfter(int64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    writesLeft_ = n;
    failing_ = false;
  }
  void StopFailing() {
    std::lock_guard<std::mutex> lock(mutex_);
    writesLeft_ = -1;
    failing_ = false;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLog.clear();
  }

  // The journal records every change with its bytes, and every flush, so
  // that a test can rebuild the file as a crash may leave it: after any
  // prefix of the changes (a killed process), or with everything before the
  // last flush and any subset of what came after it (a power cut, where the
  // disk may have kept some unflushed writes and lost others).
  struct Change {
    bool resize;
    uint64_t position;  // the new size for a resize
    std::vector<uint8_t> data;
    bool flush = false;
  };
  size_t JournalSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_.size();
  }
  void StartJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
    journaling_ = true;
  }
  std::vector<Change> StopJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journaling_ = false;
    return std::move(journal_);
  }
  static std::vector<uint8_t> Replay(std::vector<uint8_t> bytes, const std::vector<Change>& changes,
                                     size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const Change& c = changes[i];
      if (c.flush) continue;
      if (c.resize) {
        bytes.resize(c.position);
        continue;
      }
      if (c.position + c.data.size() > bytes.size()) bytes.resize(c.position + c.data.size());
      std::copy(c.data.begin(), c.data.end(), bytes.begin() + c.position);
    }
    return bytes;
  }
  // The file after a power cut following the first count changes: every
  // change up to the last flush among them, then of the later ones those
  // that keep() chooses (size changes are always kept; the file system
  // journals them).
  template <class Keep>
  static std::vector<uint8_t> ReplayPowerCut(std::vector<uint8_t> bytes,
                                             const std::vector<Change>& changes, size_t count,
                                             Keep&& keep) {
    size_t synced = 0;
    for (size_t i = 0; i < count; ++i)
      if (changes[i].flush) synced = i + 1;
    bytes = Replay(std::move(bytes), changes, synced);
    std::vector<Change> kept;
    for (size_t i = synced; i < count; ++i)
      if (changes[i].resize || keep()) kept.push_back(changes[i]);
    return Replay(std::move(bytes), kept, kept.size());
  }

  struct Write {
    uint64_t position;
    uint32_t size;
  };
  std::vector<Write> writeLog;
  uint64_t reads = 0;
  uint64_t flushes = 0;
  // Reads return at most this many bytes, as a file may.
  uint32_t maxRead = 0xFFFFFFFF;
  // The size the disk has room for: growing beyond it fails.
  uint64_t capacity = ~uint64_t(0);

 private:
  void CountWrite() {
    if (failing_) throw Error::Internal("test", ErrorCode::Internal, "disk-full");
    if (writesLeft_ == 0) {
      failing_ = true;
      throw Error::Internal("test", ErrorCode::Internal, "disk-full");
    }
    if (writesLeft_ > 0) --writesLeft_;
  }

  uint32_t access_;
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  int64_t writesLeft_ = -1;
  bool failing_ = false;
  bool journaling_ = false;
  std::vector<Change> journal_;
};

// A file whose 4 KiB pages are kept only when they hold a non-zero byte.
class SparseFile final : public Object::Impl<SparseFile, Io::File> {
 public:
  static constexpr uint32_t kPage = 4096;
  uint32_t GetAccess() override { return Io::AccessRead | Io::AccessWrite; }
  FacePtr<Io::FileSource> CreateSource(uint64_t start, uint64_t end) override {
    return Io::MakeFileSource(Self(), start, end);
  }
  FacePtr<Io::FileSink> CreateSink(uint64_t start) override { return Io::MakeFileSink(Self(), start); }
  uint64_t GetSize() override { return size_; }
  void SetSize(uint64_t size) override {
    size_ = size;
    pages_.erase(pages_.lower_bound((size + kPage - 1) / kPage), pages_.end());
  }
  Binary ReadAt(uint64_t position, uint32_t count) override {
    if (position >= size_) return {};
    const uint32_t n = uint32_t(std::min<uint64_t>(count, size_ - position));
    Binary out(n);
    uint8_t* p = out.GetWritableData();
    uint32_t done = 0;
    while (done < n) {
      const uint64_t at = position + done;
      const uint32_t inPage = uint32_t(at % kPage);
      const uint32_t k = std::min(n - done, kPage - inPage);
      auto it = pages_.find(at / kPage);
      if (it != pages_.end()) std::memcpy(p + done, it->second.data() + inPage, k);
      done += k;
    }
    return out;
  }
  void WriteAt(uint64_t position, const Binary& data) override {
    const uint8_t* p = data.GetData();
    uint32_t done = 0;
    while (done < data.GetSize()) {
      const uint64_t at = position + done;
      const uint32_t inPage = uint32_t(at % kPage);
      const uint32_t k = std::min(data.GetSize() - done, kPage - inPage);
      static const uint8_t kZeros[kPage] = {};
      const bool zero = std::memcmp(p + done, kZeros, k) == 0;
      auto it = pages_.find(at / kPage);
      if (!zero || it != pages_.end()) {
        auto& page = pages_[at / kPage];
        page.resize(kPage);
        std::memcpy(page.data() + inPage, p + done, k);
      }
      done += k;
    }
    size_ = std::max<uint64_t>(size_, position + data.GetSize());
  }
  void Flush() override {}
  size_t StoredPages() const { return pages_.size(); }

 private:
  uint64_t size_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

}  // namespace TestSupport
