// The recursive worker over an archive in memory and a real disk folder: the
// frame of every run, cancellation, the overwrite and error policies with their
// answers and results, and what each operation creates, skips and refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "durev/Object.h"
#include "gui/OperationDialogs.h"
#include "safearchive/RecursiveWorker.h"
#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreads.h"
#include "tests/safearchive/ArchiveTestSupport.h"
#include "tests/safearchive/RecursiveFakeArchive.h"

namespace SafeArchiveTest {
namespace {

using namespace SafeArchive;
namespace Answer = Gui::Answer;

// Fixture for every worker test: each test gets a fresh worker, a non-interactive dialogs object
// that plays queued answers and records a transcript, an empty fake archive, and its own temporary
// disk folder.
class RecursiveWorkerTest : public ::testing::Test {
 protected:
  // The worker must hold the dialogs before any run. script_ is the same dialogs object seen
  // through its scripted face, so queued answers and the transcript belong to the dialogs the
  // worker asks.
  void SetUp() override {
    worker_ = Object::Create<RecursiveWorker>(kRecursiveWorkerClsid);
    ASSERT_TRUE(worker_);
    dialogs_ = Object::Create<Gui::OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
    ASSERT_TRUE(dialogs_);
    worker_.Cast<RecursiveWorkerSettings>()->SetOperationDialogs(dialogs_);
    script_ = dialogs_.Cast<Gui::ScriptedDialogs>();
    archive_ = MakeObject<FakeArchive>();
  }

  // Presetting a policy means questions of that kind get no prompt. Leaving it at Ask hands the
  // question to whatever answers are queued, and with none queued the question goes unanswered.
  void Policies(Gui::OverwritePolicy overwrite, Gui::ErrorPolicy error) {
    dialogs_.Cast<Gui::OperationDialogsSetup>()->SetPolicies(overwrite, error);
  }
  // Maps a name relative to the test folder onto the disk. For example, Disk("out/x") gives the
  // test folder joined with "out/x", and an empty name gives the test folder itself.
  std::string Disk(const std::string& relative = "") const {
    return relative.empty() ? dir_.Path() : dir_ / relative;
  }
  // The same path as a wide string, the form the worker's disk arguments take.
  BaseString DiskW(const std::string& relative = "") const { return Wide(Disk(relative)); }
  // Folders end with '/'; files get their own name as content.
  void MakeTree(std::initializer_list<std::string> entries) {
    // Entries are made in the given order, so a folder must be listed before anything inside it. A
    // file's content is its relative path, which is why "d/e/f" later reads back as "d/e/f".
    for (const std::string& e : entries) {
      if (e.back() == '/') {
        ASSERT_EQ(mkdir(Disk(e).c_str(), 0755), 0) << e;
      } else {
        WriteDiskFile(Disk(e), Binary::FromString(e));
      }
    }
  }
  // Builds a disk list with no dialog and no name prefix, so item names are relative to the listed
  // folder.
  ItemList ListDisk(const std::string& folder = "") {
    ItemList items;
    worker_->CalculateFS(DiskW(folder), items, false, u"");
    return items;
  }
  // Hand-made list with only names and folder flags set, so tests can pass names a disk listing
  // would never produce, such as missing or hostile paths.
  static ItemList Items(std::initializer_list<std::pair<const char16_t*, bool>> entries) {
    ItemList items;
    for (const auto& [name, folder] : entries) {
      EntryInfo info;
      info.name = name;
      info.isDirectory = folder;
      items.push_back(info);
    }
    return items;
  }
  // The lines of the transcript that start with prefix.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : script_->GetTranscript()) {
      // rfind with position 0 is a starts-with test, so the prefix "end" also matches a line like
      // "end 1".
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Returns the first Error the call throws. If nothing is thrown, it records a non-fatal failure
  // and returns a default Error so the caller's checks still run; other exception types pass
  // through.
  static Error Caught(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error raised";
    return Error();
  }

