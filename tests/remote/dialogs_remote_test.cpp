// The dialogs of the archive service across processes. The recursive worker
// and the archive cache made in remote_test_server show their dialogs in
// this process (the calling one), through this process's chosen dialogs: a
// non-interactive backend whose transcript records every call. And the
// tables of the dialog interfaces: every method travels with its arguments
// and results (through a proxy and a stub joined in this process), and an
// unknown method index gets an empty reply from each stub.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "gui/CommonDialogs.h"
#include "gui/OperationDialogs.h"
#include "remote/ProxyStub.h"
#include "safearchive/FileArchive.h"
#include "safearchive/FileArchiveCache.h"
#include "safearchive/RecursiveWorker.h"
#include "tests/remote/ServerProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Object::Remote;
using namespace SafeArchive;
using Object::AsBase;
namespace Answer = Gui::Answer;

// This copies exactly GetSize bytes, so the data needs no terminator.
std::string AsString(const Binary& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// If f raises nothing, this records a non-fatal failure and returns a default Error, so the
// caller's later checks still run and report against it.
Error Caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error raised";
  return Error();
}

// This searches every layer and is true if any layer's text code matches exactly.
bool HasTextCode(const Error& e, const std::string& code) {
  for (size_t i = 0; i < e.GetLayerCount(); ++i) {
    if (e.GetTextCode(i) == code) return true;
  }
  return false;
}

// ---- across processes ----------------------------------------------------------

class RemoteDialogs : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_, env_, noKeyStore_, name_, server_. Both
  // variables are therefore set, and the name is unique to this pid, before server_ is
  // constructed.
  RemoteDialogs()
      : env_("XDG_RUNTIME_DIR", dir_.Path()),
        noKeyStore_("REMOTE_TEST_NO_KEY_STORE", "1"),
        name_("dialogs-" + std::to_string(::getpid())),
        server_(name_) {}

  void SetUp() override {
    // The test waits for the server's first line to be "ready" before making any remote object.
    ASSERT_EQ(server_.FirstLine(), "ready");
    dialogs_ = Object::Create<Gui::OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
    ASSERT_TRUE(dialogs_);
    // The ScriptedDialogs face of the same backend queues answers and reads the transcript that
    // these tests compare.
    script_ = dialogs_.Cast<Gui::ScriptedDialogs>();
    choice_ = Object::Create<Gui::OperationDialogsChoice>(Gui::kOperationDialogsChoiceClsid);
    ASSERT_TRUE(choice_);
    // With the backend set as this process's choice, dialogs that the server opens on this side
    // land in the transcript.
    choice_->Set(dialogs_);
    // The src directory is what Tree fills and lists.
    ASSERT_EQ(::mkdir((dir_ / "src").c_str(), 0700), 0);
  }
  void TearDown() override {
    // The choice is cleared so later tests in this process start without this backend; the first
    // test below shows the fallback used then.
    if (choice_) choice_->Set({});
  }

  template <class I>
  FacePtr<I> Make(const char16_t* clsid) {
    // The object is created in the server named name_, through the client class.
    return Object::CreateObjectByName(kClient, clsid, I::IID, Wide(name_))
        .template CheckedCast<I>("test");
  }
  // An archive of the server's, with a backup password.
  FacePtr<FileArchive> NewArchive(const std::string& name) {
    auto archive = Make<FileArchive>(kFileArchiveClsid);
    archive->Open(Wide(dir_ / name), {}, u"secret", true, {CipherAes, 256});
    return archive;
  }
  std::string Content(const FacePtr<FileArchive>& archive, const BaseString& path) {
    auto stream = archive->OpenStream(path);
    Binary data;
    // A single Read of at most 1000 bytes is enough for the short files these tests store.
    stream->Read(1000, data);
    return AsString(data);
  }
  // Files below src/ with their own names as content, listed by the server.
  ItemList Tree(std::initializer_list<std::string> names) {
    // Each file's content is "new <name>", so Content can tell a fresh file from the old one.
    for (const std::string& n : names) dir_.Write("src/" + n, "new " + n);
    auto worker = Make<RecursiveWorker>(kRecursiveWorkerClsid);
    ItemList items;
    // The listing is made by the server, on its side.
    worker->CalculateFS(Wide(dir_ / "src"), items, false, u"");
    // Sorting by name fixes the order of the items, which the transcript checks depend on.
    std::sort(items.begin(), items.end(),
              [](const EntryInfo& a, const EntryInfo& b) { return a.name.str() < b.name.str(); });
    return items;
  }
  // The lines of this process's transcript that start with prefix.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : script_->GetTranscript()) {
      // rfind(prefix, 0) == 0 holds only when the line begins with prefix.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  TestSupport::TempDir dir_{"sa-remote-dialogs"};
  TestSupport::ScopedEnv env_;
  // The server's cache opens archives with their backup passwords alone.
  TestSupport::ScopedEnv noKeyStore_;
  std::string name_;
  RemoteTest::ServerProcess server_;
  FacePtr<Gui::OperationDialogs> dialogs_;
  FacePtr<Gui::ScriptedDialogs> script_;
  FacePtr<Gui::OperationDialogsChoice> choice_;
};

