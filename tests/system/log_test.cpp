// The logs: the rows an error adds, the line each entry is, the severity
// labels, where the default log goes, and that a log file which cannot be
// written costs the caller nothing but the entry.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "durev/Error.h"
#include "durev/Object.h"
#include "messages/Msg.h"
#include "system/Log.h"
#include "system/StandardIo.h"
#include "tests/support/TempDir.h"

namespace {

// EXPECT_TRUE records a failure but lets the test go on; the empty pointer returned then lets the
// caller's ASSERT stop it.
FacePtr<System::Log> MakeLog(const char16_t* factoryClsid, const std::string& name) {
  auto factory = Object::Create<System::LogFactory>(factoryClsid);
  EXPECT_TRUE(factory);
  return factory ? factory->CreateLog(BaseString::FromUtf8(name)) : FacePtr<System::Log>();
}

// Standard output pointed at a file for the life of the object.
class StdoutToFile {
 public:
  // A duplicate of the current standard output is kept so that the destructor can put it back on
  // descriptor 1.
  explicit StdoutToFile(const std::string& path) : saved_(::dup(1)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Log, AnErrorAddsOneRowPerLayerWithTheTextCodeRightAlignedInSixteenColumns) {
  Error none;
  Error internal = Error::Internal("io", ErrorCode::Internal, "encrarfs-toobig");
  Error twoLayers = Error::Internal("remote", ErrorCode::Internal, "bad-send-len(%d,%d)", 4, 9);
  twoLayers.AddInternalErrorLayer("a-text-code-longer-than-sixteen", ErrorCode::Internal, "log");
  struct Case {
    const Error* error;
    std::string rows;
  };
  // The rows expect each text code right-aligned in 16 columns: "encrarfs-toobig" has 15
  // characters, so it gets one leading space. A longer code is printed whole without being cut,
  // the format arguments are filled in, and an empty error adds no rows.
  const Case cases[] = {
      {&none, ""},
      {&internal, " encrarfs-toobig|" + internal.GetDescription(0).ToUtf8() + "\n"},
      {&twoLayers, "bad-send-len(4,9)|" + twoLayers.GetDescription(0).ToUtf8() + "\n" +
                       "a-text-code-longer-than-sixteen|" +
                       twoLayers.GetDescription(1).ToUtf8() + "\n"},
  };
  for (const auto& c : cases) {
    // The heading is kept exactly as it is passed, with the rows following it.
    EXPECT_EQ(System::FormatErrorRows(u"opening:\n", *c.error).ToUtf8(), "opening:\n" + c.rows);
  }
}

TEST(Log, TheSeverityLabelsComeFromTheCatalogue) {
  EXPECT_EQ(Msg::TextIn(Msg::Id::LogSeverityInformation, 1033), BaseString(u"Information"));
  EXPECT_EQ(Msg::TextIn(Msg::Id::LogSeverityWarning, 1033), BaseString(u"Warning"));
  EXPECT_EQ(Msg::TextIn(Msg::Id::LogSeverityError, 1033), BaseString(u"Error"));
  // Severities 0, 1 and 2 map to information, warning and error, in that order.
  EXPECT_EQ(System::SeverityLabel(0), Msg::Text(Msg::Id::LogSeverityInformation));
  EXPECT_EQ(System::SeverityLabel(1), Msg::Text(Msg::Id::LogSeverityWarning));
  EXPECT_EQ(System::SeverityLabel(2), Msg::Text(Msg::Id::LogSeverityError));
}

TEST(Log, TheFileLogAndTheStandardOutputLogWriteOneLabelledLinePerEntry) {
  TestSupport::TempDir dir;
  const Error error = Error::Internal("log", ErrorCode::Internal, "x");
  // Each entry is one line of the form "label: text". An error entry carries its own newline, then
  // its rows, then an empty line; the code "x" gets 15 spaces of padding to fill the 16 columns.
  const std::string expected =
      System::SeverityLabel(0).ToUtf8() + ": started\n" + System::SeverityLabel(1).ToUtf8() +
      ": low on space\n" + System::SeverityLabel(2).ToUtf8() + ": failed\n" +
      std::string(15, ' ') + "x|" + error.GetDescription(0).ToUtf8() + "\n\n";
  auto write = [&](System::Log& log) {
    EXPECT_EQ(log.Write(u"started", 0), 0);
    EXPECT_EQ(log.Write(u"low on space", 1), 0);
    EXPECT_EQ(log.WriteError(u"failed\n", error, 2), 0);
  };

  auto file = MakeLog(System::kFileLogFactoryClsid, dir / "a.log");
  ASSERT_TRUE(file);
  write(*file);
  EXPECT_EQ(dir.Read("a.log"), expected);
  // Another log on the same file appends after what is there.
  auto again = MakeLog(System::kFileLogFactoryClsid, dir / "a.log");
  EXPECT_EQ(again->Write(u"more", 0), 0);
  EXPECT_EQ(dir.Read("a.log"), expected + System::SeverityLabel(0).ToUtf8() + ": more\n");

  {
    StdoutToFile redirect(dir / "out.txt");
    // The name is not used by the standard output log.
    auto out = MakeLog(System::kStandardOutputLogFactoryClsid, "ignored");
    ASSERT_TRUE(out);
    write(*out);
  }
  EXPECT_EQ(dir.Read("out.txt"), expected);
}

TEST(Log, AFileLogThatCannotBeWrittenReturnsTheReasonAndNeverRaises) {
  TestSupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  dir.Write("target", "untouched");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.log").c_str()), 0);
  struct Case {
    std::string path;
    int errnoValue;
  };
  // A missing parent folder, a folder and a symbolic link each make Write return their errno; the
  // ELOOP case means the log refuses to open a file through a link.
  const Case cases[] = {
      {dir / "missing/a.log", ENOENT},
      {dir / "folder", EISDIR},
      {dir / "link.log", ELOOP},
  };
  for (const auto& c : cases) {
    FacePtr<System::Log> log;
    // Creating the log with an unusable path must not throw; the failure shows up only as the
    // result of Write.
    ASSERT_NO_THROW(log = MakeLog(System::kFileLogFactoryClsid, c.path)) << c.path;
    int rc = 0;
    EXPECT_NO_THROW(rc = log->Write(u"lost", 2)) << c.path;
    EXPECT_EQ(rc, c.errnoValue) << c.path;
    EXPECT_NO_THROW(rc = log->WriteError(u"lost", Error::Internal("log", ErrorCode::Internal, "x"), 2));
  }
  // Confirms that nothing was written through the link to its target.
  EXPECT_EQ(dir.Read("target"), "untouched");
}

TEST(Log, TheSystemLogTakesEveryEntryWithoutRaising) {
  auto log = MakeLog(System::kSystemLogFactoryClsid, "safearchive-test");
  ASSERT_TRUE(log);
  for (uint32_t severity : {0u, 1u, 2u}) EXPECT_EQ(log->Write(u"system log entry", severity), 0);
}

TEST(StandardIo, TellsAUsableOutputFromNoneAndWritesUtf8) {
  TestSupport::TempDir dir;
  auto io = Object::Create<System::StandardIo>(System::kStandardIoClsid);
  ASSERT_TRUE(io);
  {
    // /dev/null can be written to but is reported as not usable.
    StdoutToFile redirect("/dev/null");
    EXPECT_FALSE(io->IsUsable(System::StandardIo::Output));
  }
  {
    StdoutToFile redirect(dir / "out.txt");
    EXPECT_TRUE(io->IsUsable(System::StandardIo::Output));
    EXPECT_FALSE(io->IsTerminal(System::StandardIo::Output));
    io->WriteText(System::StandardIo::Output, u"gr\u00FC\u00DFe\n");
  }
  // ü and ß each become two UTF-8 bytes. The literal is split so that "e" is not read as part of
  // the hex escape \x9F.
  EXPECT_EQ(dir.Read("out.txt"), "gr\xC3\xBC\xC3\x9F" "e\n");
  // Standard input cannot take text, so writing to it throws an Error.
  EXPECT_THROW(io->WriteText(System::StandardIo::Input, u"x"), Error);
}

TEST(LogDefault, IsTheStandardOutputLogWhenThereIsOneAndOneObjectPerThread) {
  TestSupport::TempDir dir;
  StdoutToFile redirect(dir / "out.txt");
  auto defaults = Object::Create<System::Log::Default>(System::kLogDefaultClsid);
  ASSERT_TRUE(defaults);
  // The default log is created after standard output is redirected to a file, so it should be the
  // standard output log.
  FacePtr<System::Log> first = defaults->GetLog();
  ASSERT_TRUE(first);
  EXPECT_EQ(defaults->GetLog()->GetObject(), first->GetObject());
  FacePtr<System::Log> other;
  std::thread([&] {
    // A default made on another thread must give a different log object.
    other = Object::Create<System::Log::Default>(System::kLogDefaultClsid)->GetLog();
  }).join();
  ASSERT_TRUE(other);
  EXPECT_NE(other->GetObject(), first->GetObject());
  first->Write(u"to standard output", 0);
  EXPECT_EQ(dir.Read("out.txt"), System::SeverityLabel(0).ToUtf8() + ": to standard output\n");
}

}  // namespace
