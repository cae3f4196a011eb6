/*
 * These tests map locale strings to numeric language ids and check how the language of a process
 * and of a thread is chosen. ProcessLangId takes the first non-empty value of LC_ALL, LC_MESSAGES
 * and LANG. A language set through the creator overrides it for the calling thread only, and
 * RudivGetLangId reports the result. Lookup and Text choose an entry from a message table by id
 * and fall back to the 1033 entry.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <thread>

#include "durev/Nls.h"
#include "durev/Object.h"

TEST(Nls, LocalesMapToTheTwentyTwoLanguages) {
  // The expectations ignore a codeset or "@" suffix, accept "-" and any letter case, and map bare
  // language codes too. "C", "POSIX", "" and unknown locales all give 1033.
  const std::pair<const char*, uint32_t> cases[] = {
      {"zh_TW.UTF-8", 1028}, {"zh_HK", 1028}, {"cs_CZ.UTF-8", 1029}, {"da_DK", 1030},
      {"de_DE.UTF-8@euro", 1031}, {"de_AT", 1031}, {"el_GR", 1032}, {"en_GB.UTF-8", 1033},
      {"fi_FI", 1035}, {"fr_CA", 1036}, {"hu_HU", 1038}, {"it_IT", 1040}, {"ja_JP.eucJP", 1041},
      {"ko_KR", 1042}, {"nl_BE", 1043}, {"nb_NO", 1044}, {"no", 1044}, {"nn_NO", 1044},
      {"pl_PL", 1045}, {"pt_BR.UTF-8", 1046}, {"ru_RU.KOI8-R", 1049}, {"sv_FI", 1053},
      {"tr_TR", 1055}, {"zh_CN.GB18030", 2052}, {"zh_SG", 2052}, {"zh", 2052}, {"pt", 2070},
      {"pt_PT", 2070}, {"es_ES", 3082}, {"es_MX", 3082}, {"pt-br", 1046}, {"DE_de", 1031},
      {"C", 1033}, {"POSIX", 1033}, {"C.UTF-8", 1033}, {"", 1033}, {"xx_YY", 1033}, {"uk_UA", 1033},
  };
  std::set<uint32_t> reached;
  for (auto& [locale, id] : cases) {
    EXPECT_EQ(Nls::LangIdFromLocale(locale), id) << locale;
    reached.insert(id);
  }
  // Set equality means the cases reach every id in kLanguages, and no locale maps to an id outside
  // it.
  EXPECT_EQ(reached, std::set<uint32_t>(std::begin(Nls::kLanguages), std::end(Nls::kLanguages)));
}

TEST(Nls, ProcessLanguageTakesTheFirstNonEmptyVariable) {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    // The variables are saved and unset so the host environment does not decide the results; they
    // are put back at the end.
    if (const char* v = getenv(n)) saved.emplace_back(n, v);
    unsetenv(n);
  }
  // With none of the three variables set, the default 1033 is returned.
  EXPECT_EQ(Nls::ProcessLangId(), 1033u);
  setenv("LANG", "pt_BR.UTF-8", 1);
  EXPECT_EQ(Nls::ProcessLangId(), 1046u);
  setenv("LC_MESSAGES", "de_DE", 1);
  EXPECT_EQ(Nls::ProcessLangId(), 1031u);
  // An empty LC_ALL is skipped, so LC_MESSAGES still decides.
  setenv("LC_ALL", "", 1);  // set but empty: skipped
  EXPECT_EQ(Nls::ProcessLangId(), 1031u);
  setenv("LC_ALL", "ja_JP", 1);
  // With no thread language set, RudivGetLangId follows the process language.
  EXPECT_EQ(Nls::RudivGetLangId(), 1041u);
  for (const char* n : names) unsetenv(n);
  for (auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);
}

TEST(Nls, ThreadLanguageIsSetAndPutBack) {
  auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  ASSERT_TRUE(creator);
  const uint32_t process = Nls::ProcessLangId();
  auto german = creator->Create(1031);
  EXPECT_EQ(german->GetLangId(), 1031u);
  EXPECT_EQ(german->GetLocaleName(), BaseString(u"de_DE"));
  EXPECT_FALSE(creator->GetThreadLanguage());
  auto previous = creator->SetThreadLanguage(german);
  // A thread starts with no language of its own, so the previous value is null. Setting it back
  // restores the process language.
  EXPECT_FALSE(previous);
  EXPECT_EQ(Nls::RudivGetLangId(), 1031u);
  uint32_t other = 0;
  std::thread([&] { other = Nls::RudivGetLangId(); }).join();
  // The new thread has no language set, so it sees the process language, not 1031.
  EXPECT_EQ(other, process);  // per thread
  creator->SetThreadLanguage(previous);
  EXPECT_EQ(Nls::RudivGetLangId(), process);
}

TEST(Nls, MessageTableLookupFallsBackToEnglish) {
  // The {0, nullptr} entry ends the table, so the 1041 entry after it is never found and the
  // lookup falls back to the 1033 entry.
  static constexpr Nls::MessageEntry kTable[] = {
      {1031, u"Das Archiv ist besch\u00e4digt."}, {1033, u"The archive is corrupted."},
      {1036, u"L'archive est endommag\u00e9e."}, {0, nullptr}, {1041, u"never reached"}};
  EXPECT_EQ(std::u16string(Nls::Lookup(kTable, 1036)), u"L'archive est endommag\u00e9e.");
  EXPECT_EQ(std::u16string(Nls::Lookup(kTable, 1049)), u"The archive is corrupted.");
  EXPECT_EQ(std::u16string(Nls::Lookup(kTable, 1041)), u"The archive is corrupted.");
  static constexpr Nls::MessageEntry kNoEnglish[] = {{1031, u"nur deutsch"}};
  // A table with no 1033 entry falls back to its first entry; an empty table gives "".
  EXPECT_EQ(std::u16string(Nls::Lookup(kNoEnglish, 1033)), u"nur deutsch");
  EXPECT_EQ(std::u16string(Nls::Lookup({}, 1033)), u"");

  auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  auto previous = creator->SetThreadLanguage(creator->Create(1031));
  // Text looks up the calling thread's language, here 1031.
  EXPECT_EQ(Nls::Text(kTable), BaseString(u"Das Archiv ist besch\u00e4digt."));
  creator->SetThreadLanguage(previous);
}
