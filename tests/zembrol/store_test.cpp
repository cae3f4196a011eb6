// The identity store: first use and later checks, cards and their properties,
// what the file holds, damage, modes, and every source of the passphrase.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/PassphraseAnswers.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "vendor/zembrol/zembrol.h"

namespace {

using TestSupport::PassphraseAnswers;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// Reads the whole file as raw bytes, zero bytes included; a file that cannot be opened gives an
// empty string, which is why the leak test asserts the content is not empty before searching it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites the file in place, keeping its inode and mode.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The size is passed explicitly so that truncated or tampered copies are written byte for byte,
  // even where a byte is zero.
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Uses lstat, so a symlink reports its own mode and not its target's. The 07777 mask drops the
// file-type bits and keeps permissions plus setuid, setgid and sticky, so results compare directly
// with 0600 or 0700. A failed lstat is reported but still returns 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets its own temporary folder and its own environment, and starts with no passed
// check. The identity and every card handle it obtained are released again afterwards.
class ZembrolStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test in the process runs SetUp, so only the first Init starts the library; later calls
    // must accept ZM_E_ALREADY_STARTED.
    const int16_t started = ZM_Init(ZM_INTERFACE_VERSION);
    ASSERT_TRUE(started == ZM_OK || started == ZM_E_ALREADY_STARTED) << started;
    // Drops any check a previous test passed, so each test begins unverified.
    ASSERT_EQ(ZM_Execute(ZM_OP_FORGET, 0, 0), ZM_OK);
    ASSERT_EQ(ZM_GetIdentity(&identity_, ZM_IDENTITY_CURRENT_USER, nullptr), ZM_OK);
  }
  void TearDown() override {
    // Only handles that GetCard or NewCard recorded are released here; handles a test releases
    // itself must not be recorded.
    for (void* card : cards_) ZM_Card_Release(card);
    ZM_Id_Release(identity_);
    // Forgets again so that a check passed here cannot carry into the next test.
    ZM_Execute(ZM_OP_FORGET, 0, 0);
  }

  // Lies under dir_/data, which dataHome_ sets as XDG_DATA_HOME, so removing dir_/data wipes the
  // store completely.
  std::string Folder() const { return dir_ / "data/orrindale"; }
  std::string StoreFile() const { return Folder() + "/cards.store"; }

  // Each line of the string is one answer, and the answers are available only for this one call.
  // The default flag forces a question even when a check has already passed.
  int16_t Verify(const std::string& lines, int32_t flags = ZM_VERIFY_ASK_AGAIN) {
    PassphraseAnswers answers(lines);
    return ZM_Execute(ZM_OP_VERIFY, flags, 0);
  }
  // On first use the passphrase is asked twice, so it is supplied twice. Because this is an ASSERT
  // in a void helper, a failure ends the helper only, not the calling test.
  void CreateStore(const std::string& passphrase = "correct horse") {
    ASSERT_EQ(Verify(passphrase + "\n" + passphrase + "\n"), ZM_OK);
  }
  int16_t GetCard(const char* name, void** card) {
    // The application id is fixed at 1001 for every helper call. Only a successful lookup is
    // recorded, so TearDown never releases a handle it was not given.
    const int16_t status = ZM_Id_GetCard(identity_, name, 1001, ZM_CARD_BY_NAME, card);
    if (status == ZM_OK) cards_.push_back(*card);
    return status;
  }
  void* NewCard(const char* name) {
    void* card = nullptr;
    EXPECT_EQ(ZM_Id_CreateCard(identity_, name, 1001, &card), ZM_OK);
    cards_.push_back(card);
    return card;
  }
  std::string Property(void* card, int32_t prop) {
    uint32_t length = 0;
    // Two calls: the first passes no buffer and size 0 to learn the length, and the second fills a
    // string of exactly that size.
    EXPECT_EQ(ZM_Card_GetProperty(card, prop, nullptr, 0, &length), ZM_OK);
    std::string value(length, '\0');
    EXPECT_EQ(ZM_Card_GetProperty(card, prop, value.data(), length, &length), ZM_OK);
    return value;
  }

  // Members are initialised in declaration order, so dir_ has to come before dataHome_, which
  // builds its path from dir_.
  TempDir dir_{"zembrol"};
  ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  ScopedEnv cost_{"ZEMBROL_SCRYPT_N", "1024"};
  // Both are set empty, so an askpass program or descriptor named in the shell running the tests
  // cannot answer. Tests that need one set it themselves.
  ScopedEnv noAskpass_{"SAFEARCHIVE_ASKPASS", ""};
  ScopedEnv noFd_{"SAFEARCHIVE_PASSPHRASE_FD", ""};
  void* identity_ = nullptr;
  std::vector<void*> cards_;
};

