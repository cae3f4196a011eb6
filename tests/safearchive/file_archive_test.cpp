// The file archive's life cycle: opening, creating, closing, the closed check
// on every operation, probing and the errors users see.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "durev/Error.h"
#include "durev/Nls.h"
#include "durev/Object.h"
#include "tests/safearchive/ArchiveTestSupport.h"

namespace SafeArchiveTest {
namespace {

using SafeArchive::EncryptionMethod;
using SafeArchive::FileArchive;

// Checked with HasText, so the closed text may sit in any layer of the error, and it is the
// English text expected among the language texts below.
const BaseString kClosedText = u"Operation cannot be done because the file archive is closed.";
// Compared exactly with the text of the last entry in GetLayers when a missing file is opened.
const BaseString kNotOpened = u"Archive file was not opened. Read/write access to file was denied.";

// Holds only the folder and the path, so each test decides whether its archive starts closed, is
// created or is reopened.
class FileArchiveTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir, so dir is built first and the path can be taken from it.
  std::string archivePath = dir / "a.sa";
};

// Every operation that needs an open archive checks for one first.
TEST_F(FileArchiveTest, OperationsOnAClosedArchiveFailWithTheClosedError) {
  // A newly made object has never been opened, so every call in the table meets the closed state.
  auto archive = NewArchive();
  // Each entry pairs a name for the failure message with a call; the arguments (a missing disk
  // path, Move's mode 7, a null stream) never matter, because every call is expected to end with
  // the closed error.
  const std::vector<std::pair<const char*, std::function<void(FileArchive&)>>> calls = {
      {"Close", [](FileArchive& a) { a.Close(); }},
      {"HasPassword", [](FileArchive& a) { a.HasPassword(); }},
      {"SetPassword", [](FileArchive& a) { a.SetPassword(u"x"); }},
      {"GetUserKeys", [](FileArchive& a) { a.GetUserKeys(); }},
      {"SetUserKeys", [](FileArchive& a) { a.SetUserKeys({}, {}); }},
      {"ListDirectory", [](FileArchive& a) { a.ListDirectory(u""); }},
      {"GetFileInfo", [](FileArchive& a) { a.GetFileInfo(u"f"); }},
      {"Exists", [](FileArchive& a) { a.Exists(u"f"); }},
      {"IsDirectory", [](FileArchive& a) { a.IsDirectory(u"f"); }},
      {"CreateDirectory", [](FileArchive& a) { a.CreateDirectory(u"d", false); }},
      {"RemoveDirectory", [](FileArchive& a) { a.RemoveDirectory(u"d"); }},
      {"StoreFile", [](FileArchive& a) { a.StoreFile(u"/nonexistent", u"", false); }},
      {"ExtractFile", [](FileArchive& a) { a.ExtractFile(u"f", u"/nonexistent", false); }},
      {"DeleteFile", [](FileArchive& a) { a.DeleteFile(u"f"); }},
      {"SetAttributes", [](FileArchive& a) { a.SetAttributes(u"f", 1); }},
      {"Move", [](FileArchive& a) { a.Move(u"f", u"g", 7); }},
      {"OpenStream", [](FileArchive& a) { a.OpenStream(u"f"); }},
      {"WriteFromStream", [](FileArchive& a) { a.WriteFromStream(u"f", nullptr, 0, false); }},
      {"GetArchiveId", [](FileArchive& a) { a.GetArchiveId(); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      // Close is in the table too: closing an object that is not open is itself the closed error.
      call(*archive);
      ADD_FAILURE() << name << " succeeded on a closed archive";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveClosed) << name;
      EXPECT_TRUE(HasText(e, kClosedText)) << name;
    }
  }
  // Neither of these needs an open archive.
  archive->DeleteOnClose();
  // Both calls sit outside any try, so a throw from either one fails the test.
  archive->SetSignal(nullptr);
}

// Users see the texts in their own language; each of the 22 has its own.
TEST_F(FileArchiveTest, MessagesFollowTheUserInterfaceLanguage) {
  // The creator is looked up by its class id; SetThreadLanguage returns the language it replaces,
  // which is put back at the end of each pass so later tests keep their language.
  auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  ASSERT_TRUE(creator);
  auto archive = NewArchive();
  // Distinct outer texts only: the size check after the loop holds only if every language gives a
  // text of its own.
  std::set<std::string> texts;
  for (uint32_t language : Nls::kLanguages) {
    auto previous = creator->SetThreadLanguage(creator->Create(language));
    try {
      // Throws the closed error; if it did not throw, nothing would be added and the size check
      // would fail.
      archive->HasPassword();
    } catch (const Error& e) {
      texts.insert(OuterText(e));
      // For language 1031 the exact text is pinned as well.
      if (language == 1031) {
        EXPECT_EQ(OuterText(e),
                  "Der Vorgang kann nicht ausgeführt werden, weil das Dateiarchiv geschlossen ist.");
      }
    }
    creator->SetThreadLanguage(previous);
  }
  EXPECT_EQ(texts.size(), std::size(Nls::kLanguages));
  // The set holds UTF-8 strings, hence ToUtf8 on the English text.
  EXPECT_TRUE(texts.count(kClosedText.ToUtf8()));
}

TEST_F(FileArchiveTest, CreatedArchiveOpensAgainWithItsPassword) {
  {
    // A password with a non-ASCII letter must open the archive again as it was given; the scope
    // ends so the first object is gone before the same path is reopened.
    auto archive = CreateArchive(archivePath, u"pässword");
    archive->CreateDirectory(u"docs", false);
    archive->Close();
  }
  auto archive = NewArchive();
  archive->Open(Wide(archivePath), {}, u"pässword", false, {});
  EXPECT_TRUE(archive->HasPassword());
  EXPECT_TRUE(archive->IsDirectory(u"docs"));
  archive->Close();
  // A closed object can be opened again.
  archive->Open(Wide(archivePath), {}, u"pässword", false, {});
  archive->Close();
}

TEST_F(FileArchiveTest, OpenOnAnOpenArchiveIsRefusedAndLeavesItOpen) {
  auto archive = CreateArchive(archivePath);
  try {
    // CreateArchive left the object open, so this Open meets an open archive.
    archive->Open(Wide(archivePath), {}, u"secret", false, {});
    FAIL() << "second Open succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Internal);
    // Exactly one layer: the refusal adds nothing on top of its own text code and module tag.
    ASSERT_EQ(e.GetLayerCount(), 1u);
    EXPECT_EQ(e.GetLayers()[0].textCode, "filearchive-arch-opened");
    EXPECT_EQ(e.GetLayers()[0].moduleTag, "cache");
  }
  // The empty path is the root, so this succeeds only while the archive is still open.
  EXPECT_TRUE(archive->Exists(u""));
  archive->Close();
}

// Authentication: a non-empty password decides; an empty one means the keys,
// even when no key is given.
TEST_F(FileArchiveTest, EmptyPasswordUsesTheKeysAndAWrongPasswordFails) {
  // CreateArchive uses the password "secret" by default, which is the one that opens it at the end
  // of this test.
  CreateArchive(archivePath)->Close();
  auto archive = NewArchive();
  // An empty password takes the key path with no keys, so it fails exactly like a wrong password.
  for (const BaseString& password : {BaseString(u""), BaseString(u"wrong")}) {
    try {
      archive->Open(Wide(archivePath), {}, password, false, {});
      FAIL() << "opened with '" << password.ToUtf8() << "'";
    } catch (const Error& e) {
      EXPECT_TRUE(e.HasCode(ErrorCode::AuthenticationFailed)) << e.what();
    }
    // The failed open leaves the object closed and usable.
    EXPECT_THROW(archive->HasPassword(), Error);
  }
  archive->Open(Wide(archivePath), {}, u"secret", false, {});
  archive->Close();
}

TEST_F(FileArchiveTest, OpeningAMissingFileAddsTheAccessLayer) {
  auto archive = NewArchive();
  try {
    archive->Open(Wide(dir / "missing.sa"), {}, u"secret", false, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetLayers().back().code, 0xE7210000u);
    EXPECT_EQ(e.GetLayers().back().text, kNotOpened);
  }
  // Open without the create flag must not leave a file behind when it fails.
  EXPECT_FALSE(DiskFileExists(dir / "missing.sa"));
}

TEST_F(FileArchiveTest, CreatingWithAnUnknownCipherNumberFailsAndCreatesNothing) {
  auto archive = NewArchive();
  try {
    // The create flag is set with cipher number 3 and an empty password; the error has to come
    // before anything is written.
    archive->Open(Wide(archivePath), {}, u"", true, {3, 128});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e),
              "The file you are trying to open is encrypted by an unsupported method or is not a "
              "encrypted archive.");
  }
  EXPECT_FALSE(DiskFileExists(archivePath));
}

