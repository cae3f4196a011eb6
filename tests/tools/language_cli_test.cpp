// The tool speaks the user's language: the errors of whole-tree commands come
// from the module's message catalogue in the language of LANG, and with
// --on-error=ignore each item that failed is named with its error. The tool's
// own usage errors and notes come from the same catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kPartial = 5;

struct Language {
  const char* lang;
  // The worker's texts in that language, as the catalogue has them.
  const char* sourceDenied;  // SourceAccessDenied
  const char* fileExists;    // WorkerFileExists
  const char* notAFolder;    // WorkerNotADirectory, before its "%s"
};

const Language kLanguages[] = {
    {"C", "Access denied to source file.", "The file exists already.", "The file ("},
    {"de_DE.UTF-8", "Der Zugriff auf die Quelldatei wurde verweigert.",
     "Die Datei ist bereits vorhanden.", "Die Datei ("},
    {"fr_FR.UTF-8", "Accès refusé au fichier source.", "Le fichier existe déjà.", "Le fichier ("},
    {"ja_JP.UTF-8", "ソース ファイルへのアクセスが拒否されました。", "ファイルは既に存在します。",
     "ファイル ("},
};

void PrintTo(const Language& language, std::ostream* os) { *os << language.lang; }

class LanguageTest : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "correct horse\n");
    Expect(kOk, {"create", "a.sa", "--password-file", "pw"});
    ASSERT_EQ(mkdir(tool.Path("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tool.Path("src/sub").c_str(), 0755), 0);
    WriteFile(tool.Path("src/a"), "a");
    WriteFile(tool.Path("src/sub/b"), "b");
    tool.SetEnv("LANG", GetParam().lang);
  }
  Result Expect(int code, const std::vector<std::string>& args) {
    Result r = tool.Run(args);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }

  ToolRunner tool;
};

// A pipe among the items is refused; the run stops on it, or with
// --on-error=ignore names it and stores the others.
TEST_P(LanguageTest, AnItemThatCannotBeReadIsReportedInTheUsersLanguage) {
  ASSERT_EQ(mkfifo(tool.Path("src/sub/pipe").c_str(), 0600), 0);
  const std::string denied = GetParam().sourceDenied;
  Result r = Expect(kError, {"add", "a.sa", "src", "--password-file", "pw"});
  EXPECT_NE(r.err.find("safearchive: " + denied + "\n"), std::string::npos) << r.err;

  r = Expect(kPartial, {"add", "a.sa", "src", "--on-error=ignore", "--password-file", "pw"});
  EXPECT_NE(r.err.find("safearchive: src/sub/pipe: " + denied), std::string::npos) << r.err;
  // Said once: the same text does not come back as the item's second line.
  EXPECT_EQ(r.err.find(denied), r.err.rfind(denied)) << r.err;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "src/sub/b", "--password-file", "pw"}).out, "b");
}