TEST_F(ZembrolStore, FirstUseAsksTwiceAndCreatesTheStoreOnlyOnAgreement) {
  struct Case {
    const char* answers;
    int16_t status;
  };
  // The cases are a matching pair, a pair that differs, an empty first answer, input that ends
  // after one answer, and no input at all. Only the matching pair may create the file.
  for (const Case& c : {Case{"one\none\n", ZM_OK}, Case{"one\ntwo\n", ZM_E_REFUSED},
                        Case{"\n", ZM_E_CANCELLED}, Case{"one\n", ZM_E_CANCELLED},
                        Case{"", ZM_E_CANCELLED}}) {
    SCOPED_TRACE(c.answers);
    // Every case must meet a first use, so the previous case's store and its passed check are both
    // removed.
    std::filesystem::remove_all(dir_ / "data");
    ZM_Execute(ZM_OP_FORGET, 0, 0);
    EXPECT_EQ(Verify(c.answers), c.status);
    // Besides the 0 and 1 checked here, ZM_Store_Exists can also return an error code; see the
    // unsafe-modes test.
    EXPECT_EQ(ZM_Store_Exists(), c.status == ZM_OK ? 1 : 0);
  }
}

TEST_F(ZembrolStore, ReopeningChecksThePassphrase) {
  CreateStore("correct horse");
  struct Case {
    const char* answers;
    int16_t status;
  };
  // The answer that is off by one letter must be refused. The CRLF answer must pass, so a trailing
  // carriage return on a descriptor line is not part of the passphrase.
  for (const Case& c : {Case{"correct horse\n", ZM_OK}, Case{"correct horsf\n", ZM_E_REFUSED},
                        Case{"\n", ZM_E_CANCELLED}, Case{"", ZM_E_CANCELLED},
                        Case{"correct horse\r\n", ZM_OK}}) {
    SCOPED_TRACE(c.answers);
    EXPECT_EQ(Verify(c.answers), c.status);
    // A refused check leaves nothing unlocked.
    void* card = nullptr;
    // A missing card separates the two states: NOT_FOUND proves the store is open, NOT_VERIFIED
    // proves it is not. Cases run in order, so the refused case right after the passed one also
    // shows that a refusal drops the earlier passed check.
    EXPECT_EQ(GetCard("TL1", &card), c.status == ZM_OK ? ZM_E_NOT_FOUND : ZM_E_NOT_VERIFIED);
  }
}

TEST_F(ZembrolStore, APassedCheckLastsUntilForgottenOrAskedAgain) {
  CreateStore();
  // Nothing to answer with: the passed check answers by itself.
  EXPECT_EQ(Verify("", 0), ZM_OK);
  // ASK_AGAIN ignores the passed check and asks; with no input that is a cancel.
  EXPECT_EQ(Verify("", ZM_VERIFY_ASK_AGAIN), ZM_E_CANCELLED);
  EXPECT_EQ(Verify("correct horse\n", 0), ZM_OK);
  ASSERT_EQ(ZM_Execute(ZM_OP_FORGET, 0, 0), ZM_OK);
  // After FORGET, flag 0 has no passed check to rely on, so it asks and finds no input.
  EXPECT_EQ(Verify("", 0), ZM_E_CANCELLED);
  // Another store (the environment changed) needs its own check.
  EXPECT_EQ(Verify("correct horse\n", 0), ZM_OK);
  // Pointing XDG_DATA_HOME elsewhere means another store file; the check passed for the first
  // store must not open it.
  ScopedEnv other("XDG_DATA_HOME", dir_ / "other");
  EXPECT_EQ(Verify("", 0), ZM_E_CANCELLED);
}

TEST_F(ZembrolStore, CardsAndPropertiesRoundTrip) {
  void* card = nullptr;
  // With no store and no check yet, lookups are refused before any search for the name.
  EXPECT_EQ(GetCard("TL1", &card), ZM_E_NOT_VERIFIED);
  CreateStore();
  EXPECT_EQ(GetCard("TL1", &card), ZM_E_NOT_FOUND);
  void* created = NewCard("TL1");
  void* twice = nullptr;
  // Name and application together identify a card, so a second create with the same pair gets
  // EXISTS.
  EXPECT_EQ(ZM_Id_CreateCard(identity_, "TL1", 1001, &twice), ZM_E_EXISTS);
  EXPECT_EQ(ZM_Card_SetProperty(created, ZM_TYPE_STRING, ZM_PROP_NAME, "TL1", -1), ZM_OK);
  // The length 15 is given explicitly so that the embedded zero bytes stay part of the value; the
  // record checks that binary data comes back unchanged.
  const std::string record("\x03\0\0\0pub\x04\0\0\0priv", 15);
  EXPECT_EQ(ZM_Card_SetProperty(created, ZM_TYPE_BINARY, ZM_PROP_DATA, record.data(),
                                static_cast<int32_t>(record.size())),
            ZM_OK);

  // A second handle, and a new check from the file, see the same values.
  ASSERT_EQ(Verify("correct horse\n"), ZM_OK);
  ASSERT_EQ(GetCard("TL1", &card), ZM_OK);
  EXPECT_EQ(Property(card, ZM_PROP_NAME), "TL1");
  EXPECT_EQ(Property(card, ZM_PROP_DATA), record);
  uint32_t length = 0;
  char small[4];
  // A 4-byte buffer is too small for the 15-byte value. The call fails, yet it still reports the
  // needed length, so a caller can size a buffer and retry.
  EXPECT_EQ(ZM_Card_GetProperty(card, ZM_PROP_DATA, small, sizeof small, &length),
            ZM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, record.size());
  // 7 is used here only as an id that no property was stored under.
  EXPECT_EQ(ZM_Card_GetProperty(card, 7, nullptr, 0, &length), ZM_E_NOT_FOUND);
  // Same name, other application: another card.
  void* otherApp = nullptr;
  // Called directly rather than through GetCard, since there is no handle to record.
  EXPECT_EQ(ZM_Id_GetCard(identity_, "TL1", 1002, ZM_CARD_BY_NAME, &otherApp), ZM_E_NOT_FOUND);

  EXPECT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "new", 3), ZM_OK);
  // The write went through the second handle and is read back through the first, so handles to the
  // same card see each other's changes.
  EXPECT_EQ(Property(created, ZM_PROP_DATA), "new");
  EXPECT_EQ(ZM_Card_Delete(card), ZM_OK);
  // After the card is deleted through one handle, the other handle still exists, but its reads
  // find nothing.
  EXPECT_EQ(ZM_Card_GetProperty(created, ZM_PROP_DATA, nullptr, 0, &length), ZM_E_NOT_FOUND);
  void* gone = nullptr;
  EXPECT_EQ(GetCard("TL1", &gone), ZM_E_NOT_FOUND);
}

