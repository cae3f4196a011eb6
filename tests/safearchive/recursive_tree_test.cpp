// Whole trees through a real archive: a disk tree listed, encrypted, listed
// again inside the archive and decrypted to a new folder comes back the same,
// with names in several scripts (UTF-8 on disk, UTF-16 in the archive), empty
// folders, deep nesting, read-only files and links.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <map>
#include <ostream>

#include "durev/Object.h"
#include "gui/OperationDialogs.h"
#include "safearchive/RecursiveWorker.h"
#include "tests/safearchive/ArchiveTestSupport.h"
#include "tests/support/TreeDescription.h"

namespace SafeArchiveTest {
namespace {

using namespace SafeArchive;

// Every entry below root: relative path -> content ("<dir>" for folders,
// "<link>target" for links).
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& rel = "") {
  // Walks the folder depth first and returns one key per entry below root. The recursive call gets
  // the full relative path as rel, so keys never clash and merge just adds the subtree. For
  // example, in/a/b.txt becomes "a/b.txt" beside "a" -> "<dir>".
  std::map<std::string, std::string> out;
  const std::string folder = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st;
    // lstat, not stat, so a link is recorded as a link with its own target text rather than as
    // whatever it points to. The comparisons then catch a link that came back as a file or folder.
    lstat(full.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[path] = "<dir>";
      out.merge(Snapshot(root, path));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(full.c_str(), target, sizeof target);
      // readlink does not NUL-terminate, so only the n bytes it reports are kept. A failed read (n
      // = -1) or an empty target becomes a bare "<link>".
      out[path] = "<link>" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      // Anything that is neither a folder nor a link is compared by its bytes, so two trees match
      // only if every file's content matches.
      out[path] = std::string(ReadDiskFile(full).AsStringView());
    }
  }
  closedir(dir);
  return out;
}

class RecursiveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here drives this one worker, set up with non-interactive dialogs and the Ask and
    // Stop policies. The tests check that Encrypt, Decrypt, Copy, Move and DeleteArchive return 0.
    worker_ = Object::Create<RecursiveWorker>(kRecursiveWorkerClsid);
    ASSERT_TRUE(worker_);
    auto dialogs =
        Object::Create<Gui::OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
    dialogs.Cast<Gui::OperationDialogsSetup>()->SetPolicies(Gui::OverwritePolicy::Ask,
                                                            Gui::ErrorPolicy::Stop);
    worker_.Cast<RecursiveWorkerSettings>()->SetOperationDialogs(dialogs);
    // Only the source root "in" is made here. The output folders passed to Decrypt do not exist
    // beforehand, so Decrypt has to create them.
    ASSERT_EQ(mkdir((dir_ / "in").c_str(), 0755), 0);
  }
  // In("") yields the root with a trailing slash, and that is the form given to CalculateFS as the
  // source folder.
  std::string In(const std::string& rel) { return dir_ / ("in/" + rel); }
  void Folder(const std::string& rel) { ASSERT_EQ(mkdir(In(rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const Binary& content) { WriteDiskFile(In(rel), content); }

  TempDir dir_;
  FacePtr<RecursiveWorker> worker_;
};

TEST_F(RecursiveTreeTest, TreeComesBackTheSame) {
  // Latin with accents, Cyrillic, Greek, Hebrew, Arabic, CJK, and a character
  // outside the basic plane (a surrogate pair in UTF-16).
  const std::vector<std::string> names = {"Caf\xc3\xa9 cr\xc3\xa8me",
                                          "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                          "\xce\xb1\xce\xb2\xce\xb3",
                                          "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
                                          "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7",
                                          "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                          "\xf0\x9f\x94\x91 key"};
  uint32_t seed = 1;
  for (const std::string& name : names) {
    Folder(name);
    // Each script gets a distinct file size and content. Seed 1 gives 1100 bytes and seed 7 gives
    // 7100, so a file restored into the wrong folder fails the snapshot.
    File(name + "/" + name + ".txt", PatternBytes(100 + seed * 1000, seed));
    ++seed;
  }
  Folder("empty");
  Folder("empty/also empty");
  File("zero bytes", Binary());
  File("big", PatternBytes(3 * 1024 * 1024 + 17, 42));
  File("read-only", Binary::FromString("do not change"));
  ASSERT_EQ(chmod(In("read-only").c_str(), 0444), 0);
  std::string deep;
  for (int level = 0; level < 40; ++level) {
    deep += (deep.empty() ? "" : "/") + std::string("level") + std::to_string(level);
    Folder(deep);
  }
  File(deep + "/bottom", Binary::FromString("deep down"));
  File(".hidden", Binary::FromString("dot file"));

  ItemList items;
  // CalculateFS fills items and returns how many it listed, and the next line requires the two to
  // agree.
  const uint32_t found = worker_->CalculateFS(Wide(In("")), items, false, u"");
  EXPECT_EQ(found, items.size());
  // Counting entries gives 61. That is 7 named folders plus their 7 files, then "empty" and
  // "empty/also empty", then the four top files (zero bytes, big, read-only, .hidden), then 40
  // level folders and the bottom file. Folders count as items just like files.
  EXPECT_EQ(found, 2 * names.size() + 2 + 4 + 40 + 1);

  const std::string path = dir_ / "tree.sa";
  {
    // The block closes the archive before it is opened again below, so the listing and the
    // decryption read what actually reached the file.
    auto archive = CreateArchive(path);
    EXPECT_EQ(worker_->Encrypt(archive, u"stored", Wide(In("")), items, false), 0u);
    archive->Close();
  }
  auto archive = NewArchive();
  archive->Open(Wide(path), {}, u"secret", false, {});
  // Names travel as UTF-16: the key emoji is two code units.
  bool sawPair = false;
  for (const EntryInfo& e : archive->ListDirectory(u"stored")) {
    // The last name is one character outside the basic plane, a space and "key". In UTF-16 that is
    // 2 + 1 + 3 = 6 code units, so a length of 6 proves the surrogate pair was stored whole.
    if (e.name == Wide(names.back())) sawPair = e.name.size() == 6;
  }
  EXPECT_TRUE(sawPair);

  ItemList stored;
  // Listing inside the archive must find exactly as many entries as were listed on disk, before
  // anything is decrypted.
  EXPECT_EQ(worker_->CalculateArchive(archive, u"stored", stored, true, u""), found);
  EXPECT_EQ(worker_->Decrypt(Wide(dir_ / "out"), archive, u"stored", stored, true), 0u);
  archive->Close();

  std::map<std::string, std::string> expected = Snapshot(dir_ / "in");
  EXPECT_EQ(Snapshot(dir_ / "out"), expected);
  // The snapshot has one key per entry, so its size matching found shows the worker's count
  // covered folders, empty ones included.
  EXPECT_EQ(expected.size(), found);
}

// Extraction keeps the folders it last worked in open and walks only what
// differs: a tree deeper than the folders it keeps, with a file at every
// level (met on the way back up) and side folders here and there, comes back
// the same.
TEST_F(RecursiveTreeTest, DeepTreesWithFilesAtEveryLevelComeBackTheSame) {
  std::string deep;
  // The tree is 300 folders named "d", one inside the next, each holding a file f<level>. Levels
  // 0, 37, 74 and so on up to 296 also get a side folder, 9 in all.
  for (int level = 0; level < 300; ++level) {
    deep += (deep.empty() ? "" : "/") + std::string("d");
    Folder(deep);
    File(deep + "/f" + std::to_string(level), Binary::FromString(std::to_string(level)));
    if (level % 37 == 0) {
      Folder(deep + "/side");
      File(deep + "/side/s", Binary::FromString("side " + std::to_string(level)));
    }
  }
  ItemList items;
  const uint32_t found = worker_->CalculateFS(Wide(In("")), items, false, u"");
  const std::string path = dir_ / "deep.sa";
  auto archive = CreateArchive(path);
  EXPECT_EQ(worker_->Encrypt(archive, u"", Wide(In("")), items, false), 0u);
  ItemList stored;
  EXPECT_EQ(worker_->CalculateArchive(archive, u"", stored, false, u""), found);
  EXPECT_EQ(worker_->Decrypt(Wide(dir_ / "out"), archive, u"", stored, false), 0u);
  archive->Close();
  EXPECT_EQ(Snapshot(dir_ / "out"), Snapshot(dir_ / "in"));
}

using TestSupport::Describe;
using TestSupport::Kept;

void SetTime(const std::string& path, int64_t seconds) {
  // Both the access and modification times are set. AT_SYMLINK_NOFOLLOW stamps a link itself,
  // which is how old/to-file gets its own time instead of its target's.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class RecursiveTreeKeepTest : public RecursiveTreeTest {
 protected:
  // Links of every kind, an executable, a read-only file, old times and a
  // name with spaces; folders and links are given their times last.
  void MakeFixture() {
    Folder("docs");
    File("docs/read me.txt", Binary::FromString("spaces"));
    File("docs/tool", Binary::FromString("#!/bin/sh\n"));
    ASSERT_EQ(chmod(In("docs/tool").c_str(), 0755), 0);
    File("docs/frozen", Binary::FromString("read-only"));
    ASSERT_EQ(chmod(In("docs/frozen").c_str(), 0444), 0);
    Folder("old");
    File("old/letter", Binary::FromString("1999"));
    SetTime(In("old/letter"), 915148800);  // 1999-01-01
    ASSERT_EQ(symlink("../docs/read me.txt", In("old/to-file").c_str()), 0);
    ASSERT_EQ(symlink("docs", In("to-folder").c_str()), 0);
    ASSERT_EQ(symlink("missing", In("dangling").c_str()), 0);
    // The link points to an absolute path that is never created. The keep test checks the link
    // comes back unchanged and that nothing appears at that path.
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), In("to-outside").c_str()), 0);
    SetTime(In("old/to-file"), 946684800);  // 2000-01-01
    // The folder is stamped after its entries exist, because creating entries inside a folder
    // updates its modification time.
    SetTime(In("old"), 978307200);          // 2001-01-01
  }
  ItemList List() {
    ItemList items;
    worker_->CalculateFS(Wide(In("")), items, false, u"");
    return items;
  }
  // Encrypts the fixture, then decrypts it into out.
  void RoundTrip(const std::string& out) {
    ItemList items = List();
    auto archive = CreateArchive(dir_ / (out + ".sa"));
    EXPECT_EQ(worker_->Encrypt(archive, u"", Wide(In("")), items, false), 0u);
    ItemList stored;
    worker_->CalculateArchive(archive, u"", stored, false, u"");
    EXPECT_EQ(worker_->Decrypt(Wide(dir_ / out), archive, u"", stored, false), 0u);
    archive->Close();
  }
};

