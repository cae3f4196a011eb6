// The file system operations: results, persistence across reopening, and
// every refusal with its message in the order the checks are made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/encrarfs/ArchiveChecker.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Message texts in the C locale; the tests compare them with the outermost message of the raised
// Error.
const char kExists[] = "File on disk or in archive exist already.";
const char kMissing[] = "File on disk or in archive does not exist.";
const char kPathMissing[] = "Path on disk or in archive does not exist.";
const char kParentMissing[] = "Parent directory does not exist.";
const char kReadOnly[] = "File or directory is read only.";
const char kParentReadOnly[] = "Parent directory is read only.";
const char kStillOpen[] = "File cannot be overwritten or deleted because it is still opened.";
const char kNotEmpty[] = "The directory you are trying to delete is not empty.";
const char kOwnSubfolder[] = "Folder cannot be moved into its own subfolder.";
const char kUnsupported[] =
    "The file you are trying to open is encrypted by an unsupported method or is not a encrypted "
    "archive.";
const char kAuthFailed[] = "Archive file was not opened. Authentication failed.";

// call must throw. A code of Internal is accepted as it stands; any other code must be
// ArchiveCorrupted, so a refusal carrying AuthenticationFailed fails the code check.
void ExpectRefusal(const std::function<void()>& call, const std::string& message) {
  const Error e = ErrorOf(call);
  const uint32_t code = (e.GetCode() == ErrorCode::Internal) ? ErrorCode::Internal : ErrorCode::ArchiveCorrupted;
  EXPECT_EQ(e.GetCode(), code);
  EXPECT_EQ(Outer(e), message);
}

// Narrows each entry name so gmock string matchers can compare them; order is kept.
std::vector<std::string> Names(const std::vector<EntryInfo>& infos) {
  std::vector<std::string> names;
  for (const EntryInfo& info : infos) names.push_back(Narrow(info.name.str()));
  return names;
}

// A plain archive with:
//   file, rofile (read-only), d\x, d\sub\, ro\ (read-only) with ro\f, ro\sub\,
//   roempty\ (read-only, empty)
class FileSystemTest : public ::testing::Test {
 protected:
  // Read-only attributes are set only after the children exist, because once ro is read-only,
  // adding ro\f or ro\sub would be refused with kParentReadOnly.
  void SetUp() override {
    file_ = NewFile();
    fs_ = Factory()->Create(file_, u"", {}, kPlain);
    WriteFile(fs_, u"file", Text("content"));
    WriteFile(fs_, u"rofile", Text("ro"));
    fs_->SetAttributes(u"rofile", AttributeReadOnly);
    fs_->CreateDirectory(u"d", false);
    WriteFile(fs_, u"d\\x", Text("x"));
    fs_->CreateDirectory(u"d\\sub", false);
    fs_->CreateDirectory(u"ro", false);
    WriteFile(fs_, u"ro\\f", Text("f"));
    fs_->CreateDirectory(u"ro\\sub", false);
    fs_->SetAttributes(u"ro", AttributeReadOnly);
    fs_->CreateDirectory(u"roempty", false);
    fs_->SetAttributes(u"roempty", AttributeReadOnly);
  }
  // Drops the open instance before opening file_ again, so the checks that follow read what was
  // stored in the bytes.
  void Reopen() {
    fs_.Reset();
    fs_ = Factory()->OpenWithPassword(file_, u"");
  }
  // CheckArchive returns the problems it finds; an empty list is a pass.
  void ExpectSound() { EXPECT_THAT(CheckArchive(file_->Bytes(), fs_), IsEmpty()); }

  // The archive's bytes in memory; fs_ works on them and Reopen reads them back.
  FacePtr<VectorFile> file_;
  FacePtr<EncryptedArchiveFs> fs_;
};

TEST_F(FileSystemTest, GetTypeWalksOnlyThroughFolders) {
  // The root is the empty path.
  EXPECT_EQ(fs_->GetType(u""), EntryFolder);
  EXPECT_EQ(fs_->GetType(u"file"), EntryFile);
  EXPECT_EQ(fs_->GetType(u"d"), EntryFolder);
  EXPECT_EQ(fs_->GetType(u"d\\sub"), EntryFolder);
  EXPECT_EQ(fs_->GetType(u"d\\x"), EntryFile);
  EXPECT_EQ(fs_->GetType(u"missing"), EntryAbsent);
  // A file in the middle of a path ends the walk as absent.
  EXPECT_EQ(fs_->GetType(u"file\\x"), EntryAbsent);
  EXPECT_EQ(fs_->GetType(u"D"), EntryAbsent);  // letter case matters
  // "." and ".." are ordinary names with no special meaning, and no entry has either name.
  EXPECT_EQ(fs_->GetType(u"d\\."), EntryAbsent);
  EXPECT_EQ(fs_->GetType(u"d\\.."), EntryAbsent);
}