TEST_F(ZembrolStore, HandlesAndArgumentsAreChecked) {
  CreateStore();
  void* card = NewCard("TL1");
  int dummy = 0;
  uint32_t length = 0;
  void* out = nullptr;
  // The address of a local int is not a handle the library gave out, and it must be rejected
  // rather than used.
  EXPECT_EQ(ZM_Card_GetProperty(&dummy, ZM_PROP_DATA, nullptr, 0, &length), ZM_E_INVALID);
  EXPECT_EQ(ZM_Card_GetProperty(card, ZM_PROP_DATA, nullptr, 0, nullptr), ZM_E_INVALID);
  EXPECT_EQ(ZM_Id_GetCard(&dummy, "TL1", 1001, ZM_CARD_BY_NAME, &out), ZM_E_INVALID);
  EXPECT_EQ(ZM_Id_GetCard(identity_, "", 1001, ZM_CARD_BY_NAME, &out), ZM_E_INVALID);
  // 256 characters is too long a name, so the accepted maximum is below 256.
  EXPECT_EQ(ZM_Id_CreateCard(identity_, std::string(256, 'n').c_str(), 1001, &out), ZM_E_INVALID);
  EXPECT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, nullptr, 4), ZM_E_INVALID);
  // One byte over 1 MiB (1048577 bytes) gives TOO_LARGE rather than INVALID, so values are capped
  // at no more than 1 MiB.
  const std::string big((1u << 20) + 1, 'x');
  EXPECT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, big.data(),
                                static_cast<int32_t>(big.size())),
            ZM_E_TOO_LARGE);
  EXPECT_EQ(ZM_Execute(9, 0, 0), ZM_E_INVALID);
  EXPECT_EQ(ZM_Init(ZM_INTERFACE_VERSION), ZM_E_ALREADY_STARTED);
  // The library is already started, yet the wrong version gives INVALID, not ALREADY_STARTED, so
  // the version is checked first.
  EXPECT_EQ(ZM_Init(ZM_INTERFACE_VERSION + 1), ZM_E_INVALID);
  // A released handle is unknown from then on.
  void* extra = nullptr;
  ASSERT_EQ(ZM_Id_GetCard(identity_, "TL1", 1001, ZM_CARD_BY_NAME, &extra), ZM_OK);
  EXPECT_EQ(ZM_Card_Release(extra), ZM_OK);
  // A second release of the same handle is refused. extra is not recorded in cards_, so TearDown
  // does not release it a third time.
  EXPECT_EQ(ZM_Card_Release(extra), ZM_E_INVALID);

  void* value = nullptr;
  void* identity = nullptr;
  // Asking for the value as well returns a non-empty, NUL-terminated string that the caller frees
  // with ZM_Free.
  ASSERT_EQ(ZM_GetIdentity(&identity, ZM_IDENTITY_CURRENT_USER, &value), ZM_OK);
  ASSERT_NE(value, nullptr);
  EXPECT_GT(std::string(static_cast<const char*>(value)).size(), 0u);
  EXPECT_EQ(ZM_Free(value), ZM_OK);
  EXPECT_EQ(ZM_Id_Release(identity), ZM_OK);
  // 2 is used here only as an identity kind that is not accepted.
  EXPECT_EQ(ZM_GetIdentity(&identity, 2, nullptr), ZM_E_INVALID);
}

