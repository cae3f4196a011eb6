/*
 * Looks up catalogue texts in the generated table, with the language choosing the row and the Id
 * choosing the column. Find gives only a language's own text or null, TextIn falls back to English
 * and then to an empty string, Text uses the interface language, and Fill substitutes placeholders
 * in argument order.
 */
#include "messages/Msg.h"

#include <iterator>

#include "durev/Nls.h"
#include "messages/MessageTable.h"

namespace Msg {
namespace {

// The row of langId in the table, -1 for a language outside the 22.
int RowOf(uint32_t langId) noexcept {
  for (size_t i = 0; i < std::size(Nls::kLanguages); ++i)
    if (Nls::kLanguages[i] == langId) return static_cast<int>(i);
  return -1;
}

size_t Index(Id id) noexcept { return static_cast<size_t>(id); }

}  // namespace

const char16_t* Find(Id id, uint32_t langId) noexcept {
  const int row = RowOf(langId);
  if (row < 0 || Index(id) >= kCount) return nullptr;
  return Table::kTexts[row][Index(id)];
}

BaseString TextIn(Id id, uint32_t langId) {
  if (const char16_t* text = Find(id, langId)) return text;
  if (const char16_t* english = Find(id, Nls::kEnglish)) return english;
  return {};
}

BaseString Text(Id id) { return TextIn(id, Nls::RudivGetLangId()); }

const char* KeyOf(Id id) noexcept { return Index(id) < kCount ? Table::kKeys[Index(id)] : ""; }

BaseString Fill(const BaseString& format, std::initializer_list<Arg> args) {
  std::u16string out;
  auto next = args.begin();
  const std::u16string& f = format.str();
  for (size_t i = 0; i < f.size(); ++i) {
    // A '%' not followed by 's' or 'd', a '%' at the very end, or a placeholder past the last
    // argument is copied as it stands; the extra ++i skips the placeholder's letter.
    if (f[i] == u'%' && i + 1 < f.size() && (f[i + 1] == u's' || f[i + 1] == u'd') &&
        next != args.end()) {
      out += next->str();
      ++next;
      ++i;
    } else {
      out += f[i];
    }
  }
  return out;
}

}  // namespace Msg