TEST_F(RecursiveTreeKeepTest, LinksTimesAndOwnerBitsComeBackItemByItem) {
  MakeFixture();
  RoundTrip("out");
  std::map<std::string, Kept> expected = Describe(In(""));
  // By default only the owner's bits come back.
  for (auto& [path, k] : expected) k.mode &= 0700;
  const std::map<std::string, Kept> got = Describe(dir_ / "out");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.at("docs/tool").mode, 0700u);
  EXPECT_EQ(got.at("docs/frozen").mode, 0400u);
  EXPECT_EQ(got.at("old").modified, 978307200);
  EXPECT_EQ(got.at("old/to-file").target, "../docs/read me.txt");
  EXPECT_EQ(got.at("to-outside").target, dir_ / "outside");
  EXPECT_FALSE(DiskFileExists(dir_ / "outside"));
}

TEST_F(RecursiveTreeKeepTest, LinksAreEntriesThatOlderReadersSeeAsSmallFiles) {
  MakeFixture();
  auto archive = CreateArchive(dir_ / "l.sa");
  worker_->Encrypt(archive, u"", Wide(In("")), List(), false);
  const EntryInfo link = archive->GetFileInfo(u"to-folder");
  EXPECT_FALSE(link.isDirectory);
  EXPECT_EQ(link.attributes & AttributeLink, AttributeLink);
  // A link entry's size is the length of its target text: "docs" is 4 bytes, and reading the
  // stream returns exactly that text.
  EXPECT_EQ(link.size, 4u);
  Binary content;
  archive->OpenStream(u"to-folder")->Read(100, content);
  EXPECT_EQ(content.AsStringView(), "docs");
  // The mode rides in the upper half of the attribute word, read-only in step.
  const EntryInfo frozen = archive->GetFileInfo(u"docs\\frozen");
  EXPECT_EQ(frozen.attributes & (AttributeUnixMode | AttributeReadOnly),
            AttributeUnixMode | AttributeReadOnly);
  // The upper 16 bits hold the whole st_mode, file-type bits included, not just the permission
  // bits.
  EXPECT_EQ(frozen.attributes >> 16, static_cast<uint32_t>(S_IFREG | 0444));
  EXPECT_EQ(archive->GetFileInfo(u"old\\letter").modificationTime, 915148800u);
  archive->Close();
}

TEST_F(RecursiveTreeKeepTest, KeepPermissionsRestoresTheModeLessUmaskButNeverSetId) {
  MakeFixture();
  File("setid", Binary::FromString("s"));
  ASSERT_EQ(chmod(In("setid").c_str(), 06755), 0);
  ASSERT_EQ(chmod(In("docs/tool").c_str(), 0775), 0);
  worker_.Cast<RecursiveWorkerSettings>()->SetTreeOptions(TreeKeepPermissions);
  // umask returns the previous mask, which is put back after the round trip so later tests are
  // unaffected.
  const mode_t mask = umask(022);
  RoundTrip("out");
  umask(mask);
  const std::map<std::string, Kept> got = Describe(dir_ / "out");
  EXPECT_EQ(got.at("docs/tool").mode, 0755u);
  EXPECT_EQ(got.at("docs/frozen").mode, 0444u);
  // Each mode is the stored one less the umask, with the set-id bits dropped. 06755 becomes 0755,
  // 0775 & ~022 becomes 0755, and 0444 is untouched by 022.
  EXPECT_EQ(got.at("setid").mode, 0755u);
}

