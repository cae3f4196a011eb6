/*
 * Holds one message table per OpText and looks each up through Nls::Text in the user-interface
 * language. It also strips and reads the accelerator marks of button labels. GetOpText indexes
 * kTables by the enumerator's value, so the tables must list the texts in exactly the enum's
 * order.
 */
#include "gui/OperationTexts.h"

#include <cwctype>
#include <iterator>

#include "durev/Nls.h"

namespace Gui {
namespace {

// One message table per text. English is the only language so far; the
// lookup falls back to it for every other.
constexpr Nls::MessageEntry kCancel[] = {{1033, u"&Cancel"}};
constexpr Nls::MessageEntry kInProgress[] = {{1033, u"Operation in progress..."}};
// The text carries its own line break ("\n ") in the middle.
constexpr Nls::MessageEntry kCancelInProgress[] = {
    {1033,
     u"Cancel in progress. Please wait until an operation \n with current file will be "
     u"finished..."}};
constexpr Nls::MessageEntry kStatusColumn[] = {{1033, u"Status"}};
constexpr Nls::MessageEntry kFileNameColumn[] = {{1033, u"File name"}};
constexpr Nls::MessageEntry kProcessing[] = {{1033, u"Processing"}};
constexpr Nls::MessageEntry kFinished[] = {{1033, u"Finished"}};
constexpr Nls::MessageEntry kFailed[] = {{1033, u"Failed"}};
constexpr Nls::MessageEntry kSkipped[] = {{1033, u"Skipped"}};
constexpr Nls::MessageEntry kOverwriteCaption[] = {{1033, u"Overwrite file"}};
constexpr Nls::MessageEntry kOverwriteQuestion[] = {{1033, u"File exists. Overwrite?"}};
constexpr Nls::MessageEntry kOverwrite[] = {{1033, u"&Overwrite"}};
constexpr Nls::MessageEntry kSkip[] = {{1033, u"&Skip"}};
constexpr Nls::MessageEntry kOverwriteAll[] = {{1033, u"O&verwrite all"}};
constexpr Nls::MessageEntry kSkipAll[] = {{1033, u"S&kip all"}};
constexpr Nls::MessageEntry kErrorCaption[] = {{1033, u"Error"}};
constexpr Nls::MessageEntry kIgnore[] = {{1033, u"&Ignore"}};
constexpr Nls::MessageEntry kIgnoreAll[] = {{1033, u"Ignore &all"}};
constexpr Nls::MessageEntry kOk[] = {{1033, u"OK"}};
constexpr Nls::MessageEntry kYes[] = {{1033, u"&Yes"}};
constexpr Nls::MessageEntry kNo[] = {{1033, u"&No"}};
constexpr Nls::MessageEntry kAbort[] = {{1033, u"&Abort"}};
constexpr Nls::MessageEntry kRetry[] = {{1033, u"&Retry"}};
constexpr Nls::MessageEntry kTryAgain[] = {{1033, u"&Try again"}};
constexpr Nls::MessageEntry kContinue[] = {{1033, u"&Continue"}};
constexpr Nls::MessageEntry kAuthCaption[] = {{1033, u"Authentication failed"}};
constexpr Nls::MessageEntry kScanAgain[] = {{1033, u"&Scan again"}};
constexpr Nls::MessageEntry kUsePassword[] = {{1033, u"Use &password"}};
constexpr Nls::MessageEntry kBackupPassword[] = {{1033, u"&Backup password:"}};
// This is the plain caption the general message box uses, with no accelerator mark.
constexpr Nls::MessageEntry kCancelPlain[] = {{1033, u"Cancel"}};
constexpr Nls::MessageEntry kHelp[] = {{1033, u"Help"}};
constexpr Nls::MessageEntry kDontDisplayAgain[] = {{1033, u"Don't display this message again"}};
constexpr Nls::MessageEntry kDetailsMore[] = {{1033, u"&Details >>"}};
constexpr Nls::MessageEntry kDetailsLess[] = {{1033, u"&Details <<"}};
constexpr Nls::MessageEntry kCodeColumn[] = {{1033, u"Code"}};
constexpr Nls::MessageEntry kDescriptionColumn[] = {{1033, u"Description"}};
constexpr Nls::MessageEntry kErrorDialogCaption[] = {{1033, u"Rirarozavoz Iredurov Error"}};
constexpr Nls::MessageEntry kFolderAccessCaption[] = {{1033, u"Folder Access Denied"}};
constexpr Nls::MessageEntry kFolderAccessText[] = {
    {1033, u"You'll need to provide administrator permission to this operation."}};

// The order must match OpText one for one. The static_assert below catches a wrong count, but not
// two tables that swap places.
constexpr Nls::MessageTable kTables[] = {
    kCancel,         kInProgress,       kCancelInProgress,  kStatusColumn,
    kFileNameColumn, kProcessing,       kFinished,          kFailed,
    kSkipped,        kOverwriteCaption, kOverwriteQuestion, kOverwrite,
    kSkip,           kOverwriteAll,     kSkipAll,           kErrorCaption,
    kIgnore,         kIgnoreAll,        kOk,                kYes,
    kNo,             kAbort,            kRetry,             kTryAgain,
    kContinue,       kAuthCaption,      kScanAgain,         kUsePassword,
    kBackupPassword, kCancelPlain,      kHelp,              kDontDisplayAgain,
    kDetailsMore,    kDetailsLess,      kCodeColumn,        kDescriptionColumn,
    kErrorDialogCaption, kFolderAccessCaption, kFolderAccessText,
};
// The last enumerator plus one equals the number of texts.
static_assert(std::size(kTables) == static_cast<size_t>(OpText::FolderAccessText) + 1);

}  // namespace

// There is no bounds check, so the id must be one of the declared enumerators.
BaseString GetOpText(OpText id) { return Nls::Text(kTables[static_cast<size_t>(id)]); }

BaseString StripAccelerator(const BaseString& label) {
  std::u16string out;
  const std::u16string& s = label.str();
  // Each '&' is dropped and the character after it is kept. "&&" yields one '&', "O&verwrite all"
  // yields "Overwrite all", and a lone trailing '&' stays because nothing follows it.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&' && i + 1 < s.size()) ++i;  // "&&" stands for one '&'
    out += s[i];
  }
  return out;
}

char16_t AcceleratorKey(const BaseString& label) {
  const std::u16string& s = label.str();
  // The loop stops one short of the end, so a trailing '&' names no key.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != u'&') continue;
    if (s[i + 1] == u'&') {
      ++i;
      continue;
    }
    // The key is lower-cased through towlower; for example, "O&verwrite all" gives 'v', and "S&kip
    // all" gives 'k'.
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(s[i + 1])));
  }
  return 0;
}

}  // namespace Gui
