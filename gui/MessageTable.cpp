/*
 * Scans the pairs once, returning the asked language's text and remembering English (1033) along
 * the way as the fallback; if neither is there, the text is empty.
 */
#include "gui/MessageTable.h"

namespace Gui {

BaseString MessageTable::Get() const { return Get(1033); }

BaseString MessageTable::Get(uint32_t languageId) const {
  const char16_t* english = u"";
  for (const auto& [id, text] : entries_) {
    if (id == languageId) return text;
    if (id == 1033) english = text;
  }
  return english;
}

}  // namespace Gui