TEST_F(RemoteDialogs, TheProcessChoiceIsWhatTheClassGives) {
  // While the choice is set, creating the dialogs class returns the chosen object itself.
  EXPECT_TRUE(
      Object::Create<Gui::OperationDialogs>(Gui::kOperationDialogsClsid).SameObject(dialogs_));
  EXPECT_TRUE(choice_->Get().SameObject(dialogs_));
  // The scripted backend asks the common questions too.
  EXPECT_TRUE(Object::Create<Gui::CommonDialogs>(Gui::kCommonDialogsClsid).SameObject(dialogs_));
  // Any instance of the choice class sets the one choice.
  Object::Create<Gui::OperationDialogsChoice>(Gui::kOperationDialogsChoiceClsid)->Set({});
  // The choice is shared: clearing it through another instance empties choice_ too.
  EXPECT_FALSE(choice_->Get());
  auto fallback = Object::Create<Gui::OperationDialogs>(Gui::kOperationDialogsClsid);
  ASSERT_TRUE(fallback);
  // Once the choice is empty, the class gives a different object, and the common dialogs no longer
  // come from the backend.
  EXPECT_FALSE(fallback.SameObject(dialogs_));
  EXPECT_FALSE(Object::Create<Gui::CommonDialogs>(Gui::kCommonDialogsClsid).SameObject(dialogs_));
}

TEST_F(RemoteDialogs, TheOverwriteQuestionAndTheProgressShowInTheCallingProcess) {
  auto archive = NewArchive("a.sa");
  ASSERT_EQ(::mkdir((dir_ / "old").c_str(), 0700), 0);
  dir_.Write("old/a", "old a");
  archive->CreateDirectory(u"t", false);
  archive->StoreFile(Wide(dir_ / "old/a"), u"t", false);
  // Only "a" already exists under t, so only it should raise a question.
  const ItemList items = Tree({"a", "b"});
  ASSERT_EQ(items.size(), 2u);

  auto worker = Make<RecursiveWorker>(kRecursiveWorkerClsid);
  // This queued answer is consumed by the single overwrite question.
  script_->QueueAnswer(Answer::Overwrite);
  // Encrypt gives 0 here. The tests below see 1 for one failed item and 2 for two skipped ones.
  EXPECT_EQ(worker->Encrypt(archive, u"t", Wide(dir_ / "src"), items, true), 0u);

  EXPECT_EQ(Lines("overwrite?"), (std::vector<std::string>{"overwrite? t\\a multi"}));
  EXPECT_EQ(Content(archive, u"t\\a"), "new a");
  EXPECT_EQ(Content(archive, u"t\\b"), "new b");
  // The whole run's progress, in order, in this process.
  std::vector<std::string> progress;
  for (const std::string& line : script_->GetTranscript()) {
    // The busy lines are set aside here and checked on their own below.
    if (line.rfind("busy", 0) != 0) progress.push_back(line);
  }
  // The overwrite question appears between a's start and finish, so it was asked while that item
  // was in progress.
  EXPECT_EQ(progress, (std::vector<std::string>{"dialog Encrypt files", "total 2 2", "start a 0",
                                                "overwrite? t\\a multi", "finish Finished",
                                                "start b 0", "finish Finished", "end 1"}));
  // There is one busy on/off pair for each of the two items.
  EXPECT_EQ(Lines("busy"), (std::vector<std::string>{"busy 1", "busy 0", "busy 1", "busy 0"}));
}