TEST_F(FileArchiveTest, PlainArchiveOpensWithoutCredentials) {
  {
    auto archive = NewArchive();
    // CipherNone with size 0 and no password makes an unencrypted archive, so the empty password
    // below needs no keys, unlike the encrypted archive above.
    archive->Open(Wide(archivePath), {}, u"", true, {SafeArchive::CipherNone, 0});
    archive->Close();
  }
  auto archive = NewArchive();
  archive->Open(Wide(archivePath), {}, u"", false, {});
  EXPECT_FALSE(archive->HasPassword());
  EXPECT_TRUE(archive->GetUserKeys().empty());
  archive->Close();
}

// An archive created with the default password and holding a 5000-byte file "f", for tests that
// need open content.
class OpenArchiveTest : public FileArchiveTest {
 protected:
  void SetUp() override {
    archive = CreateArchive(archivePath);
    WriteDiskFile(dir / "f", PatternBytes(5000, 1));
    archive->StoreFile(Wide(dir / "f"), u"", false);
  }
  // The null check covers tests that drop the archive themselves; errors are swallowed because a
  // test may already have closed it, and Close on a closed archive throws.
  void TearDown() override {
    if (archive) {
      try {
        archive->Close();
      } catch (const Error&) {
      }
    }
  }
  FacePtr<FileArchive> archive;
};

