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

// Data sink: encrypts into a chain, in pieces of at least 1 MiB. With an
// entry path the entry counts as open for writing until Flush, which records
// the size and times and saves the parent listing. The sink holds an update
// bracket while it is open, so a crash during a long write is repaired at the
// next open. Released without Flush, the entry is closed in memory only and
// its stream stays unfinished.
class FileSinkImpl final : public Object::Impl<FileSinkImpl, Io::Sink> {
 public:
  // Call under the file system's lock, inside an update.
  static FacePtr<Io::Sink> Create(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                  FacePtr<Encryption::Key> key, BaseString path);
  ~FileSinkImpl() override;

  void Write(const Binary& data) override;
  void Flush() override;

  FileSinkImpl(FacePtr<EncryptedArchiveFsImpl> fs, BaseString path);

 private:
  FacePtr<EncryptedArchiveFsImpl> fs_;
  std::mutex lock_;
  FacePtr<Io::Sink> inner_;
  BaseString path_;
  uint64_t payload_ = 0;
  bool closed_ = false;
  bool holdsBracket_ = false;
};

// Data source: checks the vector and the check value and decrypts. With an
// entry path the entry counts one more reader until the source delivered its
// end (then the access time is saved) or is released.
class FileSourceImpl final : public Object::Impl<FileSourceImpl, Io::Source> {
 public:
  // Call under the file system's lock.
  static FacePtr<Io::Source> Create(FacePtr<EncryptedArchiveFsImpl> fs, uint32_t firstBlock,
                                    FacePtr<Encryption::Key> key, uint32_t vectorLength,
                                    BaseString path);
  ~FileSourceImpl() override;

  bool IsEnd() override;
  Binary Read() override;

  FileSourceImpl(FacePtr<EncryptedArchiveFsImpl> fs, FacePtr<Io::Source> inner, bool checkPending,
                 BaseString path);

 private:
  Binary ReadChecked();
  void EndReading();

  FacePtr<EncryptedArchiveFsImpl> fs_;
  std::mutex lock_;
  FacePtr<Io::Source> inner_;
  BaseString path_;
  bool checkPending_;
  bool finished_ = false;
  bool counted_ = false;
};

// A whole data stream built in memory (listings, the password record).
Binary EncodeDataStream(const FacePtr<Encryption::Key>& key, uint32_t vectorLength,
                        const Binary& payload);
// The payload of a whole data stream; a short stream or a wrong check value
// raises "File was not closed correctly. It cannot be read.".
Binary DecodeDataStream(const FacePtr<Encryption::Key>& key, uint32_t vectorLength,
                        const Binary& stream);

}  // namespace Io::EncrArFs
