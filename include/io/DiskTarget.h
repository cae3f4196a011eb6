// Writing decrypted files below a folder on disk without ever following a
// symbolic link that someone else placed there, and without losing the file a
// new one replaces when the new one cannot be completed.
//
// Everything below the folder is reached through descriptors: a folder is
// opened relative to the descriptor of its verified parent with O_NOFOLLOW, and
// a file is created relative to the descriptor of its folder. A descriptor
// names the folder itself (its inode), not the path that led there, so links
// planted or swapped in the path afterwards change nothing: whatever is made
// lands in the folder that was verified. (Someone who may rename folders in the
// tree can still move such a folder away, with what it holds; that is a move
// they could make after the run as well, and never a write through a link.)
//
// Errors raised here carry the system error first (its number as the code and
// the system's text) and an internal layer naming the path ("fs-<op>(<path>)",
// tag "fs"); callers add the layer that says what the user asked for.
#pragma once
#include <cstdint>
#include <string>

#include "durev/Binary.h"
#include "durev/Error.h"

namespace Io::Fs {

// Owns a descriptor; closes it at destruction.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(o.Release()) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The system error errnum with an internal layer "fs-<op>(<path>)" above it.
Error DiskError(int errnum, const char* op, const std::string& path);

// What stands at a name in a folder, the name's own entry (a link is a link).
enum class EntryKind { Absent, File, Folder, Link, Other };
// Raises DiskError for failures other than a missing entry.
EntryKind KindAt(int folder, const std::string& name, const std::string& shown);

// Sets the permission bits and the modification time of the folder open as
// folder (an O_PATH descriptor will do); mode < 0 leaves the bits alone. The
// access time is left alone.
void SetFolderModeAndTime(int folder, int32_t mode, int64_t seconds, const std::string& shown);

// Makes a symbolic link name -> target in folder and gives the link itself the
// modification time. An entry of that name fails with EEXIST unless replace is
// set; then a file or a link there is replaced in one step (never followed).
void MakeLinkAt(int folder, const std::string& name, const std::string& target, bool replace,
                int64_t seconds, const std::string& shown);

// Opens the folder at path, following links in it: the caller named it. A
// missing folder gives an empty descriptor; other failures raise.
Descriptor OpenFolder(const std::string& path);

// Opens the folder name inside folder without following a link: a link, a file
// or a missing entry there fails with errno ELOOP, ENOTDIR or ENOENT, which
// is returned (0 on success).
int OpenChildFolder(int folder, const std::string& name, Descriptor& out);

// Flushes everything written to the file system that holds folder (syncfs).
void SyncFileSystem(int folder, const std::string& shown);

// The process's umask, read without changing it (umask(2) would change it for
// every thread meanwhile); 022 where the system does not tell.
uint32_t CurrentUmask();

// The content of one new file in a folder. It is written into a file that has
// no name (O_TMPFILE) or, where the file system cannot make such files, a
// hidden temporary name; either is 0600 from the start. Commit gives the
// complete content its name in one step. Until then the target name is not
// touched, and destroying an uncommitted object removes the temporary file, so
// a failure at any point (an error, a cancel) leaves the folder as it was; a
// process that dies leaves at most an unnamed file the kernel reclaims.
class NewFileAt {
 public:
  // folder stays open for the object's life (it keeps its own copy). name is
  // one component; shown is the target's path for error texts.
  NewFileAt(int folder, std::string name, std::string shown);
  // The same with the caller's folder descriptor as it is, for a caller that
  // keeps it open until the object is gone (a run that makes many files).
  struct BorrowedFolder {
    int fd;
  };
  NewFileAt(BorrowedFolder folder, std::string name, std::string shown);
  ~NewFileAt();
  NewFileAt(const NewFileAt&) = delete;
  NewFileAt& operator=(const NewFileAt&) = delete;

  void Write(const Binary& piece);
  void Write(const uint8_t* data, size_t size);
  uint64_t Written() const { return written_; }
  // Before Commit: the file's permission bits (instead of 0600) and its
  // modification time in seconds since 1970 (its access time is left alone).
  void SetMode(uint32_t mode);
  void SetModificationTime(int64_t seconds);

  // Names the content. Without replace an entry of that name (of any kind, a
  // link included) fails with EEXIST. With replace a file there is replaced
  // atomically, so readers see the old content or the new, never a mix; a
  // link there is refused ("fs-is-link(<path>)"), and one that appears in
  // between is replaced, never followed; a folder fails.
  // The content is flushed to the disk first when a file is replaced (so a
  // crash leaves the old content or the new one) and when flush is set. A
  // caller that writes many new files passes false and syncs the file system
  // once at the end (SyncFileSystem): a crash before that may leave a new
  // file short, never an old one damaged.
  void Commit(bool replace, bool flush = true);

 private:
  // Links the unnamed file into the folder under a fresh hidden name.
  std::string LinkUnderTemporaryName();
  void Discard() noexcept;

  void Create();

  Descriptor ownFolder_;  // the copy, when the folder is not borrowed
  int folder_;
  const std::string name_;
  const std::string shown_;
  Descriptor file_;
  std::string temporary_;  // the hidden name while one exists, else empty
  bool unnamed_ = false;   // an O_TMPFILE file
  bool committed_ = false;
  uint64_t written_ = 0;
};

}  // namespace Io::Fs