TEST_F(OpenArchiveTest, CloseIsRefusedWhileAStreamLivesAndSucceedsAfter) {
  // A live stream counts as an open file, which blocks Close.
  auto stream = archive->OpenStream(u"f");
  try {
    archive->Close();
    FAIL() << "closed with a stream open";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e), "File archive cannot be closed because some files are still opened.");
  }
  // Still open and usable, the stream too.
  EXPECT_TRUE(archive->Exists(u"f"));
  Binary data;
  EXPECT_EQ(stream->Read(10, data), 10u);
  // Releasing the stream is what lets the following Close succeed.
  stream.Reset();
  archive->Close();
  EXPECT_THROW(archive->Exists(u"f"), Error);
}

TEST_F(OpenArchiveTest, DeleteOnCloseDeletesTheFileOnlyWhenCloseSucceeds) {
  // The flag is set before the Close that fails, so the test checks that the flag survives that
  // failure.
  archive->DeleteOnClose();
  auto stream = archive->OpenStream(u"f");
  EXPECT_THROW(archive->Close(), Error);
  EXPECT_TRUE(DiskFileExists(archivePath));
  stream.Reset();
  archive->Close();  // the flag survived the failed Close
  EXPECT_FALSE(DiskFileExists(archivePath));
  // The flag is spent: the next archive on this object is kept.
  archive = CreateArchive(archivePath);
  archive->Close();
  EXPECT_TRUE(DiskFileExists(archivePath));
  // Cleared so TearDown does not close an archive that is already closed.
  archive = nullptr;
}

TEST_F(OpenArchiveTest, OpenClearsAnEarlierDeleteOnClose) {
  archive->Close();
  // Allowed on a closed object, as the first test shows; the Open that follows must discard it.
  archive->DeleteOnClose();
  archive->Open(Wide(archivePath), {}, u"secret", false, {});
  archive->Close();
  EXPECT_TRUE(DiskFileExists(archivePath));
  archive = nullptr;
}

TEST_F(OpenArchiveTest, MoveWithAnUnknownModeDoesNothing) {
  // 3 is a mode Move does not handle: no error is thrown and nothing moves.
  archive->Move(u"f", u"g", 3);
  EXPECT_TRUE(archive->Exists(u"f"));
  EXPECT_FALSE(archive->Exists(u"g"));
  archive->Move(u"f", u"g", SafeArchive::MoveRename);
  EXPECT_TRUE(archive->Exists(u"g"));
}