TEST_F(ZembrolStore, TheFileHoldsNeitherRecordNorPassphraseNorNames) {
  const std::string passphrase = "passphrase-that-must-not-leak";
  CreateStore(passphrase);
  void* card = NewCard("card-name-that-must-not-leak");
  const std::string record = "record-bytes-that-must-not-leak-0123456789";
  ASSERT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, record.data(),
                                static_cast<int32_t>(record.size())),
            ZM_OK);
  const std::string file = ReadFile(StoreFile());
  ASSERT_FALSE(file.empty());
  // The first 8 bytes of the record are searched for as well, so even a partly stored plaintext is
  // caught.
  for (const std::string& secret :
       {passphrase, record, std::string("card-name-that-must-not-leak"), record.substr(0, 8)}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  // Nothing but the store is left in the folder (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    names.push_back(entry.path().filename());
  }
  // A listing with exactly one entry also shows that writing the store leaves no temporary or
  // backup file behind.
  EXPECT_EQ(names, std::vector<std::string>{"cards.store"});
}

TEST_F(ZembrolStore, ATruncatedStoreIsRefusedAtEveryLength) {
  CreateStore();
  void* card = NewCard("TL1");
  ASSERT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "0123456789", 10), ZM_OK);
  const std::string whole = ReadFile(StoreFile());
  // Tries every length from the empty file up to one byte short. All three calls must report
  // damage, including a read under the already passed check, so reads go back to the file each
  // time.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    WriteFile(StoreFile(), whole.substr(0, length));
    uint32_t size = 0;
    EXPECT_EQ(ZM_Card_GetProperty(card, ZM_PROP_DATA, nullptr, 0, &size), ZM_E_CORRUPT);
    EXPECT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "x", 1), ZM_E_CORRUPT);
    EXPECT_EQ(Verify("correct horse\n"), ZM_E_CORRUPT);
    // The intact copy is restored and checked again before the next length, because the damaged
    // check may have dropped the passed state.
    WriteFile(StoreFile(), whole);
    ASSERT_EQ(Verify("correct horse\n"), ZM_OK);
  }
  // Once every refused write is over, the value is unchanged, so no write landed in a damaged
  // file.
  EXPECT_EQ(Property(card, ZM_PROP_DATA), "0123456789");
}

TEST_F(ZembrolStore, ATamperedByteIsRefusedWherever) {
  CreateStore();
  void* card = NewCard("TL1");
  ASSERT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "0123456789", 10), ZM_OK);
  const std::string whole = ReadFile(StoreFile());
  for (size_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE(at);
    std::string tampered = whole;
    // XOR with 0x41 flips bits 0 and 6, so the byte always changes; a byte 0x30, for example,
    // becomes 0x71.
    tampered[at] = static_cast<char>(tampered[at] ^ 0x41);
    WriteFile(StoreFile(), tampered);
    // Under the passed check: damage, or a store that is no longer the one checked.
    uint32_t size = 0;
    const int16_t read = ZM_Card_GetProperty(card, ZM_PROP_DATA, nullptr, 0, &size);
    // The flipped byte may make the file unreadable, or may leave a readable file that is no
    // longer the one this check was passed for; either answer is accepted.
    EXPECT_TRUE(read == ZM_E_CORRUPT || read == ZM_E_NOT_VERIFIED) << read;
    // A new check: damage, or a passphrase that does not fit what the header now says.
    const int16_t check = Verify("correct horse\n");
    EXPECT_TRUE(check == ZM_E_CORRUPT || check == ZM_E_REFUSED) << check;
    WriteFile(StoreFile(), whole);
    ASSERT_EQ(Verify("correct horse\n"), ZM_OK);
  }
  EXPECT_EQ(Property(card, ZM_PROP_DATA), "0123456789");
}

