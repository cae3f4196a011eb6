// The identity store's question of a service, asked in the process that waits
// for the service's reply: remote_test_server, in a session of its own (no
// terminal) and with no passphrase source of its own, opens an archive made
// with the user's own key through its archive cache; the passphrase comes
// from this process, the way this process would ask it for itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"
#include "safearchive/FileArchive.h"
#include "safearchive/FileArchiveCache.h"
#include "safearchive/FileArchiveCacheImpl.h"
#include "safearchive/UserDataHolderZMImpl.h"
#include "tests/remote/ServerProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "vendor/zembrol/zembrol.h"

namespace {

using namespace Object::Remote;
using namespace SafeArchive;
using TestSupport::ScopedEnv;

const std::string kLibraryFolder = std::string(SA_BINARY_DIR) + "/lib";
const std::string kLibrary = kLibraryFolder + "/orrindale/libzembrol.so";
constexpr char kPassphrase[] = "the user's own passphrase";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers on a pipe named by SAFEARCHIVE_PASSPHRASE_FD (this process only: the
// pipe is closed on exec and the server was started before), keeping its
// read end to tell what was left unread.
class Answers {
 public:
  explicit Answers(const std::string& lines) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (!lines.empty() &&
        ::write(fds[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
      throw std::runtime_error("pipe write");
    }
    ::close(fds[1]);
    readFd_ = fds[0];
    env_.emplace("SAFEARCHIVE_PASSPHRASE_FD", std::to_string(readFd_));
  }
  ~Answers() {
    env_.reset();
    ::close(readFd_);
  }
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // What nobody read (the write end is closed: this reads to the end).
  std::string Left() {
    std::string left;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(readFd_, buffer, sizeof buffer)) > 0) left.append(buffer, size_t(n));
    return left;
  }

 private:
  int readFd_ = -1;
  std::optional<ScopedEnv> env_;
};

// What an open gave: "archive", "null", or the error's layers.
std::string Outcome(const std::function<FacePtr<FileArchive>()>& open) {
  try {
    return open() ? "archive" : "null";
  } catch (const Error& e) {
    std::ostringstream out;
    out << "error";
    for (const Error::Layer& layer : e.GetLayers()) {
      out << " [" << std::hex << layer.code << " " << layer.textCode << "]";
    }
    return out.str();
  }
}

class RemotePassphrase : public ::testing::Test {
 protected:
  RemotePassphrase() : name_("passphrase-" + std::to_string(::getpid())) {}

  void SetUp() override {
    // The server finds the identity store library as an installed host would:
    // through the machine's LibPaths setting.
    std::filesystem::create_directories(dir_ / "xdg/tolmarine");
    dir_.Write("xdg/tolmarine/properties.ini",
               "[SOFTWARE\\Tolmarine]\nLibPaths=" + kLibraryFolder + "\n");
    ::mkdir((dir_ / "run").c_str(), 0700);
    library_ = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    ASSERT_NO_FATAL_FAILURE(MakeArchive());
    server_.emplace(name_, true);
    ASSERT_EQ(server_->FirstLine(), "ready");
    ASSERT_NO_FATAL_FAILURE(ServerCannotAskItself());
  }
  void TearDown() override {
    if (library_ != nullptr) ::dlclose(library_);
  }

  BaseString ArchivePath() const { return Wide(dir_ / "mine.sa"); }

  // A store with the user's key pair and an archive made with it, by this
  // process; then this process forgets the check and the key again.
  void MakeArchive() {
    auto cache = LocalCache();
    {
      Answers answers(std::string(kPassphrase) + "\n" + kPassphrase + "\n");
      auto archive = cache->OpenArchive(ArchivePath(), true, u"", {CipherAes, 256}, false);
      ASSERT_TRUE(archive);
      archive->CreateDirectory(u"docs", false);
    }
    cache->LockAll(0, false, false);
    Forget();
  }
  FacePtr<FileArchiveCacheImpl> LocalCache() {
    FileArchiveCacheImpl::ClearCachedKeys();
    auto cache = MakeObject<FileArchiveCacheImpl>();
    cache->SetHolder(AsBase(
        MakeObject<Tolmarine::UserDataHolderZMImpl>(std::vector<std::string>{kLibrary})));
    return cache;
  }
  void Forget() {
    auto execute = reinterpret_cast<ZM_Execute_t>(::dlsym(library_, "ZM_Execute"));
    ASSERT_NE(execute, nullptr);
    ASSERT_EQ(execute(ZM_OP_FORGET, 0, 0), ZM_OK);
    FileArchiveCacheImpl::ClearCachedKeys();
  }