  TempDir dir_;
  FacePtr<RecursiveWorker> worker_;
  FacePtr<Gui::OperationDialogs> dialogs_;
  FacePtr<Gui::ScriptedDialogs> script_;
  FacePtr<FakeArchive> archive_;
};

// --- the frame of a run -------------------------------------------------------

TEST_F(RecursiveWorkerTest, EmptyListWithADialogReturnsZeroAndEndsTheDialog) {
  // With an empty list and a dialog, each operation returns zero items and writes exactly three
  // transcript lines: its dialog title, a total line whose first number is zero, and "end 1".
  const ItemList none;
  FacePtr<FileArchive> archive = archive_;
  const struct {
    const char* name;
    std::function<uint32_t()> run;
    const char* total;
  } cases[] = {
      {"Encrypt", [&] { return worker_->Encrypt(archive, u"t", DiskW(), none, true); },
       "total 0 2"},
      {"Decrypt", [&] { return worker_->Decrypt(DiskW(), archive, u"", none, true); }, "total 0 1"},
      {"DeleteArchive", [&] { return worker_->DeleteArchive(archive, u"", none, true); },
       "total 0 4"},
      {"DeleteFs", [&] { return worker_->DeleteFs(DiskW(), none, true, true); }, "total 0 3"},
      {"Copy", [&] { return worker_->Copy(archive, u"", archive, u"c", none, true); }, "total 0 5"},
      {"Move", [&] { return worker_->Move(archive, u"m", u"", none, true); }, "total 0 0"},
  };
  for (const auto& c : cases) {
    // The transcript grows across cases, so each case slices off only the lines its own run added.
    const size_t before = script_->GetTranscript().size();
    EXPECT_EQ(c.run(), 0u) << c.name;
    const std::vector<std::string> all = script_->GetTranscript();
    const std::vector<std::string> run(all.begin() + static_cast<ptrdiff_t>(before), all.end());
    ASSERT_EQ(run.size(), 3u) << c.name;
    EXPECT_EQ(run[1], c.total) << c.name;
    EXPECT_EQ(run[2], "end 1") << c.name;
  }
  // Both deletions share one title; the titles appear in the same order the cases ran.
  EXPECT_EQ(Lines("dialog "),
            (std::vector<std::string>{"dialog Encrypt files", "dialog Decrypt files",
                                      "dialog Deleting files", "dialog Deleting files",
                                      "dialog Copying files", "dialog Moving files"}));

  // A list builder over an empty folder finds nothing and shows the folder.
  ItemList items;
  // The list builder with its dialog flag set shows its own dialog even when it finds nothing.
  EXPECT_EQ(worker_->CalculateFS(DiskW(), items, true, u""), 0u);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(Lines("dialog Creating"),
            (std::vector<std::string>{"dialog Creating a list of files"}));
}

TEST_F(RecursiveWorkerTest, WithADialogTheWorkRunsOnItsOwnThread) {
  MakeTree({"a", "b"});
  const ItemList items = ListDisk();
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), items, true), 0u);
  // The fake archive records the thread of each call; with a dialog, every call came from one
  // thread that is not the test's.
  const std::set<std::thread::id> threads = archive_->Threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());

  // A fresh archive starts with an empty thread set, so the second run's threads are not mixed
  // with the first's.
  archive_ = MakeObject<FakeArchive>();
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), items, false), 0u);
  EXPECT_EQ(archive_->Threads(), (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST_F(RecursiveWorkerTest, ErrorOfARunWithADialogReachesTheCaller) {
  // A file sits where the target folder "target" must go, so creating that folder fails before any
  // item is stored.
  archive_->AddFile("target", "a file in the way");
  MakeTree({"a"});
  const ItemList items = ListDisk();
  // The same code and text arrive with and without a dialog, so an error raised on the worker's
  // thread is carried back to the caller.
  for (bool withDialog : {false, true}) {
    const Error e =
        Caught([&] { worker_->Encrypt(archive_, u"target", DiskW(), items, withDialog); });
    EXPECT_EQ(e.GetCode(), RecursiveError::NotADirectory);
    EXPECT_EQ(OuterText(e), "The file (target) is not a directory.");
  }
  // The dialog was not ended with a result: the run failed.
  EXPECT_TRUE(Lines("end").empty());
}

// --- cancellation ---------------------------------------------------------------

TEST_F(RecursiveWorkerTest, CancelDuringTheLastItemStillCancelsAndTakesTheFileBack) {
  MakeTree({"a", "b", "c"});
  const ItemList items = ListDisk();
  // Item indexes count from zero, so 2 is "c", the last of a, b, c.
  script_->CancelDuringItem(2);
  const Error e = Caught([&] { worker_->Encrypt(archive_, u"", DiskW(), items, true); });
  EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  // Cancellation carries no text in its first layer.
  EXPECT_TRUE(e.GetDescription(0).empty());
  // The current file was finished first, then removed again; the others stay.
  EXPECT_EQ(archive_->Log(),
            (std::vector<std::string>{"store a", "store b", "store c", "delete c"}));
  // Three finish lines: "c" was finished before it was taken back, so every item reported.
  EXPECT_EQ(Lines("finish").size(), 3u);
}

TEST_F(RecursiveWorkerTest, CancelStopsBeforeTheNextItem) {
  MakeTree({"a", "b", "c"});
  const ItemList items = ListDisk();
  // Decrypt has nothing to take back: the extracted file stays.
  archive_->AddFile("x", "1");
  archive_->AddFile("y", "2");
  // Cancel during item 0 ("x"): x is read and written to disk, and y is never started.
  script_->CancelDuringItem(0);
  const Error e = Caught([&] {
    worker_->Decrypt(DiskW("out"), archive_, u"", Items({{u"x", false}, {u"y", false}}), true);
  });
  EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  EXPECT_EQ(archive_->Log(), (std::vector<std::string>{"read x"}));
  EXPECT_TRUE(DiskFileExists(Disk("out/x")));
  EXPECT_FALSE(DiskFileExists(Disk("out/y")));
}

// --- the overwrite policy ----------------------------------------------------------

TEST_F(RecursiveWorkerTest, SkipAllCountsEveryLaterConflictWithoutAsking) {
  MakeTree({"a", "b", "c", "d"});
  // Three of the four disk files clash with existing archive files; only "c" is new.
  for (const char* name : {"a", "b", "d"}) archive_->AddFile(std::string("t\\") + name, "old");
  script_->QueueAnswer(Answer::SkipAll);
  // Only the first clash ("a") is asked; SkipAll then skips b and d silently. The result, 3,
  // counts the skipped items.
  EXPECT_EQ(worker_->Encrypt(archive_, u"t", DiskW(), ListDisk(), true), 3u);
  EXPECT_EQ(Lines("overwrite?"), (std::vector<std::string>{"overwrite? t\\a multi"}));
  EXPECT_EQ(Lines("finish"), (std::vector<std::string>{"finish Skipped", "finish Skipped",
                                                       "finish Finished", "finish Skipped"}));
  EXPECT_EQ(archive_->Content("t\\a"), "old");
  EXPECT_EQ(archive_->Content("t\\c"), "c");
  EXPECT_EQ(archive_->Content("t\\d"), "old");
}

TEST_F(RecursiveWorkerTest, EachOverwriteAnswerDoesWhatItSays) {
  MakeTree({"a", "b", "c", "d"});
  for (const char* name : {"a", "b", "c", "d"}) archive_->AddFile(name, "old");
  // Answers are used in question order: a is overwritten, b skipped, and c answered OverwriteAll,
  // which also covers d. That gives three questions and one skipped item.
  script_->QueueAnswer(Answer::Overwrite);
  script_->QueueAnswer(Answer::Skip);
  script_->QueueAnswer(Answer::OverwriteAll);
  // Without a dialog the questions still go to the scripted dialogs.
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 1u);
  EXPECT_EQ(Lines("overwrite?").size(), 3u);
  EXPECT_EQ(archive_->Content("a"), "a");
  EXPECT_EQ(archive_->Content("b"), "old");
  EXPECT_EQ(archive_->Content("c"), "c");
  EXPECT_EQ(archive_->Content("d"), "d");

  // Now all four files exist in the archive, so the first question comes at once and Cancel ends
  // the run with Cancelled.
  script_->QueueAnswer(Answer::Cancel);
  EXPECT_EQ(Caught([&] { worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false); }).GetCode(),
            ErrorCode::Cancelled);
}

TEST_F(RecursiveWorkerTest, PresetPoliciesNeedNoQuestion) {
  MakeTree({"a", "b"});
  archive_->AddFile("a", "old");
  archive_->AddFile("b", "old");
  Policies(Gui::OverwritePolicy::SkipAll, Gui::ErrorPolicy::Ask);
  // A preset SkipAll skips both clashes; a preset OverwriteAll then skips none and writes the new
  // content.
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 2u);
  Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::Ask);
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 0u);
  EXPECT_EQ(archive_->Content("a"), "a");
  EXPECT_TRUE(Lines("overwrite?").empty());
}

