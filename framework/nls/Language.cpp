/*
 * Maps locale strings to numeric language ids through one ordered table, keeps an optional
 * per-thread language that overrides the one taken from the process environment, and picks a
 * message text for an id. The registered creator sets and reads the thread language;
 * RudivGetLangId then prefers that id and falls back to the environment on each call. Lookup works
 * on any sentinel-terminated message table.
 */
#include <cstdlib>
#include <string>

#include "durev/Impl.h"
#include "durev/Nls.h"
#include "durev/Object.h"

namespace Nls {
namespace {

// One table row: LangIdFromLocale matches language and territory, and GetLocaleName maps an id
// back to localeName.
struct Known {
  const char* language;   // ISO 639 code
  const char* territory;  // null: any territory
  uint32_t langId;
  const char* localeName;
};

// First match wins: the territory-specific lines come before the general ones.
constexpr Known kKnown[] = {
    {"zh", "TW", 1028, "zh_TW"}, {"zh", "HK", 1028, "zh_HK"}, {"zh", "MO", 1028, "zh_MO"},
    {"zh", "HANT", 1028, "zh_TW"}, {"zh", nullptr, 2052, "zh_CN"},
    {"pt", "BR", 1046, "pt_BR"}, {"pt", nullptr, 2070, "pt_PT"},
    {"cs", nullptr, 1029, "cs_CZ"}, {"da", nullptr, 1030, "da_DK"},
    {"de", nullptr, 1031, "de_DE"}, {"el", nullptr, 1032, "el_GR"},
    {"en", nullptr, 1033, "en_US"}, {"fi", nullptr, 1035, "fi_FI"},
    {"fr", nullptr, 1036, "fr_FR"}, {"hu", nullptr, 1038, "hu_HU"},
    {"it", nullptr, 1040, "it_IT"}, {"ja", nullptr, 1041, "ja_JP"},
    {"ko", nullptr, 1042, "ko_KR"}, {"nl", nullptr, 1043, "nl_NL"},
    {"nb", nullptr, 1044, "nb_NO"}, {"no", nullptr, 1044, "nb_NO"},
    {"nn", nullptr, 1044, "nb_NO"}, {"pl", nullptr, 1045, "pl_PL"},
    {"ru", nullptr, 1049, "ru_RU"}, {"sv", nullptr, 1053, "sv_SE"},
    {"tr", nullptr, 1055, "tr_TR"}, {"es", nullptr, 3082, "es_ES"},
};

// Mirrors t_language's id, so RudivGetLangId reads a plain integer instead of calling through the
// object.
thread_local uint32_t t_langId = 0;  // 0: follow the process
thread_local FacePtr<Language> t_language;

class LanguageImpl final : public Object::Impl<LanguageImpl, Language> {
 public:
  explicit LanguageImpl(uint32_t id) : id_(id) {}
  uint32_t GetLangId() noexcept override { return id_; }
  BaseString GetLocaleName() override {
    for (const Known& k : kKnown) {
      // Several rows share an id, so the first in table order names it: the id of the zh TW, HK,
      // MO and HANT rows yields zh_TW.
      if (k.langId == id_) return Wide(k.localeName);
    }
    return {};
  }

 private:
  uint32_t id_;
};

class CreatorImpl final : public Object::Impl<CreatorImpl, Language::Creator> {
 public:
  FacePtr<Language> Create(uint32_t langId) override { return MakeObject<LanguageImpl>(langId); }
  FacePtr<Language> GetThreadLanguage() override { return t_language; }
  FacePtr<Language> SetThreadLanguage(const FacePtr<Language>& language) override {
    FacePtr<Language> previous = std::move(t_language);
    t_language = language;
    // A null language resets the id to 0, so the thread follows the process language again.
    t_langId = language ? language->GetLangId() : 0;
    return previous;
  }
};

Module::FactoryRegistration g_reg{
    {u"CID_Nls::Language_Creator", &Object::CreatorOf<CreatorImpl>}};

}  // namespace

uint32_t LangIdFromLocale(std::string_view locale) noexcept {
  // language[_territory][.codeset][@modifier]; '-' is taken like '_' (BCP 47 habits).
  locale = locale.substr(0, locale.find_first_of(".@"));
  const size_t sep = locale.find_first_of("_-");
  std::string language(locale.substr(0, sep));
  std::string territory(sep == std::string_view::npos ? std::string_view() : locale.substr(sep + 1));
  for (char& c : language) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (char& c : territory) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (const Known& k : kKnown) {
    // Case is normalised first, so "zh-hant" matches the HANT row; an unknown language falls
    // through to kEnglish.
    if (language == k.language && (k.territory == nullptr || territory == k.territory)) return k.langId;
  }
  return kEnglish;
}

uint32_t ProcessLangId() noexcept {
  // The usual POSIX precedence: the first variable that is set and non-empty decides, even if its
  // locale is unknown.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return LangIdFromLocale(v);
  }
  return kEnglish;
}

uint32_t RudivGetLangId() noexcept { return t_langId ? t_langId : ProcessLangId(); }

const char16_t* Lookup(MessageTable table, uint32_t langId) noexcept {
  const char16_t* english = nullptr;
  const char16_t* first = nullptr;
  for (const MessageEntry& e : table) {
    // An entry with id 0 and null text ends the table; other entries with null text are skipped.
    if (e.langId == 0 && e.text == nullptr) break;
    if (!e.text) continue;
    if (e.langId == langId) return e.text;
    if (e.langId == kEnglish && !english) english = e.text;
    if (!first) first = e.text;
  }
  // Fallback order: the exact id, then the first English text, then the first text at all, then an
  // empty string, so the result is never null.
  return english ? english : (first ? first : u"");
}

}  // namespace Nls