TEST_F(FileSystemTest, NamesDifferingInCaseAreDifferentEntries) {
  WriteFile(fs_, u"Name", Text("upper"));
  WriteFile(fs_, u"name", Text("lower"));
  Reopen();
  EXPECT_EQ(ReadFile(fs_, u"Name"), Text("upper"));
  EXPECT_EQ(ReadFile(fs_, u"name"), Text("lower"));
}

TEST_F(FileSystemTest, ListingIsInCodeUnitOrder) {
  fs_->CreateDirectory(u"order", false);
  // Code units: 'B' 0x42, '_' 0x5F, 'a' 0x61, 'b' 0x62, 'ä' 0xE4, so the expected order below uses
  // no case folding or locale collation.
  for (const char16_t* name : {u"b", u"\u00e4", u"B", u"a", u"_"}) WriteFile(fs_, BaseString(u"order\\") + name, Text(""));
  Reopen();
  // Narrow turns ä into its UTF-8 bytes C3 A4.
  EXPECT_THAT(Names(fs_->ListDirectory(u"order")), ElementsAre("B", "_", "a", "b", "\xc3\xa4"));
  // A name that is a prefix of another sorts first ("ro" before "roempty"), and 'e' 0x65 before
  // 'f' 0x66 puts "roempty" before "rofile".
  EXPECT_THAT(Names(fs_->ListDirectory(u"")), ElementsAre("d", "file", "order", "ro", "roempty", "rofile"));
  ExpectRefusal([&] { fs_->ListDirectory(u"missing"); }, kPathMissing);
  // Listing a file is refused like a path that does not exist.
  ExpectRefusal([&] { fs_->ListDirectory(u"file"); }, kPathMissing);
}

TEST_F(FileSystemTest, GetInfoDescribesEntries) {
  // The root has an entry of its own, with an empty name.
  const EntryInfo root = fs_->GetInfo(u"");
  EXPECT_TRUE(root.isDirectory);
  EXPECT_TRUE(root.name.empty());
  const EntryInfo x = fs_->GetInfo(u"d\\x");
  EXPECT_FALSE(x.isDirectory);
  EXPECT_EQ(Narrow(x.name.str()), "x");
  EXPECT_EQ(x.size, 1u);
  // A file written once has equal creation and modification times.
  EXPECT_EQ(x.creationTime, x.modificationTime);
  // Only checks that the clock value is recent and not zero, not the exact time.
  EXPECT_GT(x.creationTime, 1600000000u);
  ExpectRefusal([&] { fs_->GetInfo(u"d\\nothing"); }, kMissing);
}

TEST_F(FileSystemTest, CreateDirectoryRefusals) {
  ExpectRefusal([&] { fs_->CreateDirectory(u"d", false); }, kExists);
  // The root counts as existing, with or without parents.
  ExpectRefusal([&] { fs_->CreateDirectory(u"", true); }, kExists);
  ExpectRefusal([&] { fs_->CreateDirectory(u"file", true); }, kExists);
  ExpectRefusal([&] { fs_->CreateDirectory(u"nope\\x", false); }, kParentMissing);
  // A file standing where a parent folder should be is reported as a missing parent.
  ExpectRefusal([&] { fs_->CreateDirectory(u"file\\x", false); }, kParentMissing);
  // With parents, a file in the way cannot become a folder.
  ExpectRefusal([&] { fs_->CreateDirectory(u"file\\x", true); }, kParentMissing);
  ExpectRefusal([&] { fs_->CreateDirectory(u"ro\\new", false); }, kParentReadOnly);
  // The deepest existing folder decides.
  ExpectRefusal([&] { fs_->CreateDirectory(u"ro\\a\\b", true); }, kParentReadOnly);
  ExpectSound();
}