TEST_F(RecursiveWorkerTest, SingleItemListsOfferNoAnswersForAll) {
  MakeTree({"a"});
  archive_->AddFile("a", "old");
  script_->QueueAnswer(Answer::Overwrite);
  // With a one-item list the question is marked "single" rather than "multi".
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 0u);
  archive_->FailOn("a", Error(0xE7580064, u"Access denied to source file."));
  script_->QueueAnswer(Answer::Overwrite);
  // Second run: the overwrite question is answered first, then the store fails and the error
  // question takes Ignore. The result, 1, shows failed items are counted like skipped ones.
  script_->QueueAnswer(Answer::Ignore);
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 1u);
  EXPECT_EQ(Lines("overwrite?"),
            (std::vector<std::string>{"overwrite? a single", "overwrite? a single"}));
  // The error line is outer text, inner text and the item. A one-layer error leaves the middle
  // part empty.
  EXPECT_EQ(Lines("error?"),
            (std::vector<std::string>{"error? Access denied to source file. |  | a single"}));
}

TEST_F(RecursiveWorkerTest, UnansweredConflictIsTheItemsError) {
  MakeTree({"a", "b"});
  archive_->AddFile("a", "old");
  // Ask with nothing queued leaves the conflict unanswered, and Stop turns that into an error that
  // ends the run.
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::Stop);
  const Error e = Caught([&] { worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false); });
  EXPECT_EQ(e.GetCode(), RecursiveError::FileExists);
  EXPECT_EQ(OuterText(e), "The file exists already.");
  // The error keeps a text code naming the unanswered question and the item, and "b" is never
  // stored.
  EXPECT_TRUE(HasTextCode(e, "dlg-no-answer(overwrite,a)"));
  EXPECT_FALSE(archive_->Has("b"));
}

// --- the error policy ---------------------------------------------------------------

TEST_F(RecursiveWorkerTest, IgnoredFailureLeavesTheOtherTwoEncrypted) {
  MakeTree({"a", "b", "c"});
  // A two-layer error: the system layer inside and the worker's text outside. The question shows
  // both, outer first.
  Error failure(2, u"No such file or directory");
  failure.AddLayer(0xE7580064, u"Access denied to source file.");
  archive_->FailOn("b", failure);
  script_->QueueAnswer(Answer::Ignore);
  // Only the failed "b" counts, so the result is 1 while a and c are stored.
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), true), 1u);
  EXPECT_EQ(archive_->Paths(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Lines("error?"),
            (std::vector<std::string>{"error? Access denied to source file. | No such file or "
                                      "directory | b multi"}));
  EXPECT_EQ(Lines("finish"),
            (std::vector<std::string>{"finish Finished", "finish Failed", "finish Finished"}));
}

TEST_F(RecursiveWorkerTest, IgnoreAllGoesOnWithoutAskingAgain) {
  MakeTree({"a", "b", "c", "d"});
  archive_->FailOn("a", Error(0xE7580064, u"first"));
  archive_->FailOn("c", Error(0xE7580064, u"second"));
  // IgnoreAll answers the first failure and covers the second without a question, so the result is
  // 2 and only b and d are stored.
  script_->QueueAnswer(Answer::IgnoreAll);
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 2u);
  EXPECT_EQ(Lines("error?").size(), 1u);
  EXPECT_EQ(archive_->Paths(), (std::vector<std::string>{"b", "d"}));

  archive_->FailOn("a", Error(0xE7580064, u"third"));
  script_->QueueAnswer(Answer::Cancel);
  // A new target "n" means no clashes; "a" fails again and a question is asked, so an all-answer
  // lasts for one run only. Cancel then ends the run.
  EXPECT_EQ(Caught([&] { worker_->Encrypt(archive_, u"n", DiskW(), ListDisk(), false); }).GetCode(),
            ErrorCode::Cancelled);
}

TEST_F(RecursiveWorkerTest, FatalArchiveErrorEndsTheRunEvenUnderIgnoreAll) {
  MakeTree({"a", "b", "c"});
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::IgnoreAll);
  // The ArchiveIo layer on top marks the failure as one that ends the run; a preset IgnoreAll does
  // not cover it, so "c" is never reached.
  Error fatal = Error::Internal("io", ErrorCode::Internal, "write-failed");
  fatal.AddLayer(ErrorCode::ArchiveIo, u"fatal");
  archive_->FailOn("b", fatal);
  const Error e = Caught([&] { worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), true); });
  EXPECT_TRUE(e.HasCode(ErrorCode::ArchiveIo));
  EXPECT_EQ(archive_->Paths(), (std::vector<std::string>{"a"}));
}

TEST_F(RecursiveWorkerTest, StopPolicyRaisesTheItemsOwnError) {
  MakeTree({"a", "b"});
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::Stop);
  archive_->FailOn("a", Error(0xE7580064, u"broken"));
  const Error e = Caught([&] { worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false); });
  // Under Stop the item's own error is raised unchanged, not wrapped in a worker message.
  EXPECT_EQ(OuterText(e), "broken");
  EXPECT_FALSE(archive_->Has("b"));
}

TEST_F(RecursiveWorkerTest, UnansweredErrorQuestionEndsWithTheItemsError) {
  MakeTree({"a", "b"});
  archive_->FailOn("a", Error(0xE7580064, u"broken"));
  // With Ask and no queued answer, the unanswered error question raises the item's error. An
  // unanswered conflict, by contrast, becomes FileExists.
  const Error e = Caught([&] { worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false); });
  EXPECT_EQ(OuterText(e), "broken");
}

// --- Encrypt and Decrypt -----------------------------------------------------------

TEST_F(RecursiveWorkerTest, EncryptCreatesFoldersAndFilesBelowTheTarget) {
  MakeTree({"d/", "d/e/", "d/e/f", "d/g", "h", "empty/"});
  // Both levels of the target "x\y" are created. Disk '/' becomes '\' in the archive, and archive
  // folders show with a trailing '\', including the empty one.
  EXPECT_EQ(worker_->Encrypt(archive_, u"x\\y", DiskW(), ListDisk(), false), 0u);
  EXPECT_EQ(archive_->Paths(),
            (std::vector<std::string>{"x\\", "x\\y\\", "x\\y\\d\\", "x\\y\\d\\e\\", "x\\y\\d\\e\\f",
                                      "x\\y\\d\\g", "x\\y\\empty\\", "x\\y\\h"}));
  EXPECT_EQ(archive_->Content("x\\y\\d\\e\\f"), "d/e/f");
}