TEST_F(ZembrolStore, FolderAndFileArePrivateAndOthersAreRefused) {
  // With the umask at 0 nothing is masked at creation, so the 0700 and 0600 seen below are modes
  // the library sets itself.
  const mode_t oldMask = umask(0);
  CreateStore();
  umask(oldMask);
  EXPECT_EQ(ModeOf(Folder()), 0700u);
  EXPECT_EQ(ModeOf(StoreFile()), 0600u);
  void* card = NewCard("TL1");
  ASSERT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "v", 1), ZM_OK);
  // A write replaces the content, and the file must still be 0600 afterwards.
  EXPECT_EQ(ModeOf(StoreFile()), 0600u);

  const std::string saved = dir_ / "saved.store";
  // The copy lives outside the store folder, so it survives the remove_all that restores each
  // case.
  std::filesystem::copy_file(StoreFile(), saved);
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Each case loosens a single thing: group read, write by others, a folder open to others, or a
  // file or folder replaced by a symlink.
  const std::vector<Case> cases = {
      {"file readable by the group", [&] { chmod(StoreFile().c_str(), 0640); }},
      {"file writable by others", [&] { chmod(StoreFile().c_str(), 0602); }},
      {"folder open to others", [&] { chmod(Folder().c_str(), 0755); }},
      {"file is a link", [&] {
         std::filesystem::remove(StoreFile());
         std::filesystem::create_symlink(saved, StoreFile());
       }},
      {"folder is a link", [&] {
         std::filesystem::rename(Folder(), dir_ / "real");
         std::filesystem::create_directory_symlink(dir_ / "real", Folder());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    uint32_t size = 0;
    EXPECT_EQ(ZM_Card_GetProperty(card, ZM_PROP_DATA, nullptr, 0, &size), ZM_E_UNSAFE);
    EXPECT_EQ(Verify("correct horse\n"), ZM_E_UNSAFE);
    // Here ZM_Store_Exists returns the error code rather than 0 or 1.
    EXPECT_EQ(ZM_Store_Exists(), ZM_E_UNSAFE);
    // Put things right again.
    std::filesystem::remove_all(Folder());  // a link goes, not what it names
    std::filesystem::remove_all(dir_ / "real");
    // The folder and file are made again with explicit chmod calls, because create_directories and
    // copy_file do not set 0700 and 0600 on their own.
    std::filesystem::create_directories(Folder());
    chmod(Folder().c_str(), 0700);
    std::filesystem::copy_file(saved, StoreFile());
    chmod(StoreFile().c_str(), 0600);
    ASSERT_EQ(Verify("correct horse\n"), ZM_OK);
  }
}

TEST_F(ZembrolStore, AnAskpassProgramAnswersWhenNoDescriptorIsNamed) {
  CreateStore("from askpass");
  const std::string prompts = dir_ / "prompts";
  struct Case {
    const char* what;
    std::string script;
    int16_t status;
  };
  const std::vector<Case> cases = {
      {"answers", "printf '%s\\n' \"$1\" >> " + prompts + "; echo 'from askpass'; echo more", ZM_OK},
      {"wrong answer", "echo 'not it'", ZM_E_REFUSED},
      {"declines", "echo 'from askpass'; exit 1", ZM_E_CANCELLED},
      {"answers nothing", "exit 0", ZM_E_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program = dir_ / "askpass.sh";
    // The script is rewritten for each case and made executable right after, so every case runs
    // only its own script.
    dir_.Write("askpass.sh", "#!/bin/sh\n" + c.script + "\n");
    chmod(program.c_str(), 0700);
    ScopedEnv askpass("SAFEARCHIVE_ASKPASS", program);
    // Called directly, without PassphraseAnswers, so the askpass program is the only source of
    // answers.
    EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), c.status);
  }
  // The prompt came as the program's one argument.
  EXPECT_EQ(dir_.Read("prompts"), "Passphrase for your identity store: \n");

  ScopedEnv missing("SAFEARCHIVE_ASKPASS", dir_ / "no-such-program");
  // A program that cannot be run cancels, just as one that declines.
  EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_E_CANCELLED);
  // A named descriptor comes first.
  EXPECT_EQ(Verify("from askpass\n"), ZM_OK);
}

TEST_F(ZembrolStore, ADescriptorThatCannotBeReadLeavesNoWayToAsk) {
  CreateStore();
  // None of these values names a readable descriptor. The result is NOT_VERIFIED rather than
  // CANCELLED, so a named descriptor that cannot be read does not fall back to another source.
  for (const char* value : {"abc", "-1", "987654"}) {
    SCOPED_TRACE(value);
    ScopedEnv fd("SAFEARCHIVE_PASSPHRASE_FD", value);
    EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_E_NOT_VERIFIED);
  }
}