TEST_F(FileSystemTest, CreateDirectoryWithParentsMakesEveryLevel) {
  const uint64_t before = fs_->GetInfo(u"d").modificationTime;
  // One call makes all three levels p, q and r.
  fs_->CreateDirectory(u"d\\p\\q\\r", true);
  Reopen();
  for (const char16_t* path : {u"d\\p", u"d\\p\\q", u"d\\p\\q\\r"}) {
    const EntryInfo info = fs_->GetInfo(path);
    EXPECT_TRUE(info.isDirectory);
    // New folders get access time 0 and equal creation and modification times.
    EXPECT_EQ(info.accessTime, 0u);
    EXPECT_EQ(info.creationTime, info.modificationTime);
  }
  // Adding p changes d's modification time, and the new time is never earlier than before.
  EXPECT_GE(fs_->GetInfo(u"d").modificationTime, before);
  EXPECT_THAT(Names(fs_->ListDirectory(u"d\\p\\q\\r")), IsEmpty());
  // New folders take the attributes of the folder they are made in.
  fs_->SetAttributes(u"d", 0x20);
  fs_->CreateDirectory(u"d\\attr", false);
  EXPECT_EQ(fs_->GetInfo(u"d\\attr").attributes, 0x20u);
  ExpectSound();
}

TEST_F(FileSystemTest, OpenFileWriteRefusalsInOrder) {
  // Parent checks come first: "file\f" fails on its parent before any check on the name itself.
  ExpectRefusal([&] { fs_->OpenFileWrite(u"nope\\f", true); }, kParentMissing);
  ExpectRefusal([&] { fs_->OpenFileWrite(u"file\\f", true); }, kParentMissing);
  // With the second argument false, an existing file is refused.
  ExpectRefusal([&] { fs_->OpenFileWrite(u"file", false); }, kExists);
  // A folder is never replaced as a file, whatever the second argument.
  ExpectRefusal([&] { fs_->OpenFileWrite(u"d", true); }, kExists);
  ExpectRefusal([&] { fs_->OpenFileWrite(u"d", false); }, kExists);
  {
    // Read-only is reported before "still opened".
    auto reader = fs_->OpenFileRead(u"rofile");
    ExpectRefusal([&] { fs_->OpenFileWrite(u"rofile", true); }, kReadOnly);
    auto other = fs_->OpenFileRead(u"file");
    ExpectRefusal([&] { fs_->OpenFileWrite(u"file", true); }, kStillOpen);
  }
  ExpectRefusal([&] { fs_->OpenFileWrite(u"ro\\new", false); }, kParentReadOnly);
  // Replacing a file inside a read-only folder is refused even with overwrite allowed.
  ExpectRefusal([&] { fs_->OpenFileWrite(u"ro\\f", true); }, kParentReadOnly);
  ExpectSound();
}

TEST_F(FileSystemTest, NewFilesTakeTheFolderAttributesAndOverwriteKeepsTheChain) {
  // The folder's attribute word, 0x24 here, is copied to files made in it.
  fs_->SetAttributes(u"d", 0x24);
  WriteFile(fs_, u"d\\new", Text("1"));
  EXPECT_EQ(fs_->GetInfo(u"d\\new").attributes, 0x24u);
  // Overwrites the 1-byte file with 20000 bytes; both content and size must survive reopening.
  WriteFile(fs_, u"d\\new", RandomData(20000, 3), true);
  Reopen();
  EXPECT_EQ(ReadFile(fs_, u"d\\new"), RandomData(20000, 3));
  EXPECT_EQ(fs_->GetInfo(u"d\\new").size, 20000u);
  ExpectSound();
}

TEST_F(FileSystemTest, DeleteFileRefusalsInOrder) {
  ExpectRefusal([&] { fs_->DeleteFile(u"missing"); }, kMissing);
  // The root is refused as missing, not as a folder.
  ExpectRefusal([&] { fs_->DeleteFile(u""); }, kMissing);
  // A folder is refused with a text code instead of a localized message.
  ExpectRefusal([&] { fs_->DeleteFile(u"d"); }, "encrarfs-notfile");
  {
    auto reader = fs_->OpenFileRead(u"file");
    ExpectRefusal([&] { fs_->DeleteFile(u"file"); }, kStillOpen);
  }
  {
    // An open writer blocks deletion just as a reader does.
    auto writer = fs_->OpenFileWrite(u"d\\x", true);
    ExpectRefusal([&] { fs_->DeleteFile(u"d\\x"); }, kStillOpen);
  }
  ExpectRefusal([&] { fs_->DeleteFile(u"rofile"); }, kReadOnly);
  // The file itself is writable; its read-only folder decides.
  ExpectRefusal([&] { fs_->DeleteFile(u"ro\\f"); }, kParentReadOnly);
}

TEST_F(FileSystemTest, DeletedFilesGiveTheirBlocksBack) {
  // Header offset 44 holds the free block count. 300000 bytes plus the 8-byte prefix need 74
  // blocks (73 * 4096 = 299008 < 300008), and all of them must come back.
  const uint32_t freeBefore = U32(file_->Bytes(), 44);
  WriteFile(fs_, u"d\\big", RandomData(300000, 5));
  fs_->DeleteFile(u"d\\big");
  Reopen();
  EXPECT_EQ(fs_->GetType(u"d\\big"), EntryAbsent);
  EXPECT_EQ(U32(file_->Bytes(), 44), freeBefore);
  ExpectSound();
}

