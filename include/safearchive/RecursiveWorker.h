// Operations over whole folder trees: build the list of items below a folder
// on disk or in an archive, then encrypt, decrypt, delete, copy or move the
// listed items. Each operation runs on a working thread object; with the
// with-dialog flag it runs under a progress dialog on a thread of its own while
// the caller's thread shows the dialog, and an error that ended the run is
// raised to the caller afterwards. A progress dialog of another process (a
// proxy) is not shown that way: the run then goes on the caller's thread.
//
// Item lists are in pre-order (a folder before everything inside it). An item
// is an EntryInfo whose name is the item's path below the base folder, with
// '\' between components. Disk folders are Linux paths; archive folders are
// archive paths.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "gui/OperationDialogs.h"
#include "safearchive/FileArchive.h"

namespace SafeArchive {

inline constexpr const char16_t kRecursiveWorkerClsid[] = u"CID_SafeArchive::RecursiveWorkerImpl";

using ItemList = std::vector<EntryInfo>;

// Codes of the errors the operations raise (the texts are localized).
namespace RecursiveError {
inline constexpr uint32_t CannotBrowse = 0xE7580013;        // "Cannot browse the directory %s."
inline constexpr uint32_t NotADirectory = 0xE7580014;       // "The file (%s) is not a directory."
inline constexpr uint32_t FolderExists = 0xE7580015;        // "The folder exists already."
inline constexpr uint32_t FileExists = 0xE7580016;          // "The file exists already."
inline constexpr uint32_t SourceNotFound = 0xE7580017;      // "Source file not found."
inline constexpr uint32_t CannotCreateNamed = 0xE7580018;   // "Cannot create the %s directory."
inline constexpr uint32_t CannotCreate = 0xE7580019;        // "Cannot create the directory."
inline constexpr uint32_t SourceAccessDenied = 0xE758001A;  // "Access denied to source file."
inline constexpr uint32_t CannotRemove = 0xE758001B;        // "Cannot remove the directory."
inline constexpr uint32_t MovedOntoFolder =
    0xE758001D;  // "The item has been moved to a place
                 //  where a directory with the same name occurs."
}  // namespace RecursiveError

// Attribute bits of items that are not plain files or folders on disk. A
// symbolic link is listed with AttributeLink and never recursed into; other
// special files (devices, pipes, sockets) with AttributeSpecial. The size of a
// link item is the length of its target. In an archive a link is a file entry
// with AttributeLink whose content is the link's target, byte for byte.
inline constexpr uint32_t AttributeLink = 0x400;
inline constexpr uint32_t AttributeSpecial = 0x40;
// Set when the upper 16 bits of the attribute word hold the Unix mode (file
// type and permission bits, as st_mode); the read-only bit 0x1 is kept in step
// with the owner's write permission.
inline constexpr uint32_t AttributeUnixMode = 0x8000;

// The attribute word of a disk entry whose st_mode is mode: 0x10 folder, 0x400
// link, 0x40 other special files, 0x1 when the owner may not write, 0x2 for a
// name starting with '.', and the mode in the upper 16 bits with
// AttributeUnixMode.
inline uint32_t AttributesOfMode(uint32_t mode, bool dotName) {
  const uint32_t type = mode & 0170000;
  uint32_t attributes = AttributeUnixMode | ((mode & 0xFFFF) << 16);
  if (type == 0040000) {
    attributes |= AttributeDirectory;
  } else if (type == 0120000) {
    attributes |= AttributeLink;
  } else if (type != 0100000) {
    attributes |= AttributeSpecial;
  }
  if (type != 0120000 && (mode & 0200) == 0) attributes |= AttributeReadOnly;
  if (dotName) attributes |= 0x2;
  return attributes;
}

// The permission bits a decrypted entry gets from its attribute word, or -1
// for a word without AttributeUnixMode (the entry keeps the bits it is made
// with) and for a mode of another kind of item than the entry: a file made
// inside the archive takes the word of its folder. The read-only bit wins over
// the stored write bits; set-user-ID and set-group-ID are never given. By
// default only the owner's bits are kept, so the content stays the user's
// alone; keepAll keeps the whole mode less umask.
inline int32_t ModeToRestore(uint32_t attributes, bool isDirectory, bool keepAll,
                             uint32_t umask) {
  if ((attributes & AttributeUnixMode) == 0) return -1;
  if (isDirectory != (((attributes >> 16) & 0170000) == 0040000)) return -1;
  uint32_t mode = (attributes >> 16) & 01777;
  if ((attributes & AttributeReadOnly) != 0) {
    mode &= ~0222u;
  } else {
    mode |= 0200;
  }
  mode = keepAll ? mode & ~umask : mode & 0700;
  return static_cast<int32_t>(mode);
}

// Options of the tree operations (RecursiveWorkerSettings::SetTreeOptions).
// TreeFollowLinks: CalculateFS and Encrypt store what a link points to instead
// of the link (a link to a folder is listed with the folder's content; a
// dangling link, or one that leads back into a folder it is inside, is still
// stored as a link). TreeKeepPermissions: Decrypt gives files and folders their
// whole stored mode less the umask instead of the owner's bits alone.
inline constexpr uint32_t TreeFollowLinks = 0x1;
inline constexpr uint32_t TreeKeepPermissions = 0x2;

// Every operation returns a u32: the list builders the number of items they
// appended; Encrypt, Decrypt, Copy, Move and DeleteArchive the number of items
// skipped or whose error was ignored; DeleteFs 0. Operations run with no dialog
// on the caller's thread. A cancelled run raises Error 0xE7210002.
struct RecursiveWorker : BaseFace {
  static constexpr const char16_t IID[] = u"IID_RecursiveWorker";
  using Base = BaseFace;