// Extracting where a file stands in the place of a folder: each item that
// fails is named with the worker's error, and the rest is written.
TEST_P(LanguageTest, EachIgnoredItemOfAnExtractIsNamedWithItsError) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  ASSERT_EQ(mkdir(tool.Path("out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tool.Path("out/src").c_str(), 0755), 0);
  WriteFile(tool.Path("out/src/sub"), "in the way");
  const Result r = Expect(kPartial, {"extract", "a.sa", "src", "--to", "out", "--on-error=ignore",
                                     "--password-file", "pw"});
  EXPECT_NE(r.err.find(std::string("safearchive: src/sub: ") + GetParam().fileExists),
            std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find(std::string("safearchive: src/sub/b: ") + GetParam().notAFolder + "out/src/sub)"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(tool.Path("out/src/a")), "a");
}

// The tool's own words, beside the module's: usage errors, notes and the
// service's state, as the catalogue has them in each language.
struct ToolWords {
  const char* lang;
  const char* unknownOption;   // ToolUnknownLongOption for "--colour"
  const char* missing;         // ToolMissingArguments
  const char* skippedMany;     // ToolSkippedMany for 2 items
  const char* nothingOpen;     // ToolServiceNothingOpen
  const char* unknownCipher;   // ToolUnknownCipher for "rot13"
  const char* exists;          // ToolExistsForce for "a.sa"
  const char* created;         // ToolCreated for a.sa with a password and no key
  const char* createdOneKey;   // ToolCreated for b.sa with one key
  const char* checked;         // ToolCheckPassed for 1 file in the root folder
  const char* keygenIdentity;  // ToolKeygenIdentity for "k"
};

const ToolWords kToolWords[] = {
    {"C", "unknown option --colour", "missing arguments",
     "2 items were skipped (or failed and were ignored)",
     "safearchived is not running: no archive is held open",
     "unknown cipher 'rot13'", "a.sa exists (--force replaces it)",
     "created a.sa (AES-256, password, 0 keys)", "created b.sa (AES-256, 1 key)",
     "1 file in 1 folder: every entry reads correctly", "identity:  k (keep it secret)"},
    {"de_DE.UTF-8", "unbekannte Option --colour", "Argumente fehlen",
     "2 Elemente wurden übersprungen (oder schlugen fehl und wurden ignoriert)",
     "safearchived läuft nicht: kein Archiv wird offen gehalten",
     "unbekannte Verschlüsselung 'rot13'", "a.sa existiert (--force ersetzt es)",
     "a.sa erstellt (AES-256, Kennwort, 0 Schlüssel)", "b.sa erstellt (AES-256, 1 Schlüssel)",
     "1 Datei in 1 Ordner: jeder Eintrag wird korrekt gelesen", "Identität:  k (geheim halten)"},
    {"ja_JP.UTF-8", "不明なオプション --colour", "引数が足りません",
     "2 個の項目がスキップされました (または失敗して無視されました)",
     "safearchived が実行されていません: 開いているアーカイブはありません",
     "不明な暗号方式 'rot13'", "a.sa は既に存在します (--force で置き換えます)",
     "a.sa を作成しました (AES-256, パスワード, 0 個の鍵)", "b.sa を作成しました (AES-256, 1 個の鍵)",
     "1 個のファイル (1 個のフォルダー内): すべての項目を正しく読み取れます",
     "ID:  k (秘密にしてください)"},
};

void PrintTo(const ToolWords& words, std::ostream* os) { *os << words.lang; }

class ToolWordsTest : public ::testing::TestWithParam<ToolWords> {
 protected:
  void SetUp() override { tool.SetEnv("LANG", GetParam().lang); }
  ToolRunner tool;
};

// A usage error keeps its layout and exit code; only the words change.
TEST_P(ToolWordsTest, UsageErrorsComeInTheUsersLanguage) {
  Result r = tool.Run({"ls", "a.sa", "--colour"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.find(std::string("safearchive: ") + GetParam().unknownOption + "\n"), 0u)
      << r.err;
  EXPECT_NE(r.err.find("safearchive ls --help"), std::string::npos) << r.err;
  r = tool.Run({"cat", "a.sa"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.find(std::string("safearchive: ") + GetParam().missing + "\n"), 0u) << r.err;
}

// Two pipes skipped with --on-error=ignore: the count is said with the
// plural form, and the English singular/plural wording stays as it was.
TEST_P(ToolWordsTest, TheSkippedItemsAreCountedInTheUsersLanguage) {
  WriteFile(tool.Path("pw"), "correct horse\n");
  ASSERT_EQ(tool.Run({"create", "a.sa", "--password-file", "pw"}).exitCode, 0);
  ASSERT_EQ(mkdir(tool.Path("src").c_str(), 0755), 0);
  WriteFile(tool.Path("src/a"), "a");
  ASSERT_EQ(mkfifo(tool.Path("src/p1").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(tool.Path("src/p2").c_str(), 0600), 0);
  const Result r =
      tool.Run({"add", "a.sa", "src", "--on-error=ignore", "--password-file", "pw"});
  EXPECT_EQ(r.exitCode, kPartial) << r.err;
  EXPECT_NE(r.err.find(std::string("safearchive: ") + GetParam().skippedMany + "\n"),
            std::string::npos)
      << r.err;
}

// Without a running service, lock says so in the user's language and succeeds.
TEST_P(ToolWordsTest, TheServicesStateIsSaidInTheUsersLanguage) {
  const Result r = tool.Run({"lock", "a.sa"});
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(r.err, std::string("safearchive: ") + GetParam().nothingOpen + "\n");
}

// A command's own usage errors: a cipher the tool does not know, and a file
// in the way of a new archive.
TEST_P(ToolWordsTest, ACommandsUsageErrorsComeInTheUsersLanguage) {
  Result r = tool.Run({"create", "a.sa", "--cipher", "rot13"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.find(std::string("safearchive: ") + GetParam().unknownCipher + "\n"), 0u)
      << r.err;
  EXPECT_NE(r.err.find("safearchive create --help"), std::string::npos) << r.err;
  WriteFile(tool.Path("a.sa"), "not an archive");
  r = tool.Run({"create", "a.sa"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.find(std::string("safearchive: ") + GetParam().exists + "\n"), 0u) << r.err;
  EXPECT_EQ(ReadFile(tool.Path("a.sa")), "not an archive");
  // keygen's refusal is an error, said once: its one layer under the generic
  // code adds no line that repeats it (--verbose still lists it).
  WriteFile(tool.Path("k"), "kept");
  r = tool.Run({"keygen", "--output", tool.Path("k")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("(--force"), std::string::npos) << r.err;
  r = tool.Run({"--verbose", "keygen", "--output", tool.Path("k")});
  EXPECT_NE(r.err.find("0xE7210001"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(tool.Path("k")), "kept");
}

// The lines printed for people on standard output: what keygen made, the
// archives create made (the keys counted with the plural and the singular
// form) and check's summary.
TEST_P(ToolWordsTest, ResultLinesComeInTheUsersLanguage) {
  Result r = tool.Run({"keygen", "--output", "k", "--bits", "512"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(r.out.find(std::string(GetParam().keygenIdentity) + "\n"), 0u) << r.out;

  WriteFile(tool.Path("pw"), "correct horse\n");
  r = tool.Run({"create", "a.sa", "--password-file", "pw"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(r.out, std::string(GetParam().created) + "\n");
  r = tool.Run({"create", "b.sa", "--recipient", "k.pub"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(r.out, std::string(GetParam().createdOneKey) + "\n");

  WriteFile(tool.Path("f"), "f");
  ASSERT_EQ(tool.Run({"add", "a.sa", "f", "--password-file", "pw"}).exitCode, kOk);
  r = tool.Run({"check", "a.sa", "--password-file", "pw"});
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(r.out, std::string(GetParam().checked) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Languages, ToolWordsTest, ::testing::ValuesIn(kToolWords),
                         [](const ::testing::TestParamInfo<ToolWords>& info) {
                           std::string name = info.param.lang;
                           return name.substr(0, name.find('.'));
                         });

INSTANTIATE_TEST_SUITE_P(Languages, LanguageTest, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                           std::string name = info.param.lang;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace ToolTest
