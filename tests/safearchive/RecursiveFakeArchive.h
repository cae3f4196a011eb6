// An archive in memory for the recursive worker's tests: the FileArchive
// operations the working threads call, a log of the changes they made, and
// failures injected by entry name.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "durev/Error.h"
#include "durev/Impl.h"
#include "safearchive/FileArchive.h"

namespace SafeArchiveTest {

class FakeArchive final : public Object::Impl<FakeArchive, SafeArchive::FileArchive> {
 public:
  // Entries by path ('\' separators, no leading one); the root is implicit.
  struct Node {
    bool isDirectory = false;
    Binary content;
  };

  // Test set-up and inspection (paths with '\').
  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, const std::string& content);
  bool Has(const std::string& path);
  std::string Content(const std::string& path);
  // Every entry path, in name order.
  std::vector<std::string> Paths();
  // Changes made, in order: "mkdir P", "rmdir P", "store P", "extract P",
  // "delete P", "move S -> T", "write P"; and "read P" for a stream opened.
  std::vector<std::string> Log();
  // The threads that called StoreFile/ExtractFile/OpenStream/WriteFromStream/
  // DeleteFile.
  std::set<std::thread::id> Threads();
  // The next copy into or out of an entry with this last component (or the
  // next stream opened on it) raises e.
  void FailOn(const std::string& name, const Error& e);
  // The next stream opened on an entry with this last component raises e at
  // its second Read, when part of the content has been delivered.
  void FailReading(const std::string& name, const Error& e);
  // Runs hook(path) when a file's content is about to leave the archive (at
  // ExtractFile and OpenStream), as someone else could act at that moment.
  void BeforeExtract(std::function<void(const std::string&)> hook);

  SafeArchive::EncryptionMethod ProbeArchive(const BaseString&, bool&, SafeArchive::ArchiveId&,
                                             std::vector<Binary>&) override;
  void Open(const BaseString&, const std::vector<SafeArchive::UserKey>&, const BaseString&, bool,
            const SafeArchive::EncryptionMethod&) override;
  void Close() override;
  void DeleteOnClose() override;
  bool HasPassword() override;
  void SetPassword(const BaseString&) override;
  std::vector<Binary> GetUserKeys() override;
  void SetUserKeys(const std::vector<SafeArchive::UserKey>&, const std::vector<Binary>&) override;
  std::vector<SafeArchive::EntryInfo> ListDirectory(const BaseString& path) override;
  SafeArchive::EntryInfo GetFileInfo(const BaseString& path) override;
  bool Exists(const BaseString& path) override;
  bool IsDirectory(const BaseString& path) override;
  void CreateDirectory(const BaseString& path, bool createParents) override;
  void RemoveDirectory(const BaseString& path) override;
  void StoreFile(const BaseString& diskPath, const BaseString& archiveFolder,
                 bool overwrite) override;
  void ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                   bool overwrite) override;
  void DeleteFile(const BaseString& path) override;
  void SetAttributes(const BaseString&, uint32_t) override;
  void SetTime(const BaseString&, uint32_t, uint64_t) override;
  void Move(const BaseString& source, const BaseString& target, uint32_t mode) override;
  FacePtr<SafeArchive::FileArchiveStream> OpenStream(const BaseString& path) override;
  void WriteFromStream(const BaseString& path,
                       const FacePtr<SafeArchive::FileArchiveStream>& source,
                       uint64_t expectedLength, bool overwrite) override;
  void SetSignal(const FacePtr<SafeArchive::Signal>&) override;
  SafeArchive::ArchiveId GetArchiveId() override;

 private:
  void MakeFolders(const std::string& path);
  void CheckFault(const std::string& path);
  [[noreturn]] static void Missing(const std::string& path);

  std::recursive_mutex mutex_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> log_;
  std::set<std::thread::id> threads_;
  std::map<std::string, Error> faults_;
  std::map<std::string, Error> readFaults_;
  std::function<void(const std::string&)> beforeExtract_;
};

}  // namespace SafeArchiveTest