TEST_F(FileSystemTest, DeleteDirectoryRefusalsInOrder) {
  ExpectRefusal([&] { fs_->DeleteDirectory(u"missing", false); }, kMissing);
  // The root cannot be deleted even recursively.
  ExpectRefusal([&] { fs_->DeleteDirectory(u"", true); }, kMissing);
  ExpectRefusal([&] { fs_->DeleteDirectory(u"file", false); }, "encrarfs-notdir");
  ExpectRefusal([&] { fs_->DeleteDirectory(u"d", false); }, kNotEmpty);
  // ro is both read-only and not empty; without recursion the emptiness check comes first.
  ExpectRefusal([&] { fs_->DeleteDirectory(u"ro", false); }, kNotEmpty);
  // Only an empty folder reaches the read-only check.
  ExpectRefusal([&] { fs_->DeleteDirectory(u"roempty", false); }, kReadOnly);
  ExpectRefusal([&] { fs_->DeleteDirectory(u"ro\\sub", false); }, kParentReadOnly);
}

TEST_F(FileSystemTest, RecursiveDeleteRemovesTheTreeAndStopsAtTheFirstFailure) {
  fs_->CreateDirectory(u"t\\a\\deep", true);
  WriteFile(fs_, u"t\\a\\deep\\1", Text("1"));
  WriteFile(fs_, u"t\\b", Text("b"));
  WriteFile(fs_, u"t\\c", Text("c"));
  {
    // Holding t\b open makes the recursive delete fail partway through the tree.
    auto reader = fs_->OpenFileRead(u"t\\b");
    ExpectRefusal([&] { fs_->DeleteDirectory(u"t", true); }, kStillOpen);
  }
  // Children go in name order: "a" went before "b" refused; "c" stayed.
  EXPECT_THAT(Names(fs_->ListDirectory(u"t")), ElementsAre("b", "c"));
  // With the reader closed, the same call now succeeds on what remains.
  fs_->DeleteDirectory(u"t", true);
  // d holds a file and a subfolder, so recursion covers both kinds of entry.
  fs_->DeleteDirectory(u"d", true);
  Reopen();
  EXPECT_EQ(fs_->GetType(u"t"), EntryAbsent);
  EXPECT_EQ(fs_->GetType(u"d"), EntryAbsent);
  ExpectSound();
}

TEST_F(FileSystemTest, DeepTreesAreMadeAndDeleted) {
  std::u16string path = u"deep";
  // 200 levels below "deep", 201 folders in all, to exercise making, reading and deleting at that
  // depth.
  for (int i = 0; i < 200; ++i) path += u"\\l";
  fs_->CreateDirectory(path, true);
  WriteFile(fs_, path + u"\\leaf", Text("leaf"));
  Reopen();
  EXPECT_EQ(ReadFile(fs_, path + u"\\leaf"), Text("leaf"));
  fs_->DeleteDirectory(u"deep", true);
  EXPECT_EQ(fs_->GetType(u"deep"), EntryAbsent);
  ExpectSound();
}

TEST_F(FileSystemTest, SetAttributesAndSetTime) {
  // Neither attributes nor times can be set on the root.
  ExpectRefusal([&] { fs_->SetAttributes(u"", 0); }, kMissing);
  ExpectRefusal([&] { fs_->SetAttributes(u"missing", 0); }, kMissing);
  ExpectRefusal([&] { fs_->SetTime(u"", 0, 5); }, kMissing);
  // 0x1 | 0x80 = 0x81, which is read back after reopening.
  fs_->SetAttributes(u"rofile", 0x1 | 0x80);  // read-only does not protect the word
  // TimeCreationAndModification sets both times; TimeAccess sets only the access time.
  fs_->SetTime(u"file", TimeCreationAndModification, 1000);
  fs_->SetTime(u"file", TimeAccess, 2000);
  fs_->SetTime(u"file", 1, 3000);  // changes nothing
  Reopen();
  EXPECT_EQ(fs_->GetInfo(u"rofile").attributes, 0x81u);
  const EntryInfo info = fs_->GetInfo(u"file");
  EXPECT_EQ(info.creationTime, 1000u);
  EXPECT_EQ(info.modificationTime, 1000u);
  EXPECT_EQ(info.accessTime, 2000u);
}

