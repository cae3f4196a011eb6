// The message compiler as the build runs it: well-formed files make the
// header and the table, a malformed one stops it with "file:line: what".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

using TestSupport::TempDir;

// Status stays -1 unless the compiler ran and exited normally; err holds its stdout and stderr
// together.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the compiler on the named files of dir (its outputs go there too).
Outcome Compile(const TempDir& dir, const std::vector<std::string>& files) {
  // Arguments are the header to write, the table to write, then each input, each wrapped in single
  // quotes for the shell.
  std::string command =
      std::string(SA_MESSAGE_COMPILER) + " '" + (dir / "Ids.h") + "' '" + (dir / "Table.cpp") + "'";
  for (const std::string& f : files) command += " '" + (dir / f) + "'";
  command += " 2>&1";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.err.append(buffer, n);
  // pclose gives a wait status: an exit code is kept, while an end by a signal gives -1.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

constexpr char kEnglish[] =
    "# reference\n"
    "@language 1033\n"
    "Hello = Hello, %s!\n"
    "Lines = one\\ntwo\\t\\\\ \\s\n";

// Ids follow the order of the English keys, and the German file's blank line is accepted.
TEST(MessageCompiler, WritesTheIdsAndATableWithGapsForMissingTexts) {
  TempDir dir("sa-msgc");
  dir.Write("en.txt", kEnglish);
  dir.Write("de.txt", "@language 1031\n\nHello = Hallo, %s!\n");
  const Outcome run = Compile(dir, {"en.txt", "de.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string ids = dir.Read("Ids.h");
  EXPECT_NE(ids.find("  Hello,\n  Lines,\n"), std::string::npos) << ids;
  EXPECT_NE(ids.find("kCount = 2;"), std::string::npos) << ids;
  const std::string table = dir.Read("Table.cpp");
  EXPECT_NE(table.find(R"(u"one\ntwo\t\\  ")"), std::string::npos) << table;
  // German has no "Lines": the row holds a gap that the lookup fills with English.
  EXPECT_NE(table.find("u\"Hallo, %s!\",\n        nullptr,"), std::string::npos) << table;
}

// Only a German text changes between the runs, so Ids.h must keep its modification time to the
// nanosecond, while Table.cpp takes the new text.
TEST(MessageCompiler, LeavesAnUnchangedHeaderAlone) {
  TempDir dir("sa-msgc");
  dir.Write("en.txt", kEnglish);
  dir.Write("de.txt", "@language 1031\nHello = Hallo, %s!\n");
  ASSERT_EQ(Compile(dir, {"en.txt", "de.txt"}).status, 0);
  struct stat before {};
  ASSERT_EQ(stat((dir / "Ids.h").c_str(), &before), 0);
  dir.Write("de.txt", "@language 1031\nHello = Guten Tag, %s!\n");
  ASSERT_EQ(Compile(dir, {"en.txt", "de.txt"}).status, 0);
  struct stat after {};
  ASSERT_EQ(stat((dir / "Ids.h").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_NE(dir.Read("Table.cpp").find("Guten Tag"), std::string::npos);
}

TEST(MessageCompiler, RejectsMalformedFilesWithFileAndLine) {
  struct Case {
    const char* what;
    std::string german;
    std::string expected;  // after "<dir>/de.txt:"
  };
  const Case cases[] = {
      {"no header", "Hello = Hallo\n", "1: expected the header"},
      {"unknown language", "@language 1025\n", "1: language 1025 is not one of the 22"},
      {"no equals sign", "@language 1031\nHello Hallo\n", "2: expected \"Key = text\""},
      {"bad key", "@language 1031\n\nhello world = x\n", "3: bad key 'hello world'"},
      {"repeated key", "@language 1031\nHello = a\nHello = b\n", "3: key Hello again"},
      {"key English lacks", "@language 1031\nGoodbye = Tschüss\n", "2: key Goodbye is not in"},
      {"unknown escape", "@language 1031\nHello = a\\qb\n", "2: unknown escape '\\q'"},
      {"empty text", "@language 1031\nHello =\n", "2: empty text for Hello"},
      {"not UTF-8", "@language 1031\nHello = \xC3\x28\n", "2: not UTF-8"},
      {"overlong UTF-8", "@language 1031\nHello = \xC0\xAF\n", "2: not UTF-8"},
      {"second English", "@language 1033\nHello = Hi\n", "1: language 1033 again"},
      {"nothing at all", "# only a comment\n", "1: no \"@language <identifier>\" header"},
  };
  for (const Case& c : cases) {
    TempDir dir("sa-msgc");
    dir.Write("en.txt", kEnglish);
    dir.Write("de.txt", c.german);
    const Outcome run = Compile(dir, {"en.txt", "de.txt"});
    // Each malformed file must end the run with status 1 and "<dir>/de.txt:<line>: ..." in the
    // output.
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find((dir / "de.txt") + ":" + c.expected), std::string::npos)
        << c.what << ": " << run.err;
  }
}

}  // namespace