  // The server has no terminal, and neither a descriptor nor a program to
  // ask the passphrase from.
  void ServerCannotAskItself() {
    const std::string proc = "/proc/" + std::to_string(server_->Pid());
    std::istringstream stat(ReadWhole(proc + "/stat"));
    std::string field;
    // pid (comm) state ppid pgrp session tty_nr: comm holds no space here.
    for (int i = 0; i < 7; ++i) stat >> field;
    EXPECT_EQ(field, "0") << "the server has a controlling terminal";
    std::string environ = ReadWhole(proc + "/environ");
    std::istringstream variables(environ);
    std::string variable;
    while (std::getline(variables, variable, '\0')) {
      for (const char* name : {"SAFEARCHIVE_PASSPHRASE_FD=", "SAFEARCHIVE_ASKPASS="}) {
        if (variable.rfind(name, 0) == 0) {
          EXPECT_EQ(variable, name);
        }
      }
    }
  }

  FacePtr<FileArchiveCache> RemoteCache() {
    return Object::CreateObjectByName(kClient, kFileArchiveCacheClsid, FileArchiveCache::IID,
                                      Wide(name_))
        .CheckedCast<FileArchiveCache>("test");
  }
  FacePtr<FileArchive> OpenThere(const FacePtr<FileArchiveCache>& cache) {
    return cache->OpenArchive(ArchivePath(), false, u"", {}, false);
  }

  TestSupport::TempDir dir_{"sa-remote-passphrase"};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_ / "run"};
  ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  ScopedEnv configDirs_{"XDG_CONFIG_DIRS", dir_ / "xdg"};
  ScopedEnv cost_{"ZEMBROL_SCRYPT_N", "1024"};
  ScopedEnv english_{"LC_ALL", "C"};
  // Neither is set for the server; each test gives this process its own.
  ScopedEnv noAskpass_{"SAFEARCHIVE_ASKPASS", ""};
  ScopedEnv noFd_{"SAFEARCHIVE_PASSPHRASE_FD", ""};
  std::string name_;
  void* library_ = nullptr;
  std::optional<RemoteTest::ServerProcess> server_;
};

TEST_F(RemotePassphrase, TheServersArchiveCacheOpensWithThePassphraseAskedHere) {
  auto cache = RemoteCache();
  {
    Answers answers(std::string(kPassphrase) + "\n");
    auto archive = OpenThere(cache);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->IsDirectory(u"docs"));
    EXPECT_EQ(answers.Left(), "");  // the line was read here
  }
  EXPECT_TRUE(cache->FindArchive(ArchivePath()));
  // The server keeps its passed check, as any process does: nothing is asked
  // for the next open.
  cache->LockArchive(ArchivePath(), 0, false);
  EXPECT_FALSE(cache->FindArchive(ArchivePath()));
  Answers none("");
  EXPECT_TRUE(OpenThere(cache));
  cache->LockAll(0, false, false);
}

TEST_F(RemotePassphrase, TheCallersAskpassProgramGetsTheStoresQuestion) {
  const std::string program = dir_ / "askpass.sh";
  dir_.Write("askpass.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir_ / "prompts") +
                               "'\necho \"" + kPassphrase + "\"\n");
  ::chmod(program.c_str(), 0700);
  ScopedEnv askpass("SAFEARCHIVE_ASKPASS", program);
  auto cache = RemoteCache();
  EXPECT_TRUE(OpenThere(cache));
  EXPECT_EQ(dir_.Read("prompts"), "Passphrase for your identity store: \n");
  cache->LockAll(0, false, false);
}

TEST_F(RemotePassphrase, AWrongPassphraseIsRefused) {
  auto cache = RemoteCache();
  {
    Answers answers("not the passphrase\n");
    EXPECT_FALSE(OpenThere(cache));
    EXPECT_EQ(answers.Left(), "");
  }
  EXPECT_FALSE(cache->FindArchive(ArchivePath()));
  EXPECT_FALSE(cache->HasOpenItems(false));
  // A refused check is not kept: the right passphrase opens afterwards.
  Answers answers(std::string(kPassphrase) + "\n");
  EXPECT_TRUE(OpenThere(cache));
  cache->LockAll(0, false, false);
}

TEST_F(RemotePassphrase, ACancelledQuestionLeavesTheArchiveClosedAsInProcess) {
  for (const char* lines : {"\n", ""}) {  // an empty answer, and end of input
    SCOPED_TRACE(lines);
    // What the same open gives in this process.
    std::string here;
    {
      auto local = LocalCache();
      Answers answers(lines);
      here = Outcome([&] { return local->OpenArchive(ArchivePath(), false, u"", {}, false); });
      local->LockAll(0, false, false);
    }
    EXPECT_EQ(here, "null");
    auto cache = RemoteCache();
    Answers answers(lines);
    EXPECT_EQ(Outcome([&] { return OpenThere(cache); }), here);
    EXPECT_EQ(answers.Left(), "");
    EXPECT_FALSE(cache->FindArchive(ArchivePath()));
    EXPECT_FALSE(cache->HasOpenItems(false));
  }
  // The server can still ask afterwards.
  Answers answers(std::string(kPassphrase) + "\n");
  EXPECT_TRUE(OpenThere(RemoteCache()));
  RemoteCache()->LockAll(0, false, false);
}

}  // namespace