TEST_F(FileSystemTest, MoveRefusalsInOrder) {
  // A missing name and the root are both refused as missing.
  ExpectRefusal([&] { fs_->Move(u"missing", u"x", MoveRename); }, kMissing);
  ExpectRefusal([&] { fs_->Move(u"", u"x", MoveRename); }, kMissing);
  // A read-only source can be neither renamed nor moved to a path; MoveIntoFolder is allowed, as
  // MoveModes shows.
  ExpectRefusal([&] { fs_->Move(u"rofile", u"x", MoveRename); }, kReadOnly);
  ExpectRefusal([&] { fs_->Move(u"rofile", u"x", MoveToPath); }, kReadOnly);
  // The file is writable, but its read-only folder blocks renaming it.
  ExpectRefusal([&] { fs_->Move(u"ro\\f", u"g", MoveRename); }, kParentReadOnly);
  // Renaming onto the existing folder d is refused.
  ExpectRefusal([&] { fs_->Move(u"file", u"d", MoveRename); }, kExists);
  ExpectRefusal([&] { fs_->Move(u"file", u"nope\\file", MoveToPath); }, kParentMissing);
  // A read-only target folder is reported as a read-only parent.
  ExpectRefusal([&] { fs_->Move(u"file", u"ro", MoveIntoFolder); }, kParentReadOnly);
  // A folder cannot go into its own subtree, whether the target is given as a folder or as a path
  // below it.
  ExpectRefusal([&] { fs_->Move(u"d", u"d\\sub", MoveIntoFolder); }, kOwnSubfolder);
  ExpectRefusal([&] { fs_->Move(u"d", u"d\\sub\\d2", MoveToPath); }, kOwnSubfolder);
  ExpectSound();
}

TEST_F(FileSystemTest, MoveModes) {
  const EntryInfo before = fs_->GetInfo(u"file");
  fs_->Move(u"file", u"renamed", MoveRename);
  // rofile becomes d\sub\rofile, so it moves along with d below.
  fs_->Move(u"rofile", u"d\\sub", MoveIntoFolder);  // a read-only entry may move into a folder
  fs_->CreateDirectory(u"target", false);
  // d's whole subtree moves, so d\x and d\sub\rofile appear under target\d2.
  fs_->Move(u"d", u"target\\d2", MoveToPath);  // with its whole subtree
  Reopen();
  EXPECT_EQ(fs_->GetType(u"file"), EntryAbsent);
  EXPECT_EQ(fs_->GetType(u"d"), EntryAbsent);
  // A rename keeps the creation time.
  EXPECT_EQ(fs_->GetInfo(u"renamed").creationTime, before.creationTime);
  EXPECT_EQ(ReadFile(fs_, u"renamed"), Text("content"));
  EXPECT_EQ(ReadFile(fs_, u"target\\d2\\sub\\rofile"), Text("ro"));
  EXPECT_EQ(ReadFile(fs_, u"target\\d2\\x"), Text("x"));
  // Mode 3 is not a move mode and is refused with a text code that names it.
  ExpectRefusal([&] { fs_->Move(u"renamed", u"x", 3); }, "encrarfs-movemode(3)");
  ExpectSound();
}

TEST_F(FileSystemTest, BigFoldersSpanSeveralBlocks) {
  fs_->CreateDirectory(u"many", false);
  // Each name has 23 to 25 characters, i.e. at least 48 bytes in UTF-16 with its terminator, plus
  // four 8-byte values, so each entry takes at least 80 bytes. 300 entries then need 24000 bytes,
  // more than five 4096-byte blocks.
  for (int i = 0; i < 300; ++i)
    WriteFile(fs_, Wide("many\\file-with-a-long-name-" + std::to_string(i)), Text(std::to_string(i)));
  // Checked while the large listing is complete.
  ExpectSound();
  // Deleting the even indices leaves 150 entries: 1, 3, ..., 299.
  for (int i = 0; i < 300; i += 2) fs_->DeleteFile(Wide("many\\file-with-a-long-name-" + std::to_string(i)));
  Reopen();
  const auto names = Names(fs_->ListDirectory(u"many"));
  ASSERT_EQ(names.size(), 150u);
  EXPECT_EQ(ReadFile(fs_, u"many\\file-with-a-long-name-299"), Text("299"));
  ExpectSound();
}