TEST_F(ZembrolStore, WithoutTerminalOrOtherSourceNoCheckIsPossible) {
  CreateStore();
  // The store exists but its check is dropped, so the child has to ask.
  ZM_Execute(ZM_OP_FORGET, 0, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    // _exit keeps the child from running the test framework's exit handlers. The exit code carries
    // only whether the expected status came back.
    _exit(ZM_Execute(ZM_OP_VERIFY, 0, 0) == ZM_E_NOT_VERIFIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // NOT_VERIFIED, not CANCELLED: with no terminal, no askpass and no descriptor there is no source
  // to ask at all.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Reads what the child writes on the terminal until `text` shows up (or 10 s
// pass); with an empty text, only what is there already.
std::string ReadUntil(int master, const std::string& text) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With an empty text the loop ends at the first poll that finds nothing ready; otherwise it goes
  // on until the text appears or the deadline passes.
  while ((text.empty() || seen.find(text) == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // A zero timeout takes only what is already buffered. A 100 ms wait keeps re-checking the
    // deadline while the child is still writing.
    const int ready = poll(&p, 1, text.empty() ? 0 : 100);
    if (ready == 0 && text.empty()) break;
    // A poll error is retried until the deadline, like a timeout.
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    // An error or end of input on the master ends the read with what has been seen so far.
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

TEST_F(ZembrolStore, TheTerminalAsksWithoutEchoAndGetsItsModeBackEvenOnASignal) {
  CreateStore();
  struct Case {
    const char* what;
    bool answer;  // else SIGTERM while the question is open
  };
  for (const Case& c : {Case{"answered", true}, Case{"signalled", false}}) {
    SCOPED_TRACE(c.what);
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slaveName = ptsname(master);
    // The parent keeps its own slave descriptor so it can read the terminal's mode with tcgetattr
    // while the child runs.
    const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A session of its own whose controlling terminal is the pseudo-terminal.
      setsid();
      // After setsid the child leads a new session with no terminal, so opening the slave without
      // O_NOCTTY makes it the controlling terminal.
      if (open(slaveName.c_str(), O_RDWR) < 0) _exit(100);
      const int16_t status = ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0);
      // Exit code 0 only on ZM_OK, so any other status shows as a non-zero code in the parent's
      // waitpid result.
      _exit(status == ZM_OK ? 0 : 100 - status);
    }
    const std::string prompt = ReadUntil(master, "Passphrase for your identity store: ");
    ASSERT_NE(prompt.find("Passphrase for your identity store: "), std::string::npos) << prompt;
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    // The mode is read once the prompt has been seen, so echo must already be off by the time the
    // prompt is written.
    EXPECT_EQ(mode.c_lflag & ECHO, 0u);
    int status = 0;
    if (c.answer) {
      // 14 bytes: the 13 characters of the passphrase plus the line end.
      ASSERT_EQ(write(master, "correct horse\n", 14), 14);
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // The child has ended: all it wrote is there, the line end but not the answer.
      const std::string after = ReadUntil(master, "");
      EXPECT_NE(after.find('\n'), std::string::npos);
      EXPECT_EQ(after.find("correct"), std::string::npos) << after;
    } else {
      // The child is still waiting for an answer with echo off when the signal arrives.
      kill(child, SIGTERM);
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // Ended by the signal it got, after putting the terminal back.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    // In both cases echo must be on again, after a normal answer and after the signal alike.
    EXPECT_NE(mode.c_lflag & ECHO, 0u);
    close(slave);
    close(master);
  }
}

TEST_F(ZembrolStore, ChangingThePassphraseKeepsTheCards) {
  {
    PassphraseAnswers answers("old\n");
    // With no store yet, changing the passphrase fails with NOT_FOUND even though an answer is
    // available.
    EXPECT_EQ(ZM_Store_ChangePassphrase(), ZM_E_NOT_FOUND);
  }
  CreateStore("old");
  void* card = NewCard("TL1");
  ASSERT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "kept", 4), ZM_OK);
  const std::string before = ReadFile(StoreFile());
  struct Case {
    const char* answers;
    int16_t status;
  };
  // The cases are a wrong current passphrase, a new passphrase that differs from its repeat, and
  // an empty new passphrase. After each one the file must match byte for byte.
  for (const Case& c : {Case{"wrong\nnew\nnew\n", ZM_E_REFUSED},
                        Case{"old\nnew\nnot new\n", ZM_E_REFUSED}, Case{"old\n\n", ZM_E_CANCELLED}}) {
    SCOPED_TRACE(c.answers);
    PassphraseAnswers answers(c.answers);
    EXPECT_EQ(ZM_Store_ChangePassphrase(), c.status);
    EXPECT_EQ(ReadFile(StoreFile()), before);
  }
  {
    PassphraseAnswers answers("old\nnew\nnew\n");
    ASSERT_EQ(ZM_Store_ChangePassphrase(), ZM_OK);
  }
  // The check stays passed under the new key.
  EXPECT_EQ(Property(card, ZM_PROP_DATA), "kept");
  // The rewritten file is still 0600.
  EXPECT_EQ(ModeOf(StoreFile()), 0600u);
  // The old passphrase is now refused.
  EXPECT_EQ(Verify("old\n"), ZM_E_REFUSED);
  EXPECT_EQ(Verify("new\n"), ZM_OK);
  EXPECT_EQ(Property(card, ZM_PROP_DATA), "kept");
}

TEST_F(ZembrolStore, ACheckPassedBeforeAnotherProcessChangedThePassphraseNoLongerOpens) {
  CreateStore("old");
  void* card = NewCard("TL1");
  const std::string before = ReadFile(StoreFile());
  {
    PassphraseAnswers answers("old\nnew\nnew\n");
    ASSERT_EQ(ZM_Store_ChangePassphrase(), ZM_OK);
  }
  const std::string after = ReadFile(StoreFile());
  // This process holds the key of the old file, and the new file is put in place.
  WriteFile(StoreFile(), before);
  ASSERT_EQ(Verify("old\n"), ZM_OK);
  // The changed file replaces it, while the process still holds the check passed for the old one.
  WriteFile(StoreFile(), after);
  uint32_t size = 0;
  EXPECT_EQ(ZM_Card_GetProperty(card, ZM_PROP_NAME, nullptr, 0, &size), ZM_E_NOT_VERIFIED);
  // Flag 0 finds no passed check for this file and asks, so the old check is gone, not just
  // unusable for reads.
  EXPECT_EQ(Verify("", 0), ZM_E_CANCELLED);
  EXPECT_EQ(Verify("new\n", 0), ZM_OK);
}

// A prompt function that answers from a script and notes what it was asked.
struct PromptScript {
  // One scripted reply per question, taken in order through next. The status is returned exactly
  // as given, even one the library does not know.
  struct Reply {
    int32_t status;
    std::string answer;
  };
  std::vector<Reply> replies;
  // Each question records its prompt, the calling thread and the buffer size offered, so tests can
  // check all three afterwards.
  std::vector<std::string> prompts;
  std::vector<std::thread::id> threads;
  std::vector<uint32_t> sizes;
  size_t next = 0;
  // Calls the library from inside the prompt, and notes what it answered.
  bool callInside = false;
  std::vector<int16_t> insideStatuses;

  static int32_t Answer(void* context, const char* prompt, void* answer, uint32_t answerSize,
                        uint32_t* answerLength) {
    // The context is the PromptScript the callback was registered with.
    auto& script = *static_cast<PromptScript*>(context);
    script.prompts.push_back(prompt);
    script.threads.push_back(std::this_thread::get_id());
    script.sizes.push_back(answerSize);
    // These calls happen while the library is waiting on this question; their statuses are kept
    // for the test to check.
    if (script.callInside) {
      script.insideStatuses.push_back(ZM_Execute(ZM_OP_VERIFY, 0, 0));
      script.insideStatuses.push_back(ZM_SetPrompt(nullptr, nullptr));
      script.insideStatuses.push_back(ZM_Init(ZM_INTERFACE_VERSION));
    }
    // Questions beyond the script are cancelled.
    if (script.next >= script.replies.size()) return ZM_PROMPT_CANCELLED;
    const Reply& reply = script.replies[script.next++];
    *answerLength = static_cast<uint32_t>(reply.answer.size());
    if (reply.answer.size() <= answerSize) {
      std::memcpy(answer, reply.answer.data(), reply.answer.size());
    }
    return reply.status;
  }
};

// The script is the library's prompt for the life of the object.
class ScopedPrompt {
 public:
  // Copying is deleted, so one object both installs the prompt and, in its destructor, unsets it.
  explicit ScopedPrompt(PromptScript& script) {
    EXPECT_EQ(ZM_SetPrompt(&PromptScript::Answer, &script), ZM_OK);
  }
  ~ScopedPrompt() { EXPECT_EQ(ZM_SetPrompt(nullptr, nullptr), ZM_OK); }
  ScopedPrompt(const ScopedPrompt&) = delete;
  ScopedPrompt& operator=(const ScopedPrompt&) = delete;
};

PromptScript::Reply Answered(std::string answer) { return {ZM_PROMPT_ANSWERED, std::move(answer)}; }

TEST_F(ZembrolStore, APromptIsAskedBeforeTheUsualSources) {
  // The descriptor holds the passphrase too; the prompt leaves it unread.
  PassphraseAnswers answers("right\n");
  PromptScript script;
  script.replies = {Answered("right"), Answered("right"), Answered("right")};
  {
    ScopedPrompt prompt(script);
    // Two questions for the new store and one for the ASK_AGAIN check below use all three replies;
    // the flag-0 check in between asks nothing.
    ASSERT_EQ(ZM_Execute(ZM_OP_VERIFY, 0, 0), ZM_OK);  // first use: asked twice
    EXPECT_EQ(ZM_Store_Exists(), 1);
    // A passed check asks nothing.
    EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, 0, 0), ZM_OK);
    EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_OK);
  }
  EXPECT_EQ(script.prompts,
            (std::vector<std::string>{"New passphrase for your identity store: ",
                                      "Repeat the new passphrase: ",
                                      "Passphrase for your identity store: "}));
  // Every question offered a 64 KiB (65536-byte) buffer.
  EXPECT_EQ(script.sizes, (std::vector<uint32_t>(3, 64 * 1024)));
  // Unset: the usual sources again, and the descriptor's line was still there.
  EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_OK);
  EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_E_CANCELLED);  // end of input
  // Still 3, so a prompt that has been unset is never called.
  EXPECT_EQ(script.prompts.size(), 3u);
}