TEST_F(RecursiveWorkerTest, EncryptTypeMismatches) {
  MakeTree({"d/", "f"});
  // Each type is flipped: a file where the disk folder d goes, and a folder where the disk file f
  // goes. Under IgnoreAll both fail and count, giving 2.
  archive_->AddFile("d", "a file where the folder goes");
  archive_->AddFolder("f");
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::IgnoreAll);
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW(), ListDisk(), false), 2u);
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::Stop);
  // Under Stop a folder meeting a file gives FileExists, and a file meeting a folder gives the
  // folder text.
  EXPECT_EQ(Caught([&] {
              worker_->Encrypt(archive_, u"", DiskW(), Items({{u"d", true}}), false);
            }).GetCode(),
            RecursiveError::FileExists);
  EXPECT_EQ(OuterText(Caught([&] {
              worker_->Encrypt(archive_, u"", DiskW(), Items({{u"f", false}}), false);
            })),
            "The folder exists already.");
  const Error missing = Caught([&] {
    worker_->Encrypt(archive_, u"", DiskW(), Items({{u"gone", false}}), false);
  });
  EXPECT_EQ(OuterText(missing), "Source file not found.");
  // A missing source keeps the system ENOENT as its innermost layer.
  EXPECT_EQ(missing.GetLayers().front().code, static_cast<uint32_t>(ENOENT));
}

TEST_F(RecursiveWorkerTest, DecryptWritesTheTreeAndRefusesMismatches) {
  archive_->AddFile("base\\d\\e\\f", "deep");
  archive_->AddFolder("base\\empty");
  archive_->AddFile("base\\g", "top");
  ItemList items;
  // The count is 5: d, d\e, d\e\f, empty and g. Names are relative to "base", which the decrypt is
  // also given.
  EXPECT_EQ(worker_->CalculateArchive(archive_, u"base", items, false, u""), 5u);
  EXPECT_EQ(worker_->Decrypt(DiskW("out"), archive_, u"base", items, false), 0u);
  EXPECT_EQ(ReadDiskFile(Disk("out/d/e/f")).AsStringView(), "deep");
  EXPECT_EQ(ReadDiskFile(Disk("out/g")).AsStringView(), "top");
  struct stat st;
  ASSERT_EQ(stat(Disk("out/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A folder where the disk has a file, and a file where it has a folder.
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::Stop);
  // On disk, "d" is a file and "g" a folder, the opposite of the archive.
  MakeTree({"clash/", "clash/d", "clash/g/"});
  EXPECT_EQ(OuterText(Caught([&] {
              worker_->Decrypt(DiskW("clash"), archive_, u"base", Items({{u"d", true}}), false);
            })),
            "The file exists already.");
  EXPECT_EQ(OuterText(Caught([&] {
              worker_->Decrypt(DiskW("clash"), archive_, u"base", Items({{u"g", false}}), false);
            })),
            "The folder exists already.");
  EXPECT_EQ(
      OuterText(Caught([&] {
        // A name absent from the archive gives the same missing-source text as on disk.
        worker_->Decrypt(DiskW("clash"), archive_, u"base", Items({{u"nothing", false}}), false);
      })),
      "Source file not found.");
}

// An archive whose entry 'a' is a link to a folder outside the target, with an
// entry 'a\x' after it: nothing lands outside, under either error policy, with
// the link made by the run itself or there from an earlier run.
TEST_F(RecursiveWorkerTest, HostileLinkThenEntryBelowItWritesNothingOutside) {
  MakeTree({"outside/"});
  archive_->AddFile("a\\x", "payload");
  archive_->AddFile("a", Disk("outside"));  // a file now, with an entry below it
  // The first item is flagged as a link, so decrypting it makes out/a a link whose target is the
  // entry's content, a folder outside "out".
  ItemList items = Items({{u"a", false}, {u"a\\x", false}});
  items[0].attributes = AttributeLink;
  for (const Gui::ErrorPolicy policy : {Gui::ErrorPolicy::Stop, Gui::ErrorPolicy::IgnoreAll}) {
    Policies(Gui::OverwritePolicy::OverwriteAll, policy);
    // The second pass meets the link left by the first, under each policy.
    for (int pass = 0; pass < 2; ++pass) {
      try {
        worker_->Decrypt(DiskW("out"), archive_, u"", items, false);
      } catch (const Error&) {
      }
      // "a\x" must never land in "outside" through the link.
      EXPECT_FALSE(DiskFileExists(Disk("outside/x")));
    }
  }
  char target[4096];
  // readlink does not terminate its buffer and returns -1 on failure; the length guard keeps the
  // string empty in that case. The link stays as made, pointing outside.
  const ssize_t n = readlink(Disk("out/a").c_str(), target, sizeof target);
  EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), Disk("outside"));
}