TEST_F(FileSystemTest, MessagesFollowTheUserInterfaceLanguage) {
  struct Case {
    const char* locale;
    const char* text;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "Das übergeordnete Verzeichnis ist schreibgeschützt."},
      {"pt_BR", "O diretório pai é somente leitura."},
      {"zh_TW", "上層目錄為唯讀。"},
      {"C", kParentReadOnly},
  };
  for (const Case& c : cases) {
    // LC_ALL is set only for the call and reset to C straight after, so later tests run in C.
    // Outer is read after the reset, so the text is fixed when the error is raised.
    setenv("LC_ALL", c.locale, 1);
    const Error e = ErrorOf([&] { fs_->OpenFileWrite(u"ro\\new", false); });
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(Outer(e), c.text) << c.locale;
  }
  setenv("LC_ALL", "fr_FR", 1);
  // Cipher id 7 is unknown, which gives the unsupported-method message, here in French.
  const Error e = ErrorOf([&] { Factory()->Create(NewFile(), u"", {}, {7, 0}); });
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(Outer(e),
            "Le fichier que vous essayez d'ouvrir est chiffré avec une méthode non prise en charge "
            "ou n'est pas une archive chiffrée.");
}

TEST_F(FileSystemTest, PlainArchivesHaveNoKeysAndTakeNoPassword) {
  EXPECT_FALSE(fs_->HasPassword());
  EXPECT_THAT(fs_->GetUserKeyIds(), IsEmpty());
  // On a plain archive the empty password is accepted and changes nothing.
  fs_->SetPassword(u"");  // nothing to remove
  // A real password or a user key cannot be added to a plain archive.
  ExpectRefusal([&] { fs_->SetPassword(u"pw"); }, kUnsupported);
  ExpectRefusal([&] { fs_->UpdateUserKeys({{Text("id"), NewUserKey()}}, {}); }, kUnsupported);
  EXPECT_EQ(fs_->GetIdentifier().GetSize(), 16u);
  // The identifier is the 16 bytes at header offset 80.
  EXPECT_EQ(fs_->GetIdentifier(), Slice(file_->Bytes(), 80, 16));
}

// ---- Keys, passwords, clones, probing ----

class KeyedArchiveTest : public ::testing::Test {
 protected:
  // The archive has the password "pass" and one user key under "id1". key2_ is stored nowhere
  // until a test adds it, so it serves as a wrong key.
  void SetUp() override {
    file_ = NewFile();
    key1_ = NewUserKey();
    key2_ = NewUserKey();
    fs_ = Factory()->Create(file_, u"pass", {{Text("id1"), key1_}}, kAes256);
    WriteFile(fs_, u"doc", Text("secret text"));
  }
  // Dropping the instance lets the next open start from the stored bytes.
  void Close() { fs_.Reset(); }

  FacePtr<VectorFile> file_;
  FacePtr<Encryption::Key> key1_, key2_;
  FacePtr<EncryptedArchiveFs> fs_;
};

TEST_F(KeyedArchiveTest, OpensByPasswordOrUserKey) {
  Close();
  EXPECT_EQ(ReadFile(Factory()->OpenWithPassword(file_, u"pass"), u"doc"), Text("secret text"));
  EXPECT_EQ(ReadFile(Factory()->OpenWithUserKeys(file_, {{Text("id1"), key1_}}), u"doc"),
            Text("secret text"));
  // The first fitting candidate wins; keys under other identifiers are not tried.
  EXPECT_NO_THROW(Factory()->OpenWithUserKeys(file_, {{Text("id1"), key2_}, {Text("id1"), key1_}}));
  struct Case {
    std::function<void()> open;
  };
  const Case refused[] = {
      {[&] { Factory()->OpenWithPassword(file_, u"Pass"); }},
      {[&] { Factory()->OpenWithPassword(file_, u"pass2"); }},
      {[&] { Factory()->OpenWithUserKeys(file_, {}); }},
      {[&] { Factory()->OpenWithUserKeys(file_, {{Text("id1"), key2_}}); }},
      {[&] { Factory()->OpenWithUserKeys(file_, {{Text("id2"), key1_}}); }},
  };
  for (const Case& c : refused) {
    const Error e = ErrorOf(c.open);
    // Every refusal carries AuthenticationFailed and the same message.
    EXPECT_EQ(e.GetCode(), ErrorCode::AuthenticationFailed);
    EXPECT_EQ(Outer(e), kAuthFailed);
  }
}