TEST_F(RemoteDialogs, ACancelPressedHereStopsTheRemoteRun) {
  auto archive = NewArchive("a.sa");
  const ItemList items = Tree({"a", "b", "c"});
  ASSERT_EQ(items.size(), 3u);
  auto worker = Make<RecursiveWorker>(kRecursiveWorkerClsid);
  // The cancel is set for item 0, so the run stops during "a".
  script_->CancelDuringItem(0);
  const Error e = Caught([&] { worker->Encrypt(archive, u"", Wide(dir_ / "src"), items, true); });
  // The cancel made in this process reaches the caller as a Cancelled error from the server's
  // Encrypt.
  EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  // The file of the item in progress was taken back; no other was stored.
  EXPECT_FALSE(archive->Exists(u"a"));
  EXPECT_FALSE(archive->Exists(u"b"));
  EXPECT_FALSE(archive->Exists(u"c"));
  EXPECT_EQ(Lines("start"), (std::vector<std::string>{"start a 0"}));
  EXPECT_EQ(Lines("finish"), (std::vector<std::string>{"finish Finished"}));
  // A cancelled run reports no end.
  EXPECT_TRUE(Lines("end").empty());
}

TEST_F(RemoteDialogs, AnErrorQuestionIsAnsweredHere) {
  auto archive = NewArchive("a.sa");
  ItemList items = Tree({"a", "c"});
  ASSERT_EQ(items.size(), 2u);
  EntryInfo ghost;
  ghost.name = u"b";
  // Inserting "b" between "a" and "c" keeps the list in sorted order.
  items.insert(items.begin() + 1, ghost);  // listed, but not on disk
  auto worker = Make<RecursiveWorker>(kRecursiveWorkerClsid);
  // Ignore lets the run go on past the missing file, so a and c are stored and one item fails.
  script_->QueueAnswer(Answer::Ignore);
  EXPECT_EQ(worker->Encrypt(archive, u"", Wide(dir_ / "src"), items, true), 1u);

  const std::vector<std::string> asked = Lines("error?");
  ASSERT_EQ(asked.size(), 1u);
  // The question starts with the error text and, further on, names the item "b".
  EXPECT_EQ(asked[0].rfind("error? Source file not found. | ", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find(" | b multi"), std::string::npos) << asked[0];
  EXPECT_EQ(Lines("finish"),
            (std::vector<std::string>{"finish Finished", "finish Failed", "finish Finished"}));
  EXPECT_EQ(Lines("end"), (std::vector<std::string>{"end 1"}));
  EXPECT_EQ(Content(archive, u"a"), "new a");
  EXPECT_EQ(Content(archive, u"c"), "new c");
}

TEST_F(RemoteDialogs, WithoutADialogTheQuestionsAreStillAskedHere) {
  auto archive = NewArchive("a.sa");
  const ItemList items = Tree({"a", "b"});
  auto worker = Make<RecursiveWorker>(kRecursiveWorkerClsid);
  // The first run goes into an empty archive and asks nothing.
  EXPECT_EQ(worker->Encrypt(archive, u"", Wide(dir_ / "src"), items, false), 0u);
  // The second run finds "a" present. SkipAll answers for "b" as well, so both are skipped and
  // only one question shows.
  script_->QueueAnswer(Answer::SkipAll);
  EXPECT_EQ(worker->Encrypt(archive, u"", Wide(dir_ / "src"), items, false), 2u);
  // With the dialog flag false, no dialog, progress or busy lines appear; the transcript holds the
  // question alone.
  EXPECT_EQ(script_->GetTranscript(), (std::vector<std::string>{"overwrite? a multi"}));
}

TEST_F(RemoteDialogs, TheCachesInUseBoxShowsInTheCallingProcess) {
  const BaseString path = Wide(dir_ / "c.sa");
  {
    auto archive = NewArchive("c.sa");
    dir_.Write("note.txt", "a note");
    archive->StoreFile(Wide(dir_ / "note.txt"), u"", false);
    archive->Close();
  }
  auto cache = Make<FileArchiveCache>(kFileArchiveCacheClsid);
  ASSERT_TRUE(cache->OpenArchive(path, false, u"secret", {}, false));
  const std::string copy = cache->GetWorkingCopy(path, u"note.txt").ToUtf8();
  // This process holds the server's working copy open.
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << copy;
  // While the copy is open here, the lock fails with Cancelled after one message box.
  const Error e = Caught([&] { cache->LockArchive(path, 0, false); });
  EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  const std::vector<std::string> boxes = Lines("msgbox");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind(
                "msgbox Locking of archive | The copy of the file note.txt must be removed", 0),
            0u)
      << boxes[0];
  // The failed lock leaves the archive in the cache.
  EXPECT_TRUE(cache->FindArchive(path));
  ::close(fd);
  cache->LockArchive(path, 0, false);
  EXPECT_FALSE(cache->FindArchive(path));
  // Once the file is closed, the lock succeeds without a second box.
  EXPECT_EQ(Lines("msgbox").size(), 1u);
}