TEST_F(RecursiveWorkerTest, DecryptTargetFolderErrorsCarryTheSystemError) {
  MakeTree({"file"});
  // The parent "no" is missing, so creating "no/such" fails with ENOENT.
  const Error e =
      Caught([&] { worker_->Decrypt(DiskW("no/such"), archive_, u"", ItemList{}, false); });
  // There are two layers: the system error inside, then CannotCreateNamed with the full path
  // outside.
  ASSERT_EQ(e.GetLayerCount(), 2u);
  EXPECT_EQ(e.GetLayers()[0].code, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(e.GetLayers()[0].text.ToUtf8(), "No such file or directory");
  EXPECT_EQ(e.GetCode(), RecursiveError::CannotCreateNamed);
  EXPECT_EQ(OuterText(e), "Cannot create the " + Disk("no/such") + " directory.");

  const Error notFolder =
      Caught([&] { worker_->Decrypt(DiskW("file"), archive_, u"", ItemList{}, false); });
  EXPECT_EQ(OuterText(notFolder), "The file (" + Disk("file") + ") is not a directory.");
}

TEST_F(RecursiveWorkerTest, DecryptNeverLeavesTheTargetFolder) {
  archive_->AddFile("x", "payload");
  Policies(Gui::OverwritePolicy::Ask, Gui::ErrorPolicy::IgnoreAll);
  MakeTree({"out/"});
  // Five names that would leave "out" or are empty, using both separators.
  const ItemList hostile = Items({{u"..", true},
                                  {u"..\\x", false},
                                  {u"a\\..\\..\\x", false},
                                  {u"a/../../x", false},
                                  {u"", false}});
  // Under IgnoreAll all five fail and count. The archive log stays empty, so each is refused
  // before anything is read.
  EXPECT_EQ(worker_->Decrypt(DiskW("out"), archive_, u"", hostile, false), 5u);
  EXPECT_FALSE(DiskFileExists(Disk("x")));
  EXPECT_TRUE(archive_->Log().empty());
}

TEST_F(RecursiveWorkerTest, DecryptDoesNotWriteThroughALink) {
  archive_->AddFile("f", "new");
  MakeTree({"out/", "elsewhere"});
  // out/f is a link to an existing disk file whose content is "elsewhere".
  ASSERT_EQ(symlink(Disk("elsewhere").c_str(), Disk("out/f").c_str()), 0);
  Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::Stop);
  const Error e = Caught([&] {
    worker_->Decrypt(DiskW("out"), archive_, u"", Items({{u"f", false}}), false);
  });
  // Even under OverwriteAll the link is refused by text code, and its target keeps its content.
  EXPECT_TRUE(HasTextCode(e, "link-not-followed"));
  EXPECT_EQ(ReadDiskFile(Disk("elsewhere")).AsStringView(), "elsewhere");
}

// A link planted at any component of an item's path (the first, a middle one,
// the last) makes that item fail; nothing is written where the link points.
TEST_F(RecursiveWorkerTest, DecryptNeverWritesThroughALinkAnywhereInThePath) {
  archive_->AddFile("src\\a\\b.txt", "secret");
  ItemList items;
  worker_->CalculateArchive(archive_, u"", items, false, u"");
  // The list has three items, so the three cases fail 3, 2 and 1 items: the item at the link plus
  // every item below it.
  ASSERT_EQ(items.size(), 3u);  // src, src\a, src\a\b.txt
  const struct {
    const char* where;
    std::vector<std::string> folders;  // made in out/ before the run
    std::string link;                  // the link, below out/
    std::string to;                    // where it points, below the test folder
    uint32_t failed;                   // items that fail
  } cases[] = {
      {"first", {}, "src", "elsewhere", 3},
      {"middle", {"src"}, "src/a", "elsewhere/a", 2},
      {"last", {"src", "src/a"}, "src/a/b.txt", "elsewhere/a/b.txt", 1},
  };
  Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::IgnoreAll);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string out = std::string("out-") + c.where;
    // Each case has its own out and elsewhere folders, so the links of earlier cases cannot
    // interfere.
    MakeTree({out + "/", "elsewhere-" + std::string(c.where) + "/"});
    const std::string elsewhere = Disk("elsewhere-" + std::string(c.where));
    ASSERT_EQ(mkdir((elsewhere + "/a").c_str(), 0755), 0);
    for (const std::string& f : c.folders) ASSERT_EQ(mkdir(Disk(out + "/" + f).c_str(), 0755), 0);
    // Swaps the shared "elsewhere" prefix for the case's folder. For "middle", "elsewhere/a"
    // becomes the elsewhere-middle folder plus "/a".
    std::string to = elsewhere + c.to.substr(std::string("elsewhere").size());
    ASSERT_EQ(symlink(to.c_str(), Disk(out + "/" + c.link).c_str()), 0);

    EXPECT_EQ(worker_->Decrypt(DiskW(out), archive_, u"", items, false), c.failed);
    // Both checks cover the two places the file could land through the link, at the folder the
    // link names or one level up.
    EXPECT_FALSE(DiskFileExists(elsewhere + "/a/b.txt"));
    EXPECT_FALSE(DiskFileExists(elsewhere + "/b.txt"));
    struct stat st;
    // lstat shows the planted link is still a link; even OverwriteAll did not replace it.
    ASSERT_EQ(lstat(Disk(out + "/" + c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  // What the user is told names the link.
  const Error e = Caught([&] {
    // The policy is set inside the lambda, before the single-item run that must stop at the link.
    Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::Stop);
    worker_->Decrypt(DiskW("out-first"), archive_, u"", Items({{u"src\\a", true}}), false);
  });
  EXPECT_TRUE(HasText(e, Wide(Disk("out-first/src") + " is a symbolic link and is not followed.")));
  // The outer message calls the link path not a directory, and an inner text says the link is not
  // followed.
  EXPECT_EQ(OuterText(e), "The file (" + Disk("out-first/src") + ") is not a directory.");
}

// Links planted while the run goes on change nothing either. Just before the
// file's content is written, its folder's path is redirected: the folder is
// moved aside and a link to another folder put in its place. The file still
// goes into the folder that was checked, wherever that now is, and never
// through the link.
TEST_F(RecursiveWorkerTest, DecryptIsNotRedirectedByALinkPlantedDuringTheRun) {
  archive_->AddFile("src\\a\\b.txt", "secret");
  ItemList items;
  worker_->CalculateArchive(archive_, u"", items, false, u"");
  MakeTree({"out/", "elsewhere/", "elsewhere/a/"});
  // The hook runs just before content is extracted. It moves out/src aside and puts a link to
  // "elsewhere" at its old path, after the folders were checked.
  archive_->BeforeExtract([&](const std::string&) {
    ASSERT_EQ(rename(Disk("out/src").c_str(), Disk("out/moved").c_str()), 0);
    ASSERT_EQ(symlink(Disk("elsewhere").c_str(), Disk("out/src").c_str()), 0);
  });
  // The run still succeeds with nothing failed, and the content goes into the moved folder, not
  // through the link.
  EXPECT_EQ(worker_->Decrypt(DiskW("out"), archive_, u"", items, false), 0u);
  EXPECT_FALSE(DiskFileExists(Disk("elsewhere/a/b.txt")));
  EXPECT_EQ(ReadDiskFile(Disk("out/moved/a/b.txt")).AsStringView(), "secret");
}

// Overwriting on the way out replaces a file only with complete content: a
// failing copy leaves the old file as it was and no temporary file beside it.
TEST_F(RecursiveWorkerTest, DecryptThatFailsKeepsTheFileItWasToReplace) {
  archive_->AddFile("f", "new content");
  MakeTree({"out/", "out/f"});
  // Reading "f" from the archive fails, so the copy cannot finish.
  archive_->FailReading("f", Error(0xE7580064, u"broken block"));
  Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::Stop);
  EXPECT_EQ(OuterText(Caught([&] {
              worker_->Decrypt(DiskW("out"), archive_, u"", Items({{u"f", false}}), false);
            })),
            "broken block");
  // The old file keeps its content, its path "out/f", and the folder holds only that one entry, so
  // no partial file was left.
  EXPECT_EQ(ReadDiskFile(Disk("out/f")).AsStringView(), "out/f");
  EXPECT_EQ(ListDisk("out").size(), 1u);
  // Succeeding, it replaces the file with one only its owner may read.
  ASSERT_EQ(chmod(Disk("out/f").c_str(), 0644), 0);
  EXPECT_EQ(worker_->Decrypt(DiskW("out"), archive_, u"", Items({{u"f", false}}), false), 0u);
  EXPECT_EQ(ReadDiskFile(Disk("out/f")).AsStringView(), "new content");
  struct stat st;
  ASSERT_EQ(stat(Disk("out/f").c_str(), &st), 0);
  // Only the owner may read and write the replacement, whatever the old mode was.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDisk("out").size(), 1u);
}

