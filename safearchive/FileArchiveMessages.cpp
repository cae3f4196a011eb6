#include "safearchive/FileArchiveMessages.h"

#include <cstddef>
#include <utility>

namespace SafeArchive {

namespace {

// Message tables: (language identifier, text) pairs; English (1033) is the
// fallback and the only language these texts are translated into so far.
struct Table {
  std::pair<uint32_t, const char16_t*> entries[1];
};

const Table kTexts[] = {
    {{{1033, u"Operation cannot be done because the file archive is closed."}}},
    {{{1033, u"Archive file does not exist."}}},
    {{{1033, u"Archive file was not opened. Read/write access to file was denied."}}},
    {{{1033, u"The file you are trying to open is encrypted by an unsupported method or is not "
             u"a encrypted archive."}}},
    {{{1033, u"File on disk or in archive does not exist."}}},
    {{{1033, u"Access denied to source file."}}},
    {{{1033, u"Target file cannot be opened for write."}}},
    {{{1033, u"File archive cannot be closed because some files are still opened."}}},
};
static_assert(std::size(kTexts) == static_cast<size_t>(FileArchiveText::StreamsOpen) + 1);

// No language service exists in this build yet; every lookup asks for English.
constexpr uint32_t kUserLanguage = 1033;

}  // namespace

BaseString GetText(FileArchiveText id) {
  const Table& t = kTexts[static_cast<size_t>(id)];
  const char16_t* english = u"";
  for (const auto& [language, text] : t.entries) {
    if (language == kUserLanguage) return text;
    if (language == 1033) english = text;
  }
  return english;
}

}  // namespace SafeArchive