TEST_F(RemoteDialogs, TheCachesAuthenticationQuestionIsAnsweredHere) {
  const BaseString path = Wide(dir_ / "p.sa");
  NewArchive("p.sa")->Close();
  auto cache = Make<FileArchiveCache>(kFileArchiveCacheClsid);
  // The backup password given does not open it: the user is told here, and
  // types the right one here.
  script_->QueueAnswer(Gui::AuthAnswer::UsePassword);
  script_->QueuePassword(u"secret");
  // The wrong backup password first brings a message box, then an authentication question. These
  // take the queued UsePassword answer and the queued password "secret".
  auto opened = cache->OpenArchive(path, false, u"wrong", {}, false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->HasPassword());
  EXPECT_EQ(script_->GetTranscript(),
            (std::vector<std::string>{
                "msgbox Unlocking | The backup password you entered is wrong. | 16",
                "authenticate? " + dir_ / "p.sa" + " password"}));
  opened.Reset();
  // The archive is locked again so that the next open starts afresh.
  cache->LockArchive(path, 0, false);
  // Given up here: the open is cancelled over there.
  script_->QueueAnswer(Gui::AuthAnswer::Cancel);
  // A Cancel answer here ends the open with Cancelled, and the archive is not cached.
  EXPECT_EQ(Caught([&] { cache->OpenArchive(path, false, u"wrong", {}, false); }).GetCode(),
            ErrorCode::Cancelled);
  EXPECT_FALSE(cache->FindArchive(path));
}

TEST_F(RemoteDialogs, AnUnknownMethodIndexGetsAnEmptyReplyFromEveryDialogStub) {
  const char16_t* backend = u"CID_Gui::NonInteractiveOperationDialogs";
  auto operations = Make<Gui::OperationDialogs>(backend);
  auto progress = operations->CreateProgressDialog(u"p");
  auto common = Make<Gui::CommonDialogs>(backend);
  auto auth = Make<Gui::AuthenticationDialog>(backend);
  const struct {
    FacePtr<Proxy> proxy;
    const char16_t* iid;
    // This is the first index the test expects to fall past each interface's table; 99 lies past
    // all of them.
    uint32_t pastTheTable;
  } stubs[] = {{operations.Cast<Proxy>(), Gui::OperationDialogs::IID, 6},
               {progress.Cast<Proxy>(), Gui::ProgressDialog::IID, 8},
               {common.Cast<Proxy>(), Gui::CommonDialogs::IID, 4},
               {auth.Cast<Proxy>(), Gui::AuthenticationDialog::IID, 2}};
  for (const auto& stub : stubs) {
    SCOPED_TRACE(Narrow(stub.iid));
    ASSERT_TRUE(stub.proxy);
    auto target = stub.proxy->GetTarget();
    // The stub on the server reports the interface it was made for.
    EXPECT_EQ(target->GetIid(), BaseString(stub.iid));
    for (uint32_t method : {stub.pastTheTable, 99u}) {
      RefQueue results;
      // An empty argument archive and an empty reference queue are enough, since an unknown index
      // reads nothing.
      ReadArchive reply = target->Call(method, WriteArchive::Nested(), {}, results);
      EXPECT_TRUE(reply.AtEnd()) << method;
      EXPECT_TRUE(results.empty()) << method;
    }
  }
  // The known indices answer over there: the server's backend has no answer
  // queued, so its questions fail, and its message boxes are closed.
  EXPECT_EQ(operations->GetOverwritePolicy(), Gui::OverwritePolicy::Ask);
  EXPECT_TRUE(HasTextCode(Caught([&] { operations->AskOverwrite(u"x", true); }),
                          "dlg-no-answer(overwrite,x)"));
  // With no answer queued on the server, its message box comes back as Cancel.
  EXPECT_EQ(common->MessageBox(0, u"text", u"caption", Gui::Style::YesNo), Gui::Button::Cancel);
  // The password went there and came back as the backend left it.
  BaseString password = u"typed before";
  EXPECT_EQ(auth->Ask(0, u"x.sa", true, password),
            Gui::AuthAnswer::Cancel);
  // The backend left the password untouched, so the value sent is the value returned.
  EXPECT_EQ(password, BaseString(u"typed before"));
}