  // 1. Appends the tree below archiveFolder to items; names are prefix + path.
  virtual uint32_t CalculateArchive(const FacePtr<FileArchive>& archive,
                                    const BaseString& archiveFolder, ItemList& items,
                                    bool withDialog, const BaseString& prefix) = 0;
  // 2. Appends the tree below diskFolder to items; names are prefix + path.
  virtual uint32_t CalculateFS(const BaseString& diskFolder, ItemList& items, bool withDialog,
                               const BaseString& prefix) = 0;
  // 3. Encrypts diskBase + item for each item into targetFolder + item.
  virtual uint32_t Encrypt(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                           const BaseString& diskBase, const ItemList& items, bool withDialog) = 0;
  // 4. Decrypts archiveBase + item for each item into diskTarget + item.
  virtual uint32_t Decrypt(const BaseString& diskTarget, const FacePtr<FileArchive>& archive,
                           const BaseString& archiveBase, const ItemList& items,
                           bool withDialog) = 0;
  // 5. Deletes archiveBase + item for each item, last item first.
  virtual uint32_t DeleteArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveBase,
                                 const ItemList& items, bool withDialog) = 0;
  // 6. Deletes diskBase + item for each item, last item first; with wipe, files
  // are overwritten with random data before they go. Links are removed, never
  // followed. The first error ends the run.
  virtual uint32_t DeleteFs(const BaseString& diskBase, const ItemList& items, bool wipe,
                            bool withDialog) = 0;
  // 7. Copies sourceBase + item of source into targetFolder + item of target.
  virtual uint32_t Copy(const FacePtr<FileArchive>& source, const BaseString& sourceBase,
                        const FacePtr<FileArchive>& target, const BaseString& targetFolder,
                        const ItemList& items, bool withDialog) = 0;
  // 8. Moves base + item to targetFolder + item inside one archive; a moved
  // folder carries its subtree, so the list holds only the selected items.
  virtual uint32_t Move(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                        const BaseString& base, const ItemList& items, bool withDialog) = 0;
};

// Chooses the dialogs the worker's runs use (its questions are asked with or
// without a progress dialog). Without a choice, a run that serves a request
// of another process uses the dialogs of that process ("CID_Gui::OperationDialogs"
// made one step back up the chain of callers); otherwise, or when those
// cannot be made, the worker uses this process's choice
// (Gui::OperationDialogsChoice), else the terminal when standard input and
// standard error are terminals, else asks nobody.
struct RecursiveWorkerSettings : BaseFace {
  static constexpr const char16_t IID[] = u"IID_SafeArchive::RecursiveWorkerSettings";
  using Base = BaseFace;
  virtual void SetOperationDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) = 0;
  // Tree* flags for the runs that follow; 0 by default.
  virtual void SetTreeOptions(uint32_t options) = 0;
};

}  // namespace SafeArchive
