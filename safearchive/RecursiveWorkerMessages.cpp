/*
 * Turns RecursiveError codes into catalogue messages through a table searched in order, and builds
 * Error values from them, placing the code's layer above a system errno layer where there is one.
 */
#include "safearchive/RecursiveWorkerMessages.h"

#include <cstring>
#include <iterator>

#include "messages/Msg.h"
#include "safearchive/RecursiveWorker.h"

namespace SafeArchive {
namespace {

struct CodeText {
  uint32_t code;
  Msg::Id text;
};

// Ten codes; the first entry with a matching code wins, and a code not listed gives empty text.
constexpr CodeText kErrors[] = {
    {RecursiveError::CannotBrowse, Msg::Id::WorkerCannotBrowse},
    {RecursiveError::NotADirectory, Msg::Id::WorkerNotADirectory},
    {RecursiveError::FolderExists, Msg::Id::WorkerFolderExists},
    {RecursiveError::FileExists, Msg::Id::WorkerFileExists},
    {RecursiveError::SourceNotFound, Msg::Id::WorkerSourceNotFound},
    {RecursiveError::CannotCreateNamed, Msg::Id::WorkerCannotCreateNamed},
    {RecursiveError::CannotCreate, Msg::Id::WorkerCannotCreate},
    {RecursiveError::SourceAccessDenied, Msg::Id::SourceAccessDenied},
    {RecursiveError::CannotRemove, Msg::Id::WorkerCannotRemove},
    {RecursiveError::MovedOntoFolder, Msg::Id::WorkerMovedOntoFolder},
};

}  // namespace

BaseString RecursiveErrorText(uint32_t code, const BaseString& arg) {
  for (const CodeText& entry : kErrors) {
    if (entry.code != code) continue;
    return Msg::Text(entry.text, {arg});
  }
  return {};
}

Error RecursiveErrorOf(uint32_t code, const BaseString& arg) {
  return Error(code, RecursiveErrorText(code, arg));
}

// errnum becomes the code by a plain cast, so a negative value such as -1 turns into 0xFFFFFFFF.
Error SystemError(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(static_cast<uint32_t>(errnum), BaseString::FromUtf8(text));
}

Error SystemErrorWith(int errnum, uint32_t code, const BaseString& arg) {
  // The system error comes first, so the code's layer lands above it; an unlisted code still adds
  // a layer, with empty text.
  Error e = SystemError(errnum);
  e.AddLayer(code, RecursiveErrorText(code, arg));
  return e;
}

Error CancelledError() { return Error(ErrorCode::Cancelled, BaseString()); }

}  // namespace SafeArchive