// ---- the tables, through a proxy and a stub of this process -------------------------

// A proxy's target that hands each call straight to a stub, through the
// archives as a channel would carry them.
class Loopback final : public Object::Impl<Loopback, Proxy::Target> {
 public:
  // The stub must already have its target set, as Looped does before it makes this object.
  Loopback(FacePtr<Stub> stub, BaseString iid) : stub_(std::move(stub)), iid_(std::move(iid)) {}
  FacePtr<BaseFace> RemoteCast(const char16_t*) override { return {}; }
  // Arguments and results each pass through Carried, as a channel would carry them. Reference
  // queues pass directly: argRefs goes in and the stub fills resultRefs.
  ReadArchive Call(uint32_t method, const WriteArchive& args, const RefQueue& argRefs,
                   RefQueue& resultRefs) override {
    ReadArchive in = Carried(args);
    WriteArchive results = WriteArchive::Nested();
    stub_->Invoke(method, in, argRefs, results, resultRefs);
    return Carried(results);
  }
  uint64_t GetObjectId() noexcept override { return 2; }
  const BaseString& GetIid() noexcept override { return iid_; }
  // This accepts any strength change and always reports success.
  bool SetStrong(bool) override { return true; }
  BaseFace* GetIdentity() noexcept override { return static_cast<BaseFace*>(this); }

 private:
  // The nested archive is written into a finished message and read back out, so the stub sees only
  // what survives that encoding.
  static ReadArchive Carried(const WriteArchive& nested) {
    WriteArchive message;
    message.WriteNested(nested);
    return ReadArchive(message.Finish()).ReadNested();
  }
  FacePtr<Stub> stub_;
  const BaseString iid_;
};

// A proxy of interface I over a stub of I for object.
template <class I>
FacePtr<I> Looped(const FacePtr<BaseFace>& object) {
  // Class names take the form "<role>|<iid>". If either class is not registered, the result is
  // null, which the tests assert against.
  const BaseString stubClass = BaseString(kStubRole) + BaseString(u"|") + BaseString(I::IID);
  const BaseString proxyClass = BaseString(kProxyRole) + BaseString(u"|") + BaseString(I::IID);
  auto stub = Object::Create<Stub>(stubClass.c_str());
  auto proxy = Object::Create<I>(proxyClass.c_str());
  if (!stub || !proxy) return {};
  // The stub is given its target before the proxy is joined to it through Loopback.
  stub->SetTarget(object);
  proxy.template Cast<Proxy>()->SetTarget(MakeObject<Loopback>(stub, BaseString(I::IID)));
  return proxy;
}