TEST_F(RecursiveWorkerTest, EncryptStoresLinksAsLinksWhereverTheyPoint) {
  MakeTree({"tree/", "tree/real", "tree/sub/", "outside"});
  ASSERT_EQ(symlink("real", Disk("tree/inside-link").c_str()), 0);
  ASSERT_EQ(symlink(Disk("outside").c_str(), Disk("tree/outside-link").c_str()), 0);
  ASSERT_EQ(symlink("sub", Disk("tree/folder-link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Disk("tree/dangling").c_str()), 0);
  // The list holds a file, an empty folder and four links of different kinds.
  const ItemList items = ListDisk("tree");
  EXPECT_EQ(worker_->Encrypt(archive_, u"", DiskW("tree"), items, false), 0u);
  // Each link is stored as a file holding its target text: inside, outside, to a folder or
  // dangling. folder-link has no trailing '\', so it is not stored as a folder.
  EXPECT_EQ(archive_->Paths(), (std::vector<std::string>{"dangling", "folder-link", "inside-link",
                                                         "outside-link", "real", "sub\\"}));
  EXPECT_EQ(archive_->Content("inside-link"), "real");
  EXPECT_EQ(archive_->Content("folder-link"), "sub");
  EXPECT_EQ(archive_->Content("dangling"), "nowhere");
  EXPECT_EQ(archive_->Content("outside-link"), Disk("outside"));
}

// --- list building ---------------------------------------------------------------

TEST_F(RecursiveWorkerTest, DiskListIsPreOrderWithAttributes) {
  MakeTree({"b/", "b/z", "b/a/", "b/a/deep", "a", ".hidden", "\xc3\xa9t\xc3\xa9/",
            "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "ro"});
  ASSERT_EQ(chmod(Disk("ro").c_str(), 0444), 0);
  ASSERT_EQ(symlink("a", Disk("link").c_str()), 0);
  ItemList items;
  // The builders append, so the returned 10 counts only new items, and the first entry stays in
  // place.
  items.push_back(EntryInfo{});  // the builders append
  // The prefix "p\" is put before every name.
  EXPECT_EQ(worker_->CalculateFS(DiskW(), items, false, u"p\\"), 10u);
  ASSERT_EQ(items.size(), 11u);
  std::vector<std::string> names;
  for (size_t i = 1; i < items.size(); ++i) names.push_back(items[i].name.ToUtf8());
  // Siblings are in byte order, so ".hidden" comes first and names with bytes above 0x7F come
  // last. Each folder is followed by its contents before its next sibling.
  EXPECT_EQ(names,
            (std::vector<std::string>{"p\\.hidden", "p\\a", "p\\b", "p\\b\\a", "p\\b\\a\\deep",
                                      "p\\b\\z", "p\\link", "p\\ro", "p\\\xc3\xa9t\xc3\xa9",
                                      "p\\\xc3\xa9t\xc3\xa9\\\xe6\x97\xa5\xe6\x9c\xac"}));
  auto find = [&](const std::string& name) {
    return *std::find_if(items.begin(), items.end(),
                         [&](const EntryInfo& i) { return i.name.ToUtf8() == "p\\" + name; });
  };
  // The low half: the attribute bits with the Unix-mode marker; the high half:
  // the mode.
  EXPECT_EQ(find(".hidden").attributes & 0xFFFF, 0x8002u);
  EXPECT_EQ(find("a").attributes & 0xFFFF, 0x8000u);
  // Size is the content length: "a" holds "a", so 1.
  EXPECT_EQ(find("a").size, 1u);
  EXPECT_EQ(find("b").attributes & 0xFFFF, 0x8010u);
  // The high half holds the Unix mode, so the file type bits read back as a folder.
  EXPECT_EQ(find("b").attributes >> 16 & S_IFMT, static_cast<uint32_t>(S_IFDIR));
  EXPECT_TRUE(find("b").isDirectory);
  // Folders report size 0.
  EXPECT_EQ(find("b").size, 0u);
  // The full value for "ro": the low half and the mode 0444 of a regular file, shifted up 16 bits.
  EXPECT_EQ(find("ro").attributes, 0x8001u | (S_IFREG | 0444) << 16);
  EXPECT_EQ(find("link").attributes & 0xFFFF, 0x8000u | AttributeLink);
  // The link's target "a" is one byte long.
  EXPECT_EQ(find("link").size, 1u);  // the length of its target
  EXPECT_FALSE(find("link").isDirectory);
  EXPECT_NE(find("a").modificationTime, 0u);
}

TEST_F(RecursiveWorkerTest, DiskListOfAMissingFolderCannotBrowse) {
  ItemList items;
  // Listing a folder that does not exist throws at once.
  const Error e = Caught([&] { worker_->CalculateFS(DiskW("missing"), items, false, u""); });
  EXPECT_EQ(e.GetCode(), RecursiveError::CannotBrowse);
  // The path is put into the message, with the system ENOENT inside.
  EXPECT_EQ(OuterText(e), "Cannot browse the directory " + Disk("missing") + ".");
  EXPECT_EQ(e.GetLayers()[0].code, static_cast<uint32_t>(ENOENT));
}

TEST_F(RecursiveWorkerTest, ArchiveListIsPreOrderAndShowsEachFolder) {
  archive_->AddFile("r\\b\\x", "1");
  archive_->AddFile("r\\a", "22");
  // An empty folder is listed too.
  archive_->AddFolder("r\\c");
  ItemList items;
  // With a dialog and the prefix "q\", four items come back: a, b, b\x and c.
  EXPECT_EQ(worker_->CalculateArchive(archive_, u"r", items, true, u"q\\"), 4u);
  std::vector<std::string> names;
  for (const EntryInfo& item : items) names.push_back(item.name.ToUtf8());
  EXPECT_EQ(names, (std::vector<std::string>{"q\\a", "q\\b", "q\\b\\x", "q\\c"}));
  // "a" holds "22", so its size is 2.
  EXPECT_EQ(items[0].size, 2u);
  // One start line per folder browsed, with each subfolder before the root "r".
  EXPECT_EQ(Lines("start"),
            (std::vector<std::string>{"start r\\b 0", "start r\\c 0", "start r 0"}));
}

// --- deleting -----------------------------------------------------------------------

TEST_F(RecursiveWorkerTest, DeleteFsRemovesFilesBeforeTheirFolders) {
  MakeTree({"t/", "t/a/", "t/a/b/", "t/a/b/f", "t/a/g", "t/h"});
  // A read-only file and a link inside a folder that is itself deleted.
  ASSERT_EQ(chmod(Disk("t/a/g").c_str(), 0444), 0);
  ASSERT_EQ(symlink(Disk("t/h").c_str(), Disk("t/a/link").c_str()), 0);
  const ItemList items = ListDisk("t");
  // Items are removed in reverse list order. The list a, a\b, a\b\f, a\g, a\link, h becomes h,
  // a\link, a\g, a\b\f, a\b, a, so contents go before their folders.
  EXPECT_EQ(worker_->DeleteFs(DiskW("t"), items, false, true), 0u);
  EXPECT_EQ(Lines("start"),
            (std::vector<std::string>{"start h 0", "start a\\link 0", "start a\\g 0",
                                      "start a\\b\\f 0", "start a\\b 0", "start a 0"}));
  struct stat st;
  // Both "a" and the link's target "h" are gone; "h" is removed because it is itself in the list.
  EXPECT_EQ(lstat(Disk("t/a").c_str(), &st), -1);
  EXPECT_EQ(lstat(Disk("t/h").c_str(), &st), -1);
}

TEST_F(RecursiveWorkerTest, DeleteFsEndsAtTheFirstError) {
  MakeTree({"a", "b/", "b/c"});
  // "b" is listed as a file but is a non-empty folder on disk: removing it fails.
  const Error e = Caught([&] {
    // Walking backwards, "b" comes first. Removing it fails because it has contents, which ends
    // the run before "a".
    worker_->DeleteFs(DiskW(), Items({{u"a", false}, {u"b", true}}), false, false);
  });
  // The directory-removal text wraps the system ENOTEMPTY.
  EXPECT_EQ(OuterText(e), "Cannot remove the directory.");
  EXPECT_EQ(e.GetLayers()[0].code, static_cast<uint32_t>(ENOTEMPTY));
  EXPECT_TRUE(DiskFileExists(Disk("a")));  // not reached
  // A missing name gives the missing-source text, as in encrypting.
  EXPECT_EQ(OuterText(Caught([&] {
              worker_->DeleteFs(DiskW(), Items({{u"gone", false}}), false, false);
            })),
            "Source file not found.");
}

TEST_F(RecursiveWorkerTest, WipeWritesTheRandomBlockOverTheWholeLength) {
  WriteDiskFile(Disk("f"), PatternBytes(10000, 7));
  const Binary block = PatternBytes(4096, 99);
  std::vector<size_t> writes;
  // The write function is injected so the test can record each call's size and shorten writes.
  WipeFile(Disk("f"), block, [&](int fd, const void* data, size_t size) {
    writes.push_back(size);
    return ::write(fd, data, size);
  });
  // 10000 bytes with a 4096-byte block: two full blocks, then 10000 - 8192 = 1808 bytes from the
  // start of the block.
  EXPECT_EQ(writes, (std::vector<size_t>{4096, 4096, 1808}));
  Binary expected = block;
  expected.Append(block);
  expected.Append(block.Sub(0, 1808));
  EXPECT_EQ(ReadDiskFile(Disk("f")), expected);

  // A short write goes on from where it stopped inside the block.
  WriteDiskFile(Disk("g"), PatternBytes(5000, 7));
  writes.clear();
  // Each write is capped at 3000 bytes to force short writes.
  WipeFile(Disk("g"), block, [&](int fd, const void* data, size_t size) {
    writes.push_back(size);
    return ::write(fd, data, std::min<size_t>(size, 3000));
  });
  // For 5000 bytes: the first call asks 4096 and writes 3000. The rest of that block, 1096, goes
  // next, then the remaining 5000 - 4096 = 904 come from the block's start.
  EXPECT_EQ(writes, (std::vector<size_t>{4096, 1096, 904}));
  expected = block;
  expected.Append(block.Sub(0, 904));
  // The content is one whole block, then its first 904 bytes, so the file's length is unchanged.
  EXPECT_EQ(ReadDiskFile(Disk("g")), expected);
}

TEST_F(RecursiveWorkerTest, DeleteFsWithWipeRemovesReadOnlyFilesAndLeavesLinkTargets) {
  MakeTree({"t/", "t/ro", "keep"});
  WriteDiskFile(Disk("t/big"), PatternBytes(20000, 3));
  // Only the owner may read this file; the wipe still removes it.
  ASSERT_EQ(chmod(Disk("t/ro").c_str(), 0400), 0);
  ASSERT_EQ(symlink(Disk("keep").c_str(), Disk("t/link").c_str()), 0);
  // The third argument turns wiping on.
  EXPECT_EQ(worker_->DeleteFs(DiskW("t"), ListDisk("t"), true, true), 0u);
  EXPECT_FALSE(DiskFileExists(Disk("t/ro")));
  EXPECT_FALSE(DiskFileExists(Disk("t/big")));
  EXPECT_FALSE(DiskFileExists(Disk("t/link")));
  // The link is removed, but the file it points to keeps its content.
  EXPECT_EQ(ReadDiskFile(Disk("keep")).AsStringView(), "keep");
  // The busy flag was up for the two wiped files only.
  EXPECT_EQ(Lines("busy").size(), 4u);
}

TEST_F(RecursiveWorkerTest, DeleteArchiveGoesBackwardsUnderTheErrorPolicy) {
  archive_->AddFile("b\\d\\x", "1");
  archive_->AddFile("b\\y", "2");
  archive_->AddFile("b\\z", "3");
  ItemList items;
  // The list holds d, d\x, y and z, relative to "b".
  worker_->CalculateArchive(archive_, u"b", items, false, u"");
  // Only "y" fails; the Ignore answer lets the run go on.
  archive_->FailOn("y", Error(0xE7580064, u"cannot"));
  script_->QueueAnswer(Answer::Ignore);
  // Walking backwards gives z, y, d\x, d. y fails and is counted, so the result is 1, and the log
  // holds only the operations that succeeded.
  EXPECT_EQ(worker_->DeleteArchive(archive_, u"b", items, false), 1u);
  EXPECT_EQ(archive_->Log(),
            (std::vector<std::string>{"delete b\\z", "delete b\\d\\x", "rmdir b\\d"}));
  // The folder "b" and the failed "y" remain.
  EXPECT_EQ(archive_->Paths(), (std::vector<std::string>{"b\\", "b\\y"}));
}

// --- copy and move ------------------------------------------------------------------

TEST_F(RecursiveWorkerTest, CopyBetweenArchives) {
  auto target = MakeObject<FakeArchive>();
  archive_->AddFile("s\\d\\f", "a longer content to copy");
  archive_->AddFile("s\\g", "new");
  archive_->AddFolder("s\\e");
  target->AddFile("t\\g", "old");
  ItemList items;
  // The list holds four items: d, d\f, e and g.
  worker_->CalculateArchive(archive_, u"s", items, false, u"");
  script_->QueueAnswer(Answer::Skip);
  // Only the "g" clash is asked, and Skip keeps the old content. The total line shows the four
  // listed items.
  EXPECT_EQ(worker_->Copy(archive_, u"s", target, u"t", items, true), 1u);
  EXPECT_EQ(target->Content("t\\d\\f"), "a longer content to copy");
  EXPECT_EQ(target->Content("t\\g"), "old");
  EXPECT_EQ(target->Paths(),
            (std::vector<std::string>{"t\\", "t\\d\\", "t\\d\\f", "t\\e\\", "t\\g"}));
  EXPECT_EQ(Lines("total"), (std::vector<std::string>{"total 4 5"}));

  Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::Stop);
  // With OverwriteAll the second copy replaces "g"; the folders that already exist are no error.
  EXPECT_EQ(worker_->Copy(archive_, u"s", target, u"t", items, false), 0u);
  EXPECT_EQ(target->Content("t\\g"), "new");
  // A file stands where the folder "e" must be made under "u", so Stop raises FileExists.
  target->AddFile("u\\e", "file where a folder goes");
  EXPECT_EQ(Caught([&] { worker_->Copy(archive_, u"s", target, u"u", items, false); }).GetCode(),
            RecursiveError::FileExists);
}

TEST_F(RecursiveWorkerTest, MoveInsideOneArchive) {
  archive_->AddFile("src\\f", "moved");
  archive_->AddFile("src\\d\\inner", "carried");
  archive_->AddFile("src\\g", "new");
  archive_->AddFile("dst\\g", "old");
  archive_->AddFile("src\\h", "h");
  archive_->AddFolder("dst\\h");
  // The selection holds only the top items; "d" is carried with what it holds.
  const ItemList selected = Items({{u"f", false}, {u"d", true}, {u"g", false}, {u"h", false}});
  // The first question is the "g" clash (Overwrite). The second is "h" meeting the folder dst\h,
  // an error answered Ignore. The result, 1, counts that failure.
  script_->QueueAnswer(Answer::Overwrite);
  script_->QueueAnswer(Answer::Ignore);
  EXPECT_EQ(worker_->Move(archive_, u"dst", u"src", selected, true), 1u);
  EXPECT_EQ(archive_->Content("dst\\f"), "moved");
  EXPECT_EQ(archive_->Content("dst\\d\\inner"), "carried");
  EXPECT_EQ(archive_->Content("dst\\g"), "new");
  // The failed move leaves the source "h" in place.
  EXPECT_TRUE(archive_->Has("src\\h"));
  EXPECT_EQ(Lines("error?"),
            (std::vector<std::string>{"error? The item has been moved to a place where a "
                                      "directory with the same name occurs. |  | h multi"}));
  // One start line per selected item, in list order; the contents of "d" get none.
  EXPECT_EQ(Lines("start"),
            (std::vector<std::string>{"start f 0", "start d 0", "start g 0", "start h 0"}));
}

TEST_F(RecursiveWorkerTest, MovingAnItemOntoItselfKeepsIt) {
  archive_->AddFile("a\\f", "keep me");
  Policies(Gui::OverwritePolicy::OverwriteAll, Gui::ErrorPolicy::Stop);
  // The source and target folders are the same, so nothing is skipped or failed and the file
  // survives with its content.
  EXPECT_EQ(worker_->Move(archive_, u"a", u"a", Items({{u"f", false}}), false), 0u);
  EXPECT_EQ(archive_->Content("a\\f"), "keep me");
}

// --- texts --------------------------------------------------------------------------

TEST(RecursiveWorkerTexts, EveryCodeHasItsMessage) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0xE7580013, "Cannot browse the directory X."},
      {0xE7580014, "The file (X) is not a directory."},
      {0xE7580015, "The folder exists already."},
      {0xE7580016, "The file exists already."},
      {0xE7580017, "Source file not found."},
      {0xE7580018, "Cannot create the X directory."},
      {0xE7580019, "Cannot create the directory."},
      {0xE758001A, "Access denied to source file."},
      {0xE758001B, "Cannot remove the directory."},
      {0xE758001D,
       "The item has been moved to a place where a directory with the same name occurs."},
  };
  // "X" stands for the inserted path; codes whose text has no path ignore it.
  for (const auto& c : cases) {
    EXPECT_EQ(RecursiveErrorText(c.code, u"X").ToUtf8(), c.text) << std::hex << c.code;
  }
  // A path is inserted as it stands, even with a '%' in it.
  EXPECT_EQ(RecursiveErrorText(0xE7580014, u"100%s").ToUtf8(),
            "The file (100%s) is not a directory.");
}

}  // namespace
}  // namespace SafeArchiveTest