TEST_F(ZembrolStore, ThePromptsAnswerDecides) {
  CreateStore("right");
  struct Case {
    const char* what;
    PromptScript::Reply reply;
    int16_t status;
    bool descriptorAsked;
  };
  // The answer is taken exactly as given, so a trailing newline makes it wrong. A status the
  // library does not know cancels. 65536 bytes fit and are simply a wrong passphrase; 65537 bytes
  // give TOO_LARGE. Only NOT_HANDLED passes the question on to the descriptor.
  const std::vector<Case> cases = {
      {"answered", Answered("right"), ZM_OK, false},
      {"wrong answer", Answered("wrong"), ZM_E_REFUSED, false},
      {"taken as it is, line end and all", Answered("right\n"), ZM_E_REFUSED, false},
      {"empty answer", Answered(""), ZM_E_CANCELLED, false},
      {"cancelled", {ZM_PROMPT_CANCELLED, "right"}, ZM_E_CANCELLED, false},
      {"an unknown status", {7, "right"}, ZM_E_CANCELLED, false},
      {"the longest answer", Answered(std::string(64 * 1024, 'x')), ZM_E_REFUSED, false},
      {"longer than the buffer", Answered(std::string(64 * 1024 + 1, 'x')), ZM_E_TOO_LARGE, false},
      {"not handled", {ZM_PROMPT_NOT_HANDLED, "wrong"}, ZM_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassphraseAnswers answers("right\n");
    PromptScript script;
    script.replies = {c.reply};
    {
      ScopedPrompt prompt(script);
      EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), c.status);
    }
    EXPECT_EQ(script.prompts.size(), 1u);
    // What the descriptor still holds tells whether it was asked.
    EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0),
              c.descriptorAsked ? ZM_E_CANCELLED : ZM_OK);
  }
  // Not handled where there is no other source: nothing to ask.
  PromptScript script;
  // NOT_HANDLED with no usable descriptor leaves no source to ask, so the result is NOT_VERIFIED
  // rather than a cancel.
  script.replies = {{ZM_PROMPT_NOT_HANDLED, ""}};
  ScopedEnv fd("SAFEARCHIVE_PASSPHRASE_FD", "not a descriptor");
  ScopedPrompt prompt(script);
  EXPECT_EQ(ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0), ZM_E_NOT_VERIFIED);
}