// Common dialogs that remember what they were given.
class Recorder final
    : public Object::Impl<Recorder, Gui::CommonDialogs, Gui::AuthenticationDialog> {
 public:
  // Each call stores what it was given in the public fields below and returns a fixed answer:
  // Retry, the last button's index, or UsePassword with the password "typed".
  void ShowError(const Error& error, uint64_t owner) override {
    shown = error.GetLayers();
    this->owner = owner;
  }
  int32_t MessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                     uint32_t style) override {
    this->owner = owner;
    box = text.ToUtf8() + "|" + caption.ToUtf8() + "|" + std::to_string(style);
    return Gui::Button::Retry;
  }
  int32_t GeneralMessageBox(uint64_t owner, const BaseString& text, const BaseString& caption,
                            uint32_t icon, const std::vector<BaseString>& buttons, uint32_t flags,
                            uint32_t helpContext, const BaseString& checkBoxCaption,
                            bool& checkBoxState) override {
    this->owner = owner;
    box = text.ToUtf8() + "|" + caption.ToUtf8() + "|" + std::to_string(icon) + "|";
    for (const BaseString& b : buttons) box += b.ToUtf8() + ",";
    box += "|" + std::to_string(flags) + "|" + std::to_string(helpContext) + "|" +
           checkBoxCaption.ToUtf8() + "|" + (checkBoxState ? "1" : "0");
    // The state is flipped so the test can see a changed value come back: true goes in and false
    // comes out.
    checkBoxState = !checkBoxState;
    // With two buttons this returns 1; with no buttons it returns -1.
    return int32_t(buttons.size()) - 1;
  }
  uint32_t Ask(uint64_t owner, const BaseString& archivePath, bool archiveHasPassword,
               BaseString& password) override {
    this->owner = owner;
    asked = archivePath.ToUtf8() + (archiveHasPassword ? " password " : " none ") +
            password.ToUtf8();
    password = u"typed";
    return Gui::AuthAnswer::UsePassword;
  }
  std::vector<Error::Layer> shown;
  uint64_t owner = 0;
  std::string box;
  std::string asked;
};

TEST(DialogTables, TheCommonDialogsTravelWithTheirArguments) {
  auto recorder = MakeObject<Recorder>();
  auto common = Looped<Gui::CommonDialogs>(AsBase(recorder));
  auto auth = Looped<Gui::AuthenticationDialog>(AsBase(recorder));
  ASSERT_TRUE(common);
  ASSERT_TRUE(auth);

  // An error arrives as its layers: code and description each.
  Error error = Error::Internal("io", ErrorCode::Internal, "io-read(%s)", "x");
  error.AddLayer(0xE7580016, u"The file exists already.");
  common->ShowError(error, 0x1122334455667788ull);
  ASSERT_EQ(recorder->shown.size(), 2u);
  EXPECT_EQ(recorder->shown[0].code, ErrorCode::Internal);
  EXPECT_EQ(recorder->shown[0].text, BaseString(u"io-read(x)"));
  EXPECT_EQ(recorder->shown[1].code, 0xE7580016u);
  EXPECT_EQ(recorder->shown[1].text, BaseString(u"The file exists already."));
  EXPECT_EQ(recorder->owner, 0x1122334455667788ull);
  // A default Error arrives with no layers, clearing what was recorded before.
  common->ShowError(Error(), 1);
  EXPECT_TRUE(recorder->shown.empty());

  EXPECT_EQ(common->MessageBox(7, u"text", u"caption", Gui::Style::AbortRetryIgnore),
            Gui::Button::Retry);
  EXPECT_EQ(recorder->box, "text|caption|2");
  EXPECT_EQ(recorder->owner, 7u);

  // The general box: every argument goes, the check box's state comes back.
  bool checked = true;
  EXPECT_EQ(common->GeneralMessageBox(8, u"t", u"c", 0x30, {u"One", u"Two"}, 0x11000, 42, u"Again",
                                      checked),
            1);
  // 0x30 shows as 48 and 0x11000 as 69632. Each button is followed by a comma, and the check box
  // is recorded as it was sent ("1") before the flip.
  EXPECT_EQ(recorder->box, "t|c|48|One,Two,|69632|42|Again|1");
  EXPECT_FALSE(checked);
  EXPECT_EQ(recorder->owner, 8u);

  // The password goes both ways.
  BaseString password = u"given";
  EXPECT_EQ(auth->Ask(9, u"a.sa", true, password), Gui::AuthAnswer::UsePassword);
  EXPECT_EQ(recorder->asked, "a.sa password given");
  EXPECT_EQ(password, BaseString(u"typed"));
}

