// The compiled message catalogue: complete in every language, translations
// that keep what the code relies on (placeholders, accelerator marks), and
// lookup with its English fall-back.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "durev/Nls.h"
#include "messages/Msg.h"
#include "tests/support/ScopedEnv.h"

namespace {

using TestSupport::ScopedEnv;

std::vector<Msg::Id> AllIds() {
  std::vector<Msg::Id> ids;
  // Each index below kCount is cast to an id, so the ids must be exactly the numbers 0 to
  // kCount-1.
  for (size_t i = 0; i < Msg::kCount; ++i) ids.push_back(static_cast<Msg::Id>(i));
  return ids;
}

// The directives of a text in order ("%s", "%d", ...); "%%" is none.
std::vector<std::u16string> Placeholders(const std::u16string& text) {
  std::vector<std::u16string> out;
  // A '%' and the character after it form one directive and both are skipped, so "%%" yields
  // nothing; "100%% %s" gives {"%s"}, and a lone '%' at the end is ignored.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (text[i + 1] != u'%') out.push_back(text.substr(i, 2));
    ++i;
  }
  return out;
}

// Accelerator marks: single '&'s ("&&" is a literal ampersand).
int Accelerators(const std::u16string& text) {
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'&') continue;
    // "&&" is skipped as a pair, so "&&x&y" counts 1.
    if (i + 1 < text.size() && text[i + 1] == u'&') {
      ++i;
      continue;
    }
    ++count;
  }
  return count;
}

std::string Where(Msg::Id id, uint32_t langId) {
  return std::string(Msg::KeyOf(id)) + " in " + std::to_string(langId);
}

TEST(MessageCatalogue, EveryKeyHasATextInEveryLanguage) {
  for (Msg::Id id : AllIds()) {
    for (uint32_t langId : Nls::kLanguages) {
      const char16_t* text = Msg::Find(id, langId);
      // ASSERT_NE ends the whole test on the first missing text.
      ASSERT_NE(text, nullptr) << Where(id, langId);
      EXPECT_NE(text[0], u'\0') << Where(id, langId);
    }
  }
}

TEST(MessageCatalogue, TranslationsKeepPlaceholdersAndAcceleratorsOfEnglish) {
  for (Msg::Id id : AllIds()) {
    const std::u16string english = Msg::Find(id, Nls::kEnglish);
    for (uint32_t langId : Nls::kLanguages) {
      const char16_t* found = Msg::Find(id, langId);
      // A missing text is skipped here because the test above reports it.
      if (!found) continue;  // reported above
      const std::u16string text = found;
      EXPECT_EQ(Placeholders(text), Placeholders(english)) << Where(id, langId);
      EXPECT_EQ(Accelerators(text), Accelerators(english)) << Where(id, langId);
    }
  }
}

TEST(MessageCatalogue, LooksUpByLanguageAndFallsBackToEnglish) {
  struct Case {
    Msg::Id id;
    uint32_t langId;
    std::u16string expected;
  };
  const Case cases[] = {
      {Msg::Id::FsCorrupted, 1033, u"The archive is corrupted or is a different file type."},
      {Msg::Id::FsCorrupted, 1031, u"Das Archiv ist beschädigt oder hat einen anderen Dateityp."},
      {Msg::Id::TitleEncrypt, 1036, u"Chiffrer les fichiers"},
      {Msg::Id::DlgCancel, 1041, u"キャンセル(&C)"},
      {Msg::Id::DlgErrorDialogCaption, 1033, u"Rirarozavoz Iredurov Error"},
      {Msg::Id::WorkerFileExists, 3082, u"El archivo ya existe."},
      // Outside the 22 languages, and no language at all: English.
      {Msg::Id::WorkerFileExists, 1025, u"The file exists already."},
      {Msg::Id::DlgOk, 0, u"OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Msg::TextIn(c.id, c.langId).str(), c.expected) << Where(c.id, c.langId);
  }
  // Find gives nullptr for a language outside the 22, while TextIn, checked above, falls back to
  // English for 1025 and for 0.
  EXPECT_EQ(Msg::Find(Msg::Id::DlgOk, 1025), nullptr);
}

TEST(MessageCatalogue, TextFollowsTheUserInterfaceLanguage) {
  // Each later ScopedEnv overrides the one before, so pt_BR and pt_PT pick their own texts and "C"
  // gives English.
  const ScopedEnv all("LC_ALL", "pt_BR.UTF-8");
  EXPECT_EQ(Msg::Text(Msg::Id::DlgYes).str(), u"&Sim");
  const ScopedEnv other("LC_ALL", "pt_PT.UTF-8");
  EXPECT_EQ(Msg::Text(Msg::Id::TitleDeleting).str(), u"A eliminar ficheiros");
  const ScopedEnv none("LC_ALL", "C");
  EXPECT_EQ(Msg::Text(Msg::Id::TitleDeleting).str(), u"Deleting files");
}

TEST(MessageCatalogue, FillTakesArgumentsInOrderAndAsTheyStand) {
  // Arguments are inserted as they stand ("a%d" stays), a directive with no argument stays "%s",
  // and "% " is plain text; Text with arguments equals Fill applied to Text.
  EXPECT_EQ(Msg::Fill(u"%s of %s", {u"a%d", u"b"}).str(), u"a%d of b");
  EXPECT_EQ(Msg::Fill(u"length (%d) of %s", {-256, BaseString(u"x")}).str(), u"length (-256) of x");
  EXPECT_EQ(Msg::Fill(u"%s and %s", {u"one"}).str(), u"one and %s");
  EXPECT_EQ(Msg::Fill(u"100% %s", {u"sure"}).str(), u"100% sure");
  EXPECT_EQ(Msg::Text(Msg::Id::CacheCopyInUse, {u"f", u"a"}).str(),
            Msg::Fill(Msg::Text(Msg::Id::CacheCopyInUse), {u"f", u"a"}).str());
}

}  // namespace
