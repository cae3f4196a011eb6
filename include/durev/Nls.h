// The user-interface language and localized message tables. Languages are
// Windows language identifiers; the process language comes from the locale
// environment (LC_ALL, LC_MESSAGES, LANG: the first one set and not empty),
// and a thread may take another one for a while (a served request runs in its
// caller's language).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"

namespace Nls {

inline constexpr uint32_t kEnglish = 1033;
// The languages every message table of the system carries.
inline constexpr uint32_t kLanguages[22] = {1028, 1029, 1030, 1031, 1032, 1033, 1035, 1036,
                                            1038, 1040, 1041, 1042, 1043, 1044, 1045, 1046,
                                            1049, 1053, 1055, 2052, 2070, 3082};

// The language of a POSIX locale name ("de_DE.UTF-8", "pt_BR", "zh_TW@x");
// English (1033) for "C", "POSIX" and anything outside the 22 languages.
uint32_t LangIdFromLocale(std::string_view locale) noexcept;
// The process language, from the environment.
uint32_t ProcessLangId() noexcept;
// The user-interface language: the calling thread's own when one is set
// (Language::Creator::SetThreadLanguage), else the process language.
uint32_t RudivGetLangId() noexcept;

struct Language : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Nls::Language";
  using Base = BaseFace;
  virtual uint32_t GetLangId() noexcept = 0;
  // The POSIX locale name of the language ("de_DE"), empty for an unknown one.
  virtual BaseString GetLocaleName() = 0;

  // "CID_Nls::Language_Creator".
  struct Creator : BaseFace {
    static constexpr const char16_t IID[] = u"IID_Nls::Language::Creator";
    using Base = BaseFace;
    virtual FacePtr<Language> Create(uint32_t langId) = 0;
    // The calling thread's language (null when it follows the process).
    virtual FacePtr<Language> GetThreadLanguage() = 0;
    // Makes language the calling thread's language (null: follow the process
    // again) and returns the one it replaces, for putting it back afterwards.
    virtual FacePtr<Language> SetThreadLanguage(const FacePtr<Language>& language) = 0;
  };
};

// One localized text: pairs of language and text. A table may end with a
// {0, nullptr} pair, as stored tables do; lookup stops there.
struct MessageEntry {
  uint32_t langId;
  const char16_t* text;
};
using MessageTable = std::span<const MessageEntry>;

// The text for langId, else the English one, else the first; u"" for an empty table.
const char16_t* Lookup(MessageTable table, uint32_t langId) noexcept;
// The text in the user-interface language (RudivGetLangId).
inline BaseString Text(MessageTable table) { return Lookup(table, RudivGetLangId()); }

}  // namespace Nls