TEST_F(KeyedArchiveTest, PasswordCanBeChangedRemovedAndAdded) {
  EXPECT_TRUE(fs_->HasPassword());
  fs_->SetPassword(u"new");
  Close();
  // Once changed, the old password no longer opens the archive.
  EXPECT_EQ(ErrorOf([&] { Factory()->OpenWithPassword(file_, u"pass"); }).GetCode(),
            ErrorCode::AuthenticationFailed);
  fs_ = Factory()->OpenWithPassword(file_, u"new");
  fs_->SetPassword(u"");
  EXPECT_FALSE(fs_->HasPassword());
  // Header offset 64 names the password record's block; it is all ones once the password is
  // removed.
  EXPECT_EQ(U32(file_->Bytes(), 64), 0xFFFFFFFFu);
  Close();
  EXPECT_EQ(ErrorOf([&] { Factory()->OpenWithPassword(file_, u"new"); }).GetCode(),
            ErrorCode::AuthenticationFailed);
  // Without a password, the user key still opens the archive, and a password can be added again.
  fs_ = Factory()->OpenWithUserKeys(file_, {{Text("id1"), key1_}});
  fs_->SetPassword(u"again");
  EXPECT_TRUE(fs_->HasPassword());
  EXPECT_THAT(CheckArchive(file_->Bytes(), fs_), IsEmpty());
  Close();
  EXPECT_EQ(ReadFile(Factory()->OpenWithPassword(file_, u"again"), u"doc"), Text("secret text"));
}

TEST_F(KeyedArchiveTest, UserKeysAreKeptReplacedAndAdded) {
  EXPECT_THAT(fs_->GetUserKeyIds(), ElementsAre(Text("id1")));
  // The second list names the ids to keep, so id1 stays and id2 is added.
  fs_->UpdateUserKeys({{Text("id2"), key2_}}, {Text("id1")});
  EXPECT_THAT(fs_->GetUserKeyIds(), ElementsAre(Text("id1"), Text("id2")));
  Close();
  EXPECT_NO_THROW(Factory()->OpenWithUserKeys(file_, {{Text("id2"), key2_}}));
  fs_ = Factory()->OpenWithUserKeys(file_, {{Text("id1"), key1_}});
  // Only id2 is kept, so id1 goes; the unknown id "nobody" causes no error.
  fs_->UpdateUserKeys({}, {Text("id2"), Text("nobody")});
  EXPECT_THAT(fs_->GetUserKeyIds(), ElementsAre(Text("id2")));
  Close();
  // With id1 removed, its key no longer opens the archive.
  EXPECT_EQ(ErrorOf([&] { Factory()->OpenWithUserKeys(file_, {{Text("id1"), key1_}}); }).GetCode(),
            ErrorCode::AuthenticationFailed);
  EXPECT_EQ(ReadFile(Factory()->OpenWithUserKeys(file_, {{Text("id2"), key2_}}), u"doc"),
            Text("secret text"));
}

TEST_F(KeyedArchiveTest, ALargeKeyTableSpansSeveralBlocks) {
  std::vector<UserKeyObject> keys;
  // 60 ids of 100 random bytes each (seeds 0 to 59), each with a fresh key.
  for (int i = 0; i < 60; ++i) keys.push_back({RandomData(100, i), NewUserKey()});
  // Keeping id1 as well gives 61 entries.
  fs_->UpdateUserKeys(keys, {Text("id1")});
  EXPECT_EQ(fs_->GetUserKeyIds().size(), 61u);
  EXPECT_THAT(CheckArchive(file_->Bytes(), fs_), IsEmpty());
  Close();
  // The last key added opens the archive, so entries past the table's first block are read.
  EXPECT_NO_THROW(Factory()->OpenWithUserKeys(file_, {keys[59]}));
  fs_ = Factory()->OpenWithUserKeys(file_, {keys[3]});
  fs_->UpdateUserKeys({}, {keys[3].id});  // shrinks back to one block
  // An empty CheckArchive result shows the shrunken table left the archive consistent.
  EXPECT_EQ(fs_->GetUserKeyIds().size(), 1u);
  EXPECT_THAT(CheckArchive(file_->Bytes(), fs_), IsEmpty());
}

TEST_F(KeyedArchiveTest, KeyTableOfAnotherVersionIsCorrupt) {
  Close();
  std::vector<uint8_t> b = file_->Bytes();
  // The first byte of block 1's data holds the key table's version, which becomes 2.
  b[DataAt(1)] = 2;
  file_->SetBytes(b);
  const Error e = ErrorOf([&] { Factory()->OpenWithUserKeys(file_, {{Text("id1"), key1_}}); });
  EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(Outer(e), "The archive is corrupted or is a different file type.");
  // The password does not need the table.
  EXPECT_NO_THROW(Factory()->OpenWithPassword(file_, u"pass"));
}

