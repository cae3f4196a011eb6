#include "gui/OperationTexts.h"

#include <cwctype>

#include "gui/MessageTable.h"

namespace Gui {
namespace {

// English is the only language these dialogs are translated into so far; the
// lookup falls back to it for every other language.
const MessageTable kTexts[] = {
    /* Cancel */ {{1033, u"&Cancel"}},
    /* InProgress */ {{1033, u"Operation in progress..."}},
    /* CancelInProgress */
    {{1033, u"Cancel in progress. Please wait until an operation \n with current file will be "
            u"finished..."}},
    /* StatusColumn */ {{1033, u"Status"}},
    /* FileNameColumn */ {{1033, u"File name"}},
    /* Processing */ {{1033, u"Processing"}},
    /* Finished */ {{1033, u"Finished"}},
    /* Failed */ {{1033, u"Failed"}},
    /* Skipped */ {{1033, u"Skipped"}},
    /* OverwriteCaption */ {{1033, u"Overwrite file"}},
    /* OverwriteQuestion */ {{1033, u"File exists. Overwrite?"}},
    /* Overwrite */ {{1033, u"&Overwrite"}},
    /* Skip */ {{1033, u"&Skip"}},
    /* OverwriteAll */ {{1033, u"O&verwrite all"}},
    /* SkipAll */ {{1033, u"S&kip all"}},
    /* ErrorCaption */ {{1033, u"Error"}},
    /* Ignore */ {{1033, u"&Ignore"}},
    /* IgnoreAll */ {{1033, u"Ignore &all"}},
};
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(OpText::IgnoreAll) + 1);

}  // namespace

BaseString GetOpText(OpText id) { return kTexts[static_cast<size_t>(id)].Get(); }

BaseString StripAccelerator(const BaseString& label) {
  std::u16string out;
  const std::u16string& s = label.str();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&' && i + 1 < s.size()) ++i;  // "&&" stands for one '&'
    out += s[i];
  }
  return out;
}

char16_t AcceleratorKey(const BaseString& label) {
  const std::u16string& s = label.str();
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != u'&') continue;
    if (s[i + 1] == u'&') {
      ++i;
      continue;
    }
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(s[i + 1])));
  }
  return 0;
}

}  // namespace Gui
