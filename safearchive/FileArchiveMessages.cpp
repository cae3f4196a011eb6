#include "safearchive/FileArchiveMessages.h"

#include <cstddef>
#include <iterator>

#include "durev/Nls.h"

namespace SafeArchive {

namespace {

// One message table per text. English is the only language so far; the
// lookup falls back to it for every other.
constexpr Nls::MessageEntry kClosed[] = {
    {1033, u"Operation cannot be done because the file archive is closed."}};
constexpr Nls::MessageEntry kArchiveMissing[] = {{1033, u"Archive file does not exist."}};
constexpr Nls::MessageEntry kNotOpened[] = {
    {1033, u"Archive file was not opened. Read/write access to file was denied."}};
constexpr Nls::MessageEntry kUnsupportedMethod[] = {
    {1033, u"The file you are trying to open is encrypted by an unsupported method or is not a "
           u"encrypted archive."}};
constexpr Nls::MessageEntry kNoSuchEntry[] = {{1033, u"File on disk or in archive does not exist."}};
constexpr Nls::MessageEntry kSourceDenied[] = {{1033, u"Access denied to source file."}};
constexpr Nls::MessageEntry kTargetDenied[] = {{1033, u"Target file cannot be opened for write."}};
constexpr Nls::MessageEntry kStreamsOpen[] = {
    {1033, u"File archive cannot be closed because some files are still opened."}};

constexpr Nls::MessageTable kTables[] = {
    kClosed,      kArchiveMissing, kNotOpened,    kUnsupportedMethod,
    kNoSuchEntry, kSourceDenied,   kTargetDenied, kStreamsOpen,
};
static_assert(std::size(kTables) == static_cast<size_t>(FileArchiveText::StreamsOpen) + 1);

}  // namespace

BaseString GetText(FileArchiveText id) { return Nls::Text(kTables[static_cast<size_t>(id)]); }

}  // namespace SafeArchive