TEST(DialogTables, TheOperationDialogsAndTheProgressTravelWithTheirArguments) {
  auto backend = Object::CreateObject(u"CID_Gui::NonInteractiveOperationDialogs", nullptr);
  backend.Cast<Gui::OperationDialogsSetup>()->SetPolicies(Gui::OverwritePolicy::SkipAll,
                                                          Gui::ErrorPolicy::Stop);
  auto script = backend.Cast<Gui::ScriptedDialogs>();
  auto dialogs = Looped<Gui::OperationDialogs>(backend);
  ASSERT_TRUE(dialogs);
  EXPECT_EQ(dialogs->GetOverwritePolicy(), Gui::OverwritePolicy::SkipAll);
  EXPECT_EQ(dialogs->GetErrorPolicy(), Gui::ErrorPolicy::Stop);
  script->QueueAnswer(Answer::OverwriteAll);
  script->QueueAnswer(Answer::IgnoreAll);
  // Queued answers are consumed in order: the first by the overwrite question, the second by the
  // error question.
  EXPECT_EQ(dialogs->AskOverwrite(u"x\\y", false), Answer::OverwriteAll);
  EXPECT_EQ(dialogs->AskError(u"one", u"two", u"p", false), Answer::IgnoreAll);

  auto progress = Looped<Gui::ProgressDialog>(AsBase(dialogs->CreateProgressDialog(u"Run")));
  ASSERT_TRUE(progress);
  // The cancel is set for item 1, so IsCancelled is false during "first" and true once "second"
  // starts.
  script->CancelDuringItem(1);
  progress->SetTotal(3, Gui::KindCopy);
  progress->StartItem(u"first", 12);
  progress->SetBusy(true);
  progress->SetBusy(false);
  progress->FinishItem(Gui::ItemStatus::Skipped);
  EXPECT_FALSE(progress->IsCancelled());
  // The non-interactive backend reports itself as not visible.
  EXPECT_FALSE(progress->IsVisible());
  progress->StartItem(u"second", 0);
  EXPECT_TRUE(progress->IsCancelled());
  progress->FinishItem(Gui::ItemStatus::Failed);
  progress->End(4);
  EXPECT_EQ(script->GetTranscript(),
            (std::vector<std::string>{"overwrite? x\\y multi", "error? one | two | p multi",
                                      "dialog Run", "total 3 5", "start first 12", "busy 1",
                                      "busy 0", "finish Skipped", "start second 0",
                                      "finish Failed", "end 4"}));
}

TEST(DialogTables, TheProxysRunModalRunsTheWorkOnTheCallersThread) {
  auto backend = Object::Create<Gui::OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
  auto progress = Looped<Gui::ProgressDialog>(AsBase(backend->CreateProgressDialog(u"Run")));
  ASSERT_TRUE(progress);
  std::thread::id ranOn;
  // The work runs inside RunModal on this thread. RunModal returns the result of the first End;
  // the later End is still recorded in the transcript.
  EXPECT_EQ(progress->RunModal([&] {
    ranOn = std::this_thread::get_id();
    progress->End(9);
    progress->End(10);  // the first result counts
  }),
            9u);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // A dialog that has already run cannot run again, and raises an error with the text code
  // "progress-dlg-reused".
  EXPECT_TRUE(HasTextCode(Caught([&] { progress->RunModal([] {}); }), "progress-dlg-reused"));

  // Work that ends no dialog: Cancel.
  auto other = Looped<Gui::ProgressDialog>(AsBase(backend->CreateProgressDialog(u"Other")));
  EXPECT_EQ(other->RunModal([] {}), Answer::Cancel);
  // Both End calls appear in the transcript, while the second dialog, which ended nothing, shows
  // only its opening line.
  EXPECT_EQ(backend.Cast<Gui::ScriptedDialogs>()->GetTranscript(),
            (std::vector<std::string>{"dialog Run", "end 9", "end 10", "dialog Other"}));
}

}  // namespace