TEST_F(RecursiveTreeKeepTest, FollowLinksStoresWhatLinksPointTo) {
  MakeFixture();
  ASSERT_EQ(symlink("..", In("docs/up").c_str()), 0);  // a loop stays a link
  worker_.Cast<RecursiveWorkerSettings>()->SetTreeOptions(TreeFollowLinks);
  auto archive = CreateArchive(dir_ / "f.sa");
  EXPECT_EQ(worker_->Encrypt(archive, u"", Wide(In("")), List(), false), 0u);
  EXPECT_TRUE(archive->IsDirectory(u"to-folder"));
  // Following to-folder stores a real folder, so docs/tool appears under it with its 10 bytes of
  // "#!/bin/sh\n".
  EXPECT_EQ(archive->GetFileInfo(u"to-folder\\tool").size, 10u);
  const EntryInfo file = archive->GetFileInfo(u"old\\to-file");
  EXPECT_EQ(file.attributes & AttributeLink, 0u);
  // The followed link now holds its target's content, the 6 bytes of "spaces", and no longer
  // carries the link attribute.
  EXPECT_EQ(file.size, 6u);
  // A dangling link has nothing to follow, and docs/up points back to an ancestor. Both are kept
  // as links.
  EXPECT_NE(archive->GetFileInfo(u"dangling").attributes & AttributeLink, 0u);
  EXPECT_NE(archive->GetFileInfo(u"docs\\up").attributes & AttributeLink, 0u);
  archive->Close();
}

// Entries written before modes were stored carry no AttributeUnixMode: files
// come out 0600 and folders as the umask makes them.
TEST_F(RecursiveTreeKeepTest, EntriesWithoutAStoredModeExtractAsBefore) {
  auto archive = CreateArchive(dir_ / "old.sa");
  archive->CreateDirectory(u"d", false);
  archive->WriteFromStream(u"d\\f", MemoryStream(Binary::FromString("old"), 64), 3, false);
  archive->SetAttributes(u"d\\f", 0x80);
  archive->SetAttributes(u"d", 0x10);
  ItemList stored;
  worker_->CalculateArchive(archive, u"", stored, false, u"");
  // With umask 022, a folder comes out 0777 & ~022 = 0755, while the file's 0600 does not depend
  // on the mask.
  const mode_t mask = umask(022);
  EXPECT_EQ(worker_->Decrypt(Wide(dir_ / "out"), archive, u"", stored, false), 0u);
  umask(mask);
  const std::map<std::string, Kept> got = Describe(dir_ / "out");
  EXPECT_EQ(got.at("d").mode, 0755u);
  EXPECT_EQ(got.at("d/f").mode, 0600u);
  EXPECT_EQ(ReadDiskFile(dir_ / "out/d/f").AsStringView(), "old");
  archive->Close();
}

TEST_F(RecursiveTreeTest, CopyMoveAndDeleteInsideRealArchives) {
  Folder("d");
  File("d/a", PatternBytes(70000, 1));
  File("d/b", PatternBytes(10, 2));
  Folder("d/e");
  ItemList items;
  worker_->CalculateFS(Wide(In("")), items, false, u"");
  auto source = CreateArchive(dir_ / "s.sa");
  auto target = CreateArchive(dir_ / "t.sa", u"other");
  worker_->Encrypt(source, u"", Wide(In("")), items, false);

  // The item list built from the disk tree selects the archive entries to copy: d, d/a, d/b and
  // d/e, four in all.
  EXPECT_EQ(worker_->Copy(source, u"", target, u"copy", items, true), 0u);
  ItemList copied;
  worker_->CalculateArchive(target, u"copy", copied, false, u"");
  EXPECT_EQ(copied.size(), items.size());
  worker_->Decrypt(Wide(dir_ / "copied"), target, u"copy", copied, false);
  EXPECT_EQ(Snapshot(dir_ / "copied"), Snapshot(dir_ / "in"));

  ItemList selected;
  // Only the direct children of copy\d are selected (a, b and e), so moved ends up with exactly 3
  // entries.
  for (const EntryInfo& e : target->ListDirectory(u"copy\\d")) {
    EntryInfo item = e;
    selected.push_back(item);
  }
  // Move takes the destination folder before the source folder, the reverse of Copy's order.
  EXPECT_EQ(worker_->Move(target, u"moved", u"copy\\d", selected, false), 0u);
  EXPECT_TRUE(target->ListDirectory(u"copy\\d").empty());
  EXPECT_EQ(target->ListDirectory(u"moved").size(), 3u);

  ItemList all;
  worker_->CalculateArchive(target, u"", all, false, u"");
  // all covers every entry under the root, both "copy" and "moved" trees, so the root listing is
  // empty afterwards.
  EXPECT_EQ(worker_->DeleteArchive(target, u"", all, true), 0u);
  EXPECT_TRUE(target->ListDirectory(u"").empty());
  source->Close();
  target->Close();
}

}  // namespace
}  // namespace SafeArchiveTest
