// The message catalogue: every text of the system that a user reads, in the
// 22 languages of Nls::kLanguages. The texts live in messages/<language>.txt;
// the build turns them into one table and the enum Msg::Id (one identifier
// per key of messages/en.txt). A text a language lacks is shown in English.
//
// Placeholders: "%s" takes a text and "%d" a number, filled in order by Fill.
// What fills them goes in as it stands: a '%' in a path is not a directive.
#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "durev/BaseString.h"
#include "messages/MessageIds.h"

namespace Msg {

// The text in the user-interface language (Nls::RudivGetLangId).
BaseString Text(Id id);
// The text in langId, the English one when that language lacks it or is not
// one of the 22.
BaseString TextIn(Id id, uint32_t langId);
// The text langId has of its own, null when it has none.
const char16_t* Find(Id id, uint32_t langId) noexcept;
// The key of id in the catalogue's files ("FsCorrupted").
const char* KeyOf(Id id) noexcept;

// One value for a placeholder: a text for "%s", a number for "%d".
class Arg {
 public:
  Arg(const BaseString& text) : text_(text.str()) {}
  Arg(const char16_t* text) : text_(text) {}
  Arg(std::integral auto number) : text_(Widen(std::to_string(number))) {}
  const std::u16string& str() const { return text_; }

 private:
  static std::u16string Widen(const std::string& digits) { return {digits.begin(), digits.end()}; }
  std::u16string text_;
};

// format with its "%s" and "%d" replaced by args in order; placeholders
// beyond the last argument stay as they are.
BaseString Fill(const BaseString& format, std::initializer_list<Arg> args);
// Text(id) filled with args.
inline BaseString Text(Id id, std::initializer_list<Arg> args) { return Fill(Text(id), args); }

}  // namespace Msg
