// Data streams: what every prefixed chain holds.
//
//   initialisation vector (the archive's vector length, in the clear)
//   encrypted: the check value "ZRQMV5", then the payload
//
// Without a cipher the stream is the payload alone. One continuous encryption
// runs from the check value to the payload's end, made by the data key's
// encrypting sink over the vector.
#pragma once
#include <cstdint>
#include <mutex>

#include "durev/BaseString.h"
#include "durev/Impl.h"
#include "encryption/Key.h"
#include "io/Stream.h"

namespace Io::EncrArFs {

class EncryptedArchiveFsImpl;
class BasicFileSinkImpl;

// Gives out a held buffer first, then reads on from another source (which may
// be null: then the buffer is all there is).
class PrereadSourceImpl final : public Object::Impl<PrereadSourceImpl, Io::Source> {
 public:
  PrereadSourceImpl(Binary buffer, FacePtr<Io::Source> next)
      : buffer_(std::move(buffer)), next_(std::move(next)) {}
  bool IsEnd() override;
  Binary Read() override;

 private:
  Binary buffer_;
  bool given_ = false;
  FacePtr<Io::Source> next_;
};

struct Node;

// Data sink: encrypts a file's new content into a fresh chain, in pieces of
// at least 1 MiB. The entry counts as open for writing until Flush or release.
// Flush ends the chain, makes it durable and only then switches the entry to
// it (with its size and times) by saving the parent listing, the one small
// write the format relies on; a replaced content's old chain is freed after
// that. So a crash at any moment leaves the old content or the new one, and a
// new file that never ended is in no stored listing. Released without Flush
// (a failed or cancelled store), the fresh chain is freed again: a replaced
// file keeps its old content and a new file goes away. The sink holds an
// update bracket while it is open, so the blocks of a chain a crash left
// half-written go back to the free list at the next open.
class FileSinkImpl final : public Object::Impl<FileSinkImpl, Io::Sink> {
 public:
  // Call under the file system's lock. entry is open for writing from here on
  // (the caller checked that it was not open); fresh is a chain that belongs
  // to nothing, which the sink now owns. isNew: entry is a pending new file.
  static FacePtr<Io::Sink> CreateForEntry(FacePtr<EncryptedArchiveFsImpl> fs, Node* entry,
                                          uint32_t fresh, bool isNew, FacePtr<Encryption::Key> key);
  ~FileSinkImpl() override;

  void Write(const Binary& data) override;
  void Flush() override;

  explicit FileSinkImpl(FacePtr<EncryptedArchiveFsImpl> fs);

 private:
  // Gives up the content written: frees the fresh chain and, for a new file,
  // takes the entry out again. Under the file system's lock.
  void Abandon() noexcept;

  FacePtr<EncryptedArchiveFsImpl> fs_;
  std::mutex lock_;
  FacePtr<Io::Sink> inner_;
  Node* entry_ = nullptr;
  uint32_t fresh_ = 0;
  bool isNew_ = false;
  uint64_t payload_ = 0;
  bool closed_ = false;
  bool holdsBracket_ = false;
};

// Data source: checks the vector and the check value and decrypts. With an
// entry the entry counts one more reader until the source delivered its end
// (then the access time is saved when the archive takes changes) or is
// released.
class FileSourceImpl final : public Object::Impl<FileSourceImpl, Io::Source> {
 public:
  // Call under the file system's lock. entry may be null (a stream that
  // belongs to no entry); otherwise it must not be open for writing.
  static FacePtr<Io::Source> Create(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                    FacePtr<Encryption::Key> key, uint32_t vectorLength,
                                    Node* entry);
  ~FileSourceImpl() override;

  bool IsEnd() override;
  Binary Read() override;

  FileSourceImpl(FacePtr<EncryptedArchiveFsImpl> fs, FacePtr<Io::Source> inner, bool checkPending);

 private:
  Binary ReadChecked();
  void EndReading();

  FacePtr<EncryptedArchiveFsImpl> fs_;
  std::mutex lock_;
  FacePtr<Io::Source> inner_;
  Node* entry_ = nullptr;  // while counted
  bool checkPending_;
  bool finished_ = false;
};

// A whole data stream built in memory (listings, the password record), under
// a new vector of the archive's vector length (empty without a cipher).
Binary EncodeDataStream(const FacePtr<Encryption::Key>& key, const Binary& vector,
                        const Binary& payload);
// The payload of a whole data stream; a short stream or a wrong check value
// raises "File was not closed correctly. It cannot be read.".
Binary DecodeDataStream(const FacePtr<Encryption::Key>& key, uint32_t vectorLength,
                        const Binary& stream);

}  // namespace Io::EncrArFs