TEST_F(KeyedArchiveTest, EmptyCloneOpensWithTheSameKeysAndPassword) {
  auto cloneFile = NewFile();
  fs_->CreateEmptyClone(cloneFile);
  auto clone = Factory()->OpenWithPassword(cloneFile, u"pass");
  EXPECT_THAT(clone->ListDirectory(u""), IsEmpty());
  // The clone has an identifier of its own.
  EXPECT_NE(clone->GetIdentifier(), fs_->GetIdentifier());
  EXPECT_THAT(clone->GetUserKeyIds(), ElementsAre(Text("id1")));
  WriteFile(clone, u"new", Text("in the clone"));
  EXPECT_THAT(CheckArchive(cloneFile->Bytes(), clone), IsEmpty());
  clone.Reset();
  EXPECT_EQ(ReadFile(Factory()->OpenWithUserKeys(cloneFile, {{Text("id1"), key1_}}), u"new"),
            Text("in the clone"));
  // Writing to the clone leaves the original's content as it was.
  EXPECT_EQ(ReadFile(fs_, u"doc"), Text("secret text"));
}

TEST_F(KeyedArchiveTest, InspectReadsTheHeaderWithoutKeys) {
  const Binary id = fs_->GetIdentifier();
  Close();
  // Inspect needs neither password nor key to report the method, whether a password exists, the
  // identifier and the key ids.
  ArchiveSummary summary = Factory()->Inspect(file_);
  EXPECT_EQ(summary.method, kAes256);
  EXPECT_TRUE(summary.hasPassword);
  EXPECT_EQ(summary.identifier, id);
  EXPECT_THAT(summary.userKeyIds, ElementsAre(Text("id1")));

  ExpectRefusal([&] { Factory()->Inspect(FacePtr<Io::File>()); }, "Archive file does not exist.");
  std::vector<uint8_t> b = file_->Bytes();
  // One byte shorter than the header block plus the first segment (0x1000 + 0x100000).
  b.resize(0x101000 - 1);
  auto shortFile = MakeObject<VectorFile>(b, Io::AccessRead);
  ExpectRefusal([&] { Factory()->Inspect(shortFile); }, "The archive is corrupted or is a different file type.");
}

TEST(CreateTest, RefusedCiphersLeaveTheFileUntouched) {
  auto file = NewFile();
  // Cipher id 3 is unknown and Blowfish is refused as unsupported; AES-512 is refused with a text
  // code instead.
  ExpectRefusal([&] { Factory()->Create(file, u"", {}, {3, 0}); }, kUnsupported);
  ExpectRefusal([&] { Factory()->Create(file, u"", {}, {CipherBlowfish, 128}); }, kUnsupported);
  ExpectRefusal([&] { Factory()->Create(file, u"", {}, {CipherAes, 512}); }, "create-fs-disablecyph(AES-512)");
  // None of the refused calls wrote anything.
  EXPECT_TRUE(file->Bytes().empty());
}

TEST(CreateTest, EveryAesKeyLengthRoundTrips) {
  for (uint32_t bits : {56u, 128u, 192u, 256u}) {
    SCOPED_TRACE(bits);
    auto file = NewFile();
    auto fs = Factory()->Create(file, u"pw", {}, {CipherAes, bits});
    // The data seed is the key length, so each pass writes different content.
    WriteFile(fs, u"f", RandomData(10000, bits));
    fs.Reset();
    auto again = Factory()->OpenWithPassword(file, u"pw");
    EXPECT_EQ(ReadFile(again, u"f"), RandomData(10000, bits));
    // Inspect reports the key length the archive was made with.
    EXPECT_EQ(Factory()->Inspect(file).method, (EncryptionMethod{CipherAes, bits}));
  }
}

TEST(OpenTest, TagsThisInstallationCannotOpen) {
  auto file = NewFile();
  Factory()->Create(file, u"pw", {}, kAes256);
  std::vector<uint8_t> b = file->Bytes();
  // 31 characters are copied over the start of the 32-byte tag, so its last byte keeps its value.
  const std::string tag = "VARN-AES-512                   ";
  std::copy(tag.begin(), tag.end(), b.begin());
  file->SetBytes(b);
  Error e = ErrorOf([&] { Factory()->OpenWithPassword(file, u"pw"); });
  // A known cipher with a key length this build does not allow is reported as corrupt with its own
  // message, while Create refuses AES-512 with a text code.
  EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(Outer(e),
            "The encryption algorithm of this file is using an unsupported key length (512). This "
            "strong encryption is not supported in this installation.");
  // An unknown cipher name is refused as unsupported by both open and Inspect.
  const std::string unknown = "VARN-TWOFISH-256               ";
  std::copy(unknown.begin(), unknown.end(), b.begin());
  file->SetBytes(b);
  ExpectRefusal([&] { Factory()->OpenWithPassword(file, u"pw"); }, kUnsupported);
  ExpectRefusal([&] { Factory()->Inspect(file); }, kUnsupported);
}

}  // namespace
}  // namespace ArfsTest
