// Whole trees through a real archive: a disk tree listed, encrypted, listed
// again inside the archive and decrypted to a new folder comes back the same,
// with names in several scripts (UTF-8 on disk, UTF-16 in the archive), empty
// folders, deep nesting, read-only files and links.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "durev/Object.h"
#include "gui/OperationDialogs.h"
#include "safearchive/RecursiveWorker.h"
#include "tests/safearchive/ArchiveTestSupport.h"

namespace SafeArchiveTest {
namespace {

using namespace SafeArchive;

// Every entry below root: relative path -> content ("<dir>" for folders,
// "<link>target" for links).
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& rel = "") {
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
    lstat(full.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[path] = "<dir>";
      out.merge(Snapshot(root, path));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(full.c_str(), target, sizeof target);
      out[path] = "<link>" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      out[path] = std::string(ReadDiskFile(full).AsStringView());
    }
  }
  closedir(dir);
  return out;
}

class RecursiveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = Object::Create<RecursiveWorker>(kRecursiveWorkerClsid);
    ASSERT_TRUE(worker_);
    auto dialogs =
        Object::Create<Gui::OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
    dialogs.Cast<Gui::OperationDialogsSetup>()->SetPolicies(Gui::OverwritePolicy::Ask,
                                                            Gui::ErrorPolicy::Stop);
    worker_.Cast<RecursiveWorkerSettings>()->SetOperationDialogs(dialogs);
    ASSERT_EQ(mkdir((dir_ / "in").c_str(), 0755), 0);
  }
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
  const uint32_t found = worker_->CalculateFS(Wide(In("")), items, false, u"");
  EXPECT_EQ(found, items.size());
  EXPECT_EQ(found, 2 * names.size() + 2 + 4 + 40 + 1);

  const std::string path = dir_ / "tree.sa";
  {
    auto archive = CreateArchive(path);
    EXPECT_EQ(worker_->Encrypt(archive, u"stored", Wide(In("")), items, false), 0u);
    archive->Close();
  }
  auto archive = NewArchive();
  archive->Open(Wide(path), {}, u"secret", false, {});
  // Names travel as UTF-16: the key emoji is two code units.
  bool sawPair = false;
  for (const EntryInfo& e : archive->ListDirectory(u"stored")) {
    if (e.name == Wide(names.back())) sawPair = e.name.size() == 6;
  }
  EXPECT_TRUE(sawPair);

  ItemList stored;
  EXPECT_EQ(worker_->CalculateArchive(archive, u"stored", stored, true, u""), found);
  EXPECT_EQ(worker_->Decrypt(Wide(dir_ / "out"), archive, u"stored", stored, true), 0u);
  archive->Close();

  std::map<std::string, std::string> expected = Snapshot(dir_ / "in");
  EXPECT_EQ(Snapshot(dir_ / "out"), expected);
  EXPECT_EQ(expected.size(), found);
}

// Extraction keeps the folders it last worked in open and walks only what
// differs: a tree deeper than the folders it keeps, with a file at every
// level (met on the way back up) and side folders here and there, comes back
// the same.
TEST_F(RecursiveTreeTest, DeepTreesWithFilesAtEveryLevelComeBackTheSame) {
  std::string deep;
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

TEST_F(RecursiveTreeTest, LinksInsideTheTreeAreStoredAsFilesOthersAreReported) {
  File("real", Binary::FromString("content"));
  Folder("sub");
  ASSERT_EQ(symlink("real", In("to-real").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", In("to-outside").c_str()), 0);
  ASSERT_EQ(symlink("sub", In("to-folder").c_str()), 0);
  ItemList items;
  worker_->CalculateFS(Wide(In("")), items, false, u"");

  auto dialogs = Object::Create<Gui::OperationDialogs>(u"CID_Gui::NonInteractiveOperationDialogs");
  dialogs.Cast<Gui::OperationDialogsSetup>()->SetPolicies(Gui::OverwritePolicy::Ask,
                                                          Gui::ErrorPolicy::IgnoreAll);
  worker_.Cast<RecursiveWorkerSettings>()->SetOperationDialogs(dialogs);
  auto archive = CreateArchive(dir_ / "links.sa");
  EXPECT_EQ(worker_->Encrypt(archive, u"", Wide(In("")), items, false), 2u);
  std::vector<std::string> names;
  for (const EntryInfo& e : archive->ListDirectory(u"")) names.push_back(e.name.ToUtf8());
  EXPECT_EQ(names, (std::vector<std::string>{"real", "sub", "to-real"}));
  ItemList stored;
  worker_->CalculateArchive(archive, u"", stored, false, u"");
  worker_->Decrypt(Wide(dir_ / "out"), archive, u"", stored, false);
  EXPECT_EQ(ReadDiskFile(dir_ / "out/to-real").AsStringView(), "content");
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

  EXPECT_EQ(worker_->Copy(source, u"", target, u"copy", items, true), 0u);
  ItemList copied;
  worker_->CalculateArchive(target, u"copy", copied, false, u"");
  EXPECT_EQ(copied.size(), items.size());
  worker_->Decrypt(Wide(dir_ / "copied"), target, u"copy", copied, false);
  EXPECT_EQ(Snapshot(dir_ / "copied"), Snapshot(dir_ / "in"));

  ItemList selected;
  for (const EntryInfo& e : target->ListDirectory(u"copy\\d")) {
    EntryInfo item = e;
    selected.push_back(item);
  }
  EXPECT_EQ(worker_->Move(target, u"moved", u"copy\\d", selected, false), 0u);
  EXPECT_TRUE(target->ListDirectory(u"copy\\d").empty());
  EXPECT_EQ(target->ListDirectory(u"moved").size(), 3u);

  ItemList all;
  worker_->CalculateArchive(target, u"", all, false, u"");
  EXPECT_EQ(worker_->DeleteArchive(target, u"", all, true), 0u);
  EXPECT_TRUE(target->ListDirectory(u"").empty());
  source->Close();
  target->Close();
}

}  // namespace
}  // namespace SafeArchiveTest
