// Operations over whole folder trees: build the list of items below a folder
// on disk or in an archive, then encrypt, decrypt, delete, copy or move the
// listed items. Each operation runs on a working thread object; with the
// with-dialog flag it runs under a progress dialog on a thread of its own while
// the caller's thread shows the dialog, and an error that ended the run is
// raised to the caller afterwards.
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
// link item is that of its target when the target is a regular file.
inline constexpr uint32_t AttributeLink = 0x400;
inline constexpr uint32_t AttributeSpecial = 0x40;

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
// without a progress dialog). Without a choice the worker uses the terminal
// when standard input and standard error are terminals, else asks nobody.
struct RecursiveWorkerSettings : BaseFace {
  static constexpr const char16_t IID[] = u"IID_SafeArchive::RecursiveWorkerSettings";
  using Base = BaseFace;
  virtual void SetOperationDialogs(const FacePtr<Gui::OperationDialogs>& dialogs) = 0;
};

}  // namespace SafeArchive