TEST_F(OpenArchiveTest, ExistsAndIsDirectory) {
  archive->CreateDirectory(u"d", false);
  // The root (empty path) exists and is a folder.
  EXPECT_TRUE(archive->Exists(u""));
  EXPECT_TRUE(archive->Exists(u"d"));
  EXPECT_TRUE(archive->Exists(u"f"));
  EXPECT_FALSE(archive->Exists(u"nothing"));
  EXPECT_TRUE(archive->IsDirectory(u""));
  EXPECT_TRUE(archive->IsDirectory(u"d"));
  EXPECT_FALSE(archive->IsDirectory(u"f"));
  try {
    // Unlike Exists, IsDirectory throws for a missing path instead of returning false.
    archive->IsDirectory(u"nothing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e), "File on disk or in archive does not exist.");
  }
}

TEST_F(OpenArchiveTest, PasswordCanBeChangedAndRemoved) {
  // The change is written to the file: after Close the old password no longer opens it.
  archive->SetPassword(u"other");
  archive->Close();
  EXPECT_THROW(archive->Open(Wide(archivePath), {}, u"secret", false, {}), Error);
  archive->Open(Wide(archivePath), {}, u"other", false, {});
  EXPECT_TRUE(archive->HasPassword());
  // An empty password removes the password; the archive stays open for TearDown.
  archive->SetPassword(u"");
  EXPECT_FALSE(archive->HasPassword());
}

TEST_F(OpenArchiveTest, ProbeReadsTheHeaderEvenOfAnOpenArchive) {
  // The outputs start out stale, so the empty keyIds afterwards shows the probe replaces the list
  // rather than adding to it.
  bool hasPassword = false;
  SafeArchive::ArchiveId id{};
  std::vector<Binary> keyIds{Binary::FromString("stale")};
  // A second object that is never opened reads the header while the fixture's object holds the
  // file open.
  auto prober = NewArchive();
  const EncryptionMethod method = prober->ProbeArchive(Wide(archivePath), hasPassword, id, keyIds);
  // The archive made by CreateArchive with its default password uses AES with 256 bits.
  EXPECT_EQ(method, (EncryptionMethod{SafeArchive::CipherAes, 256}));
  EXPECT_TRUE(hasPassword);
  EXPECT_TRUE(keyIds.empty());
  EXPECT_EQ(id, archive->GetArchiveId());
  // The id must be a real one, not the all-zero default.
  EXPECT_NE(id, SafeArchive::ArchiveId{});
}

TEST_F(FileArchiveTest, ProbeOfAMissingOrForeignFile) {
  auto archive = NewArchive();
  bool hasPassword;
  SafeArchive::ArchiveId id;
  std::vector<Binary> keyIds;
  try {
    archive->ProbeArchive(Wide(dir / "missing.sa"), hasPassword, id, keyIds);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e), "Archive file does not exist.");
  }
  // A short file and a longer one, neither an archive: both must fail, and with a text other than
  // the one for a missing file.
  for (uint32_t size : {100u, 0x101000u}) {
    WriteDiskFile(dir / "foreign", PatternBytes(size, size));
    try {
      archive->ProbeArchive(Wide(dir / "foreign"), hasPassword, id, keyIds);
      FAIL() << size;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
      EXPECT_NE(OuterText(e), "Archive file does not exist.");
    }
  }
}

// User keys: an archive made for two users opens with either private key, not
// with a stranger's; the identifiers are those given.
class UserKeyTest : public FileArchiveTest {
 protected:
  // The key pairs are made once for the whole suite, kept behind static pointers and deleted in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    alice = new UserKeyPair(MakeUserKeyPair());
    bob = new UserKeyPair(MakeUserKeyPair());
    carol = new UserKeyPair(MakeUserKeyPair());
  }
  static void TearDownTestSuite() {
    delete alice;
    delete bob;
    delete carol;
  }
  static SafeArchive::UserKey Key(const char* id, const Binary& blob) {
    return {Binary::FromString(id), blob};
  }
  // Opens and closes again; false on a failed authentication.
  bool Opens(const std::vector<SafeArchive::UserKey>& keys, const BaseString& password = u"") {
    auto archive = NewArchive();
    try {
      archive->Open(Wide(archivePath), keys, password, false, {});
    } catch (const Error& e) {
      EXPECT_TRUE(e.HasCode(ErrorCode::AuthenticationFailed)) << e.what();
      return false;
    }
    archive->Close();
    return true;
  }
  static UserKeyPair *alice, *bob, *carol;
};
UserKeyPair *UserKeyTest::alice, *UserKeyTest::bob, *UserKeyTest::carol;

