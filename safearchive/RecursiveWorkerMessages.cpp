#include "safearchive/RecursiveWorkerMessages.h"

#include <cstring>
#include <iterator>

#include "durev/Nls.h"
#include "safearchive/RecursiveWorker.h"

namespace SafeArchive {
namespace {

// One message table per text. English is the only language so far; the
// lookup falls back to it for every other.
constexpr Nls::MessageEntry kListing[] = {{1033, u"Creating a list of files"}};
constexpr Nls::MessageEntry kEncrypt[] = {{1033, u"Encrypt files"}};
constexpr Nls::MessageEntry kDecrypt[] = {{1033, u"Decrypt files"}};
constexpr Nls::MessageEntry kDeleting[] = {{1033, u"Deleting files"}};
constexpr Nls::MessageEntry kCopying[] = {{1033, u"Copying files"}};
constexpr Nls::MessageEntry kMoving[] = {{1033, u"Moving files"}};

constexpr Nls::MessageTable kTitles[] = {kListing,  kEncrypt, kDecrypt,
                                         kDeleting, kCopying, kMoving};
static_assert(std::size(kTitles) == static_cast<size_t>(OperationTitle::Moving) + 1);

constexpr Nls::MessageEntry kCannotBrowse[] = {{1033, u"Cannot browse the directory %s."}};
constexpr Nls::MessageEntry kNotADirectory[] = {{1033, u"The file (%s) is not a directory."}};
constexpr Nls::MessageEntry kFolderExists[] = {{1033, u"The folder exists already."}};
constexpr Nls::MessageEntry kFileExists[] = {{1033, u"The file exists already."}};
constexpr Nls::MessageEntry kSourceNotFound[] = {{1033, u"Source file not found."}};
constexpr Nls::MessageEntry kCannotCreateNamed[] = {{1033, u"Cannot create the %s directory."}};
constexpr Nls::MessageEntry kCannotCreate[] = {{1033, u"Cannot create the directory."}};
constexpr Nls::MessageEntry kSourceAccessDenied[] = {{1033, u"Access denied to source file."}};
constexpr Nls::MessageEntry kCannotRemove[] = {{1033, u"Cannot remove the directory."}};
constexpr Nls::MessageEntry kMovedOntoFolder[] = {
    {1033, u"The item has been moved to a place where a directory with the same name occurs."}};

struct CodeText {
  uint32_t code;
  Nls::MessageTable text;
};

constexpr CodeText kErrors[] = {
    {RecursiveError::CannotBrowse, kCannotBrowse},
    {RecursiveError::NotADirectory, kNotADirectory},
    {RecursiveError::FolderExists, kFolderExists},
    {RecursiveError::FileExists, kFileExists},
    {RecursiveError::SourceNotFound, kSourceNotFound},
    {RecursiveError::CannotCreateNamed, kCannotCreateNamed},
    {RecursiveError::CannotCreate, kCannotCreate},
    {RecursiveError::SourceAccessDenied, kSourceAccessDenied},
    {RecursiveError::CannotRemove, kCannotRemove},
    {RecursiveError::MovedOntoFolder, kMovedOntoFolder},
};

}  // namespace

BaseString GetTitle(OperationTitle title) { return Nls::Text(kTitles[static_cast<size_t>(title)]); }

BaseString RecursiveErrorText(uint32_t code, const BaseString& arg) {
  for (const CodeText& entry : kErrors) {
    if (entry.code != code) continue;
    std::u16string text = Nls::Text(entry.text).str();
    // The path is inserted as it stands: a '%' in it is not a directive.
    if (const size_t at = text.find(u"%s"); at != std::u16string::npos) {
      text.replace(at, 2, arg.str());
    }
    return text;
  }
  return {};
}

Error RecursiveErrorOf(uint32_t code, const BaseString& arg) {
  return Error(code, RecursiveErrorText(code, arg));
}

Error SystemError(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(static_cast<uint32_t>(errnum), BaseString::FromUtf8(text));
}

Error SystemErrorWith(int errnum, uint32_t code, const BaseString& arg) {
  Error e = SystemError(errnum);
  e.AddLayer(code, RecursiveErrorText(code, arg));
  return e;
}

Error CancelledError() { return Error(ErrorCode::Cancelled, BaseString()); }

}  // namespace SafeArchive