TEST_F(ZembrolStore, ANullPromptUnsetsAndTheContextGoesWithIt) {
  CreateStore("right");
  PromptScript script;
  script.replies = {Answered("wrong")};
  ASSERT_EQ(ZM_SetPrompt(&PromptScript::Answer, &script), ZM_OK);
  // A null function unsets the prompt even when a context is passed.
  ASSERT_EQ(ZM_SetPrompt(nullptr, &script), ZM_OK);
  EXPECT_EQ(Verify("right\n"), ZM_OK);
  EXPECT_TRUE(script.prompts.empty());
  // Set again, the last one set is asked.
  PromptScript other;
  other.replies = {Answered("right")};
  // The prompt set through ScopedPrompt afterwards replaces this one, so only the last prompt set
  // is asked.
  ASSERT_EQ(ZM_SetPrompt(&PromptScript::Answer, &script), ZM_OK);
  ScopedPrompt prompt(other);
  // No descriptor lines are given, so only the prompt can answer.
  EXPECT_EQ(Verify(""), ZM_OK);
  EXPECT_TRUE(script.prompts.empty());
  EXPECT_EQ(other.prompts.size(), 1u);
}

TEST_F(ZembrolStore, ChangingThePassphraseAsksThePromptToo) {
  CreateStore("old");
  void* card = NewCard("TL1");
  ASSERT_EQ(ZM_Card_SetProperty(card, ZM_TYPE_BINARY, ZM_PROP_DATA, "kept", 4), ZM_OK);
  PromptScript script;
  script.replies = {Answered("old"), Answered("new"), Answered("new")};
  {
    ScopedPrompt prompt(script);
    ASSERT_EQ(ZM_Store_ChangePassphrase(), ZM_OK);
  }
  // Three questions in order: the current passphrase, then the new one, then its repeat.
  EXPECT_EQ(script.prompts,
            (std::vector<std::string>{"Current passphrase for your identity store: ",
                                      "New passphrase for your identity store: ",
                                      "Repeat the new passphrase: "}));
  EXPECT_EQ(Verify("new\n"), ZM_OK);
  EXPECT_EQ(Property(card, ZM_PROP_DATA), "kept");
}

TEST_F(ZembrolStore, ThePromptRunsOnTheAskingThreadAndCannotCallTheLibrary) {
  CreateStore("right");
  PromptScript script;
  script.replies = {Answered("right")};
  script.callInside = true;
  ScopedPrompt prompt(script);
  // The thread writes status and asking, and join makes both visible to the test before they are
  // read.
  int16_t status = 1;
  std::thread::id asking;
  std::thread other([&] {
    asking = std::this_thread::get_id();
    status = ZM_Execute(ZM_OP_VERIFY, ZM_VERIFY_ASK_AGAIN, 0);
  });
  other.join();
  EXPECT_EQ(status, ZM_OK);
  ASSERT_EQ(script.threads.size(), 1u);
  // The question was asked on the thread that made the call, not on the test's own thread.
  EXPECT_EQ(script.threads[0], asking);
  // Refused rather than left waiting for the lock the asking call holds.
  EXPECT_EQ(script.insideStatuses,
            (std::vector<int16_t>{ZM_E_INVALID, ZM_E_INVALID, ZM_E_INVALID}));
  // The library is usable again once the question is over.
  void* card = nullptr;
  EXPECT_EQ(GetCard("TL1", &card), ZM_E_NOT_FOUND);
}

TEST(ZembrolLibrary, ExportsOnlyTheEntryPointsOfItsHeader) {
  // The library file is named by ZEMBROL_LIBRARY_PATH. Only symbols the library itself defines are
  // listed, so entry points it takes from other libraries do not count.
  const std::string command = "nm -D --defined-only '" + std::string(ZEMBROL_LIBRARY_PATH) + "'";
  std::set<std::string> names;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (const size_t space = s.rfind(' '); space != std::string::npos) names.insert(s.substr(space + 1));
  }
  pclose(p);
  const std::set<std::string> expected = {
      "ZM_Init", "ZM_GetIdentity", "ZM_Execute", "ZM_Id_GetCard", "ZM_Id_CreateCard",
      "ZM_Card_GetProperty", "ZM_Card_SetProperty", "ZM_Card_Delete", "ZM_Card_Release",
      "ZM_Id_Release", "ZM_Free", "ZM_Store_Exists", "ZM_Store_ChangePassphrase",
      "ZM_SetPrompt"};
  // Set equality fails both on a missing entry point and on any extra exported symbol.
  EXPECT_EQ(names, expected);
}

}  // namespace
