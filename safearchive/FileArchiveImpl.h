// SafeArchive::FileArchiveImpl: the archive service object over one archive
// file system. It adds the open/closed state, the archive lock, the count of
// open streams, the copies between disk and archive with the clean-up of
// half-written targets, and the texts users see.
#pragma once
#include <mutex>
#include <optional>
#include <utility>

#include "durev/Impl.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "io/PathFactory.h"
#include "safearchive/FileArchive.h"

namespace SafeArchive {

class FileArchiveImpl final : public Object::Impl<FileArchiveImpl, FileArchive> {
 public:
  FileArchiveImpl();
  ~FileArchiveImpl() override;

  EncryptionMethod ProbeArchive(const BaseString& path, bool& hasPassword, ArchiveId& id,
                                std::vector<Binary>& keyIds) override;
  void Open(const BaseString& path, const std::vector<UserKey>& keys, const BaseString& password,
            bool create, const EncryptionMethod& method) override;
  void Close() override;
  void DeleteOnClose() override;
  bool HasPassword() override;
  void SetPassword(const BaseString& password) override;
  std::vector<Binary> GetUserKeys() override;
  void SetUserKeys(const std::vector<UserKey>& newKeys, const std::vector<Binary>& keep) override;
  std::vector<EntryInfo> ListDirectory(const BaseString& path) override;
  EntryInfo GetFileInfo(const BaseString& path) override;
  bool Exists(const BaseString& path) override;
  bool IsDirectory(const BaseString& path) override;
  void CreateDirectory(const BaseString& path, bool createParents) override;
  void RemoveDirectory(const BaseString& path) override;
  void StoreFile(const BaseString& diskPath, const BaseString& archiveFolder,
                 bool overwrite) override;
  void ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                   bool overwrite) override;
  void DeleteFile(const BaseString& path) override;
  void SetAttributes(const BaseString& path, uint32_t attributes) override;
  void SetTime(const BaseString& path, uint32_t selector, uint64_t time) override;
  void Move(const BaseString& source, const BaseString& target, uint32_t mode) override;
  FacePtr<FileArchiveStream> OpenStream(const BaseString& path) override;
  void WriteFromStream(const BaseString& path, const FacePtr<FileArchiveStream>& source,
                       uint64_t expectedLength, bool overwrite) override;
  void SetSignal(const FacePtr<Signal>& signal) override;
  ArchiveId GetArchiveId() override;
  uint32_t GetReadOnlyReason() override;
  void BeginGroup() override;
  void EndGroup() override;

  // For FileArchiveStreamImpl. AttachStream opens a reader on path and counts
  // the stream as open (under the archive lock); DetachStream drops the reader
  // and the count. OpenReader opens another reader for a stream that is open;
  // OpenedSize gives the payload size of a file that such a reader holds open.
  FacePtr<Io::Source> AttachStream(const BaseString& path);
  void DetachStream(FacePtr<Io::Source>& reader) noexcept;
  FacePtr<Io::Source> OpenReader(const BaseString& path);
  uint64_t OpenedSize(const BaseString& path);

 private:
  using Guard = std::lock_guard<std::recursive_mutex>;
  // The open file system or Error 0xE7580067; called with the archive lock held.
  Io::EncrArFs::EncryptedArchiveFs& OpenFs();
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> CurrentFs();
  void SetFs(FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs);
  // Raises the "is the archive itself" error when source is the open archive's
  // own file (same device and inode): reading it while storing into it would
  // never end.
  void RefuseArchiveItself(const FacePtr<Io::File>& source, const BaseString& diskPath) const;
  std::vector<Io::EncrArFs::UserKeyObject> ImportKeys(const std::vector<UserKey>& keys,
                                                      bool skipDamaged);

  // Held for whole operations, copies included; recursive because a stream made
  // under it takes it again.
  std::recursive_mutex lock_;
  FacePtr<Io::EncrArFs::EncryptedArchiveFsFactory> factory_;
  FacePtr<Io::Fs::PathFactory> paths_;
  // Guards the fs_ pointer alone, for the callers that must not wait for the
  // archive lock (GetArchiveId, a stream's Rewind).
  std::mutex fsPointerLock_;
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs_;
  BaseString path_;
  // Device and inode of the open archive's file, when the file tells them.
  std::optional<std::pair<uint64_t, uint64_t>> identity_;
  int32_t openStreams_ = 0;
  std::mutex signalLock_;
  FacePtr<Signal> signal_;
  bool deleteOnClose_ = false;
};

}  // namespace SafeArchive