TEST_F(UserKeyTest, ArchiveOpensWithTheKeysOfItsUsers) {
  auto archive = NewArchive();
  // Created with two public keys and no password, so only the keys open it; GetUserKeys returns
  // the identifiers in the order given.
  archive->Open(Wide(archivePath), {Key("alice", alice->publicKey), Key("bob", bob->publicKey)},
                u"", true, {SafeArchive::CipherAes, 128});
  EXPECT_FALSE(archive->HasPassword());
  const std::vector<Binary> ids = archive->GetUserKeys();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], Binary::FromString("alice"));
  EXPECT_EQ(ids[1], Binary::FromString("bob"));
  archive->Close();

  EXPECT_TRUE(Opens({Key("alice", alice->privateKey)}));
  // One matching entry among several keys is enough, wherever it stands in the list.
  EXPECT_TRUE(Opens({Key("carol", carol->privateKey), Key("bob", bob->privateKey)}));
  EXPECT_FALSE(Opens({Key("carol", carol->privateKey)}));
  // The identifier picks the entry: the right key under another name does not fit.
  EXPECT_FALSE(Opens({Key("bob", alice->privateKey)}));
  // No keys and no password means nothing to authenticate with.
  EXPECT_FALSE(Opens({}));
}

TEST_F(UserKeyTest, NonEmptyPasswordIgnoresTheKeys) {
  auto archive = NewArchive();
  archive->Open(Wide(archivePath), {Key("alice", alice->publicKey)}, u"pw", true,
                {SafeArchive::CipherAes, 256});
  archive->Close();
  EXPECT_TRUE(Opens({}, u"pw"));
  EXPECT_FALSE(Opens({Key("alice", alice->privateKey)}, u"wrong"));
  // With an empty password the keys are used, so the key added at creation still opens the
  // archive.
  EXPECT_TRUE(Opens({Key("alice", alice->privateKey)}));
}

TEST_F(UserKeyTest, SetUserKeysSkipsADamagedKeyAndKeepsWhatItIsTold) {
  auto archive = NewArchive();
  archive->Open(Wide(archivePath), {Key("alice", alice->publicKey)}, u"pw", true,
                {SafeArchive::CipherAes, 256});
  // Half of a valid public key serves as the damaged key.
  Binary damaged = bob->publicKey.Sub(0, bob->publicKey.GetSize() / 2);
  // The first list adds keys and the second names the identifiers kept; the damaged one is skipped
  // without an error.
  archive->SetUserKeys({Key("bob", damaged), Key("carol", carol->publicKey)},
                       {Binary::FromString("alice")});
  std::vector<Binary> ids = archive->GetUserKeys();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], Binary::FromString("alice"));
  EXPECT_EQ(ids[1], Binary::FromString("carol"));
  // Keeping nothing and adding nothing empties the table.
  archive->SetUserKeys({}, {Binary::FromString("carol")});
  ids = archive->GetUserKeys();
  ASSERT_EQ(ids.size(), 1u);
  archive->Close();
  // After Close only the kept entry opens the archive, while the password set at creation still
  // works.
  EXPECT_TRUE(Opens({Key("carol", carol->privateKey)}));
  EXPECT_FALSE(Opens({Key("alice", alice->privateKey)}));
  EXPECT_TRUE(Opens({}, u"pw"));
}

TEST_F(UserKeyTest, CreatingWithADamagedKeyFailsAndLeavesNoFile) {
  auto archive = NewArchive();
  EXPECT_THROW(archive->Open(Wide(archivePath), {Key("x", Binary::FromString("junk"))}, u"pw",
                             true, {SafeArchive::CipherAes, 256}),
               Error);
  // A failed create must remove any file it started.
  EXPECT_FALSE(DiskFileExists(archivePath));
}

// A cipher tag this system does not know: the file system either reports it
// as a cipher outside 0..2, which the probe maps to {-1, 0}, or refuses the
// archive, and that error reaches the caller unchanged.
TEST_F(FileArchiveTest, ProbeOfAnUnknownCipherTag) {
  CreateArchive(archivePath)->Close();
  // The whole file is read, its first 32 bytes replaced, and it is written back.
  Binary bytes = ReadDiskFile(archivePath);
  std::string tag = "VARN-SERPENT-256";
  tag.resize(31, ' ');
  // The 32 bytes copied are the 31 padded characters plus the string's terminating null.
  std::memcpy(bytes.GetWritableData(), tag.c_str(), 32);
  WriteDiskFile(archivePath, bytes);
  bool hasPassword;
  SafeArchive::ArchiveId id;
  std::vector<Binary> keyIds;
  try {
    // Both outcomes pass: the expected return is checked here and the expected error in the catch.
    EXPECT_EQ(NewArchive()->ProbeArchive(Wide(archivePath), hasPassword, id, keyIds),
              (EncryptionMethod{SafeArchive::CipherUnknown, 0}));
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e),
              "The file you are trying to open is encrypted by an unsupported method or is not a "
              "encrypted archive.");
  }
}

}  // namespace
}  // namespace SafeArchiveTest
