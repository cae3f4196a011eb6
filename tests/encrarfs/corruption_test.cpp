// Damaged and hostile archives: every open, listing and read ends with the
// corruption error (or authentication failure), never with a crash, a hang or
// a read outside the file. The fuzzer's corpus is replayed through the same
// entry point the fuzzer uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "encrarfs/EncryptedArchiveFsImpl.h"
#include "fuzz/ArchiveFuzzTarget.h"
#include "tests/encrarfs/ArchiveChecker.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

// Marks an absent link in a map entry's previous or next field, and a block number in Layout that
// is not yet found.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Writes v little-endian at byte offset at; at + 4 must lie within b.
void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// The low half goes first, so the eight bytes are little-endian as a whole.
void Put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
  Put32(b, at, uint32_t(v));
  Put32(b, at + 4, uint32_t(v >> 32));
}
// Rewrites one map entry: the previous link at offset 0, the next link at 4 and the run length
// byte at 8; the entry's other bytes keep their values.
void PutEntry(std::vector<uint8_t>& b, uint32_t block, uint32_t prev, uint32_t next, uint8_t length) {
  Put32(b, EntryAt(block), prev);
  Put32(b, EntryAt(block) + 4, next);
  b[EntryAt(block) + 8] = length;
}

// Opens, lists every folder and reads every file; returns the first error.
std::optional<Error> OpenAndWalk(const std::vector<uint8_t>& bytes) {
  auto file = MakeObject<VectorFile>(bytes, Io::AccessRead | Io::AccessWrite);
  try {
    // The empty password opens the plain archives that MakeLayout builds.
    auto fs = Factory()->OpenWithPassword(file, u"");
    std::vector<BaseString> folders{BaseString()};
    // Depth-first walk with an explicit stack that starts at the root, named by the empty string;
    // the guard stops it after 1000 folders, so a listing that names folders in a cycle cannot
    // hang the test.
    for (int guard = 0; !folders.empty() && guard < 1000; ++guard) {
      const BaseString folder = folders.back();
      folders.pop_back();
      for (const EntryInfo& info : fs->ListDirectory(folder)) {
        // Children of the root take no separator; deeper ones join with a backslash, e.g. "d",
        // then "d\f".
        const BaseString path = folder.empty() ? info.name : folder + BaseString(u"\\") + info.name;
        if (info.isDirectory) folders.push_back(path);
        else ReadFile(fs, path);
      }
    }
  } catch (const Error& e) {
    // Only Error is caught, so any other exception escapes and fails the test.
    return e;
  }
  // nullopt means every listing and every file read succeeded.
  return std::nullopt;
}

// A plain archive with a folder d holding a file f of five blocks (two runs)
// and a one-block file g; the blocks are found through the file system.
struct Layout {
  std::vector<uint8_t> bytes;
  // The first blocks of d, f and g, and the block that f's first run links to; each stays kNone
  // until found.
  uint32_t folder = kNone, file = kNone, fileSecondRun = kNone, small = kNone;
};

// Builds a fresh archive on each call, so each hostile case damages an unchanged archive.
Layout MakeLayout() {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  fs->CreateDirectory(u"d", false);
  // With its 8-byte size prefix, f takes 8 + 4088 + 4 * 4096 = 20480 bytes, exactly five 4096-byte
  // blocks.
  WriteFile(fs, u"d\\f", RandomData(4088 + 4 * 4096, 1));
  WriteFile(fs, u"d\\g", Text("small"));
  Layout layout;
  layout.bytes = file->Bytes();
  // The block numbers come from the implementation's own chain list, so the cases do not depend on
  // where the allocator places each chain.
  for (const ChainOwner& chain : static_cast<EncryptedArchiveFsImpl*>(fs.get())->CollectChains()) {
    if (chain.path == BaseString(u"d")) layout.folder = chain.firstBlock;
    if (chain.path == BaseString(u"d\\f")) layout.file = chain.firstBlock;
    if (chain.path == BaseString(u"d\\g")) layout.small = chain.firstBlock;
  }
  // The next link at offset 4 of f's first map entry; a value other than kNone shows that f spans
  // more than one run, which the looping case needs.
  layout.fileSecondRun = U32(layout.bytes, EntryAt(layout.file) + 4);
  EXPECT_NE(layout.fileSecondRun, kNone);
  // The undamaged archive must walk cleanly, so any later failure comes from the damage alone.
  EXPECT_FALSE(OpenAndWalk(layout.bytes).has_value());
  return layout;
}

// name labels the SCOPED_TRACE output; damage edits the Layout's bytes in place.
struct HostileCase {
  const char* name;
  std::function<void(Layout&)> damage;
};

TEST(CorruptionTest, HostileArchivesEndInTheCorruptionError) {
  const HostileCase cases[] = {
      {"file shorter than one segment", [](Layout& l) { l.bytes.resize(0x101000 - 1); }},
      {"file size not whole segments", [](Layout& l) { l.bytes.resize(l.bytes.size() + 100); }},
      {"segment count above the file", [](Layout& l) { Put32(l.bytes, 48, 2); }},
      {"segment count zero", [](Layout& l) { Put32(l.bytes, 48, 0); }},
      {"free count above all blocks", [](Layout& l) { Put32(l.bytes, 44, 1000); }},
      {"root block with index 255", [](Layout& l) { Put32(l.bytes, 40, 0xFF); }},
      {"root block beyond the file", [](Layout& l) { Put32(l.bytes, 40, 5 << 8); }},
      {"free head beyond the file", [](Layout& l) { Put32(l.bytes, 32, 7 << 8); }},
      {"root run of length 0", [](Layout& l) { PutEntry(l.bytes, 0, kNone, kNone, 0); }},
      {"run past its segment", [](Layout& l) { PutEntry(l.bytes, l.folder, kNone, kNone, 3); }},
      {"chain that loops",
       [](Layout& l) {
         // Links the second run back to the first; the size prefix then claims 8 + 4088 + 40 *
         // 4096 bytes, i.e. 41 blocks, while the chain holds five, so a reader that trusts the
         // size would go round the loop.
         Put32(l.bytes, EntryAt(l.fileSecondRun) + 4, l.file);
         Put64(l.bytes, DataAt(l.file), 8 + 4088 + 40 * 4096);
       }},
      {"chain into block 255", [](Layout& l) { PutEntry(l.bytes, l.file, kNone, 0xFF, 1); }},
      {"prefix beyond the chain", [](Layout& l) { Put64(l.bytes, DataAt(l.small), 8 + 4096 + 1); }},
      {"prefix below its own size", [](Layout& l) { Put64(l.bytes, DataAt(l.small), 3); }},
      {"prefix of 2^64 - 2", [](Layout& l) { Put64(l.bytes, DataAt(l.small), ~uint64_t(1)); }},
      {"listing count beyond its bytes", [](Layout& l) { Put32(l.bytes, DataAt(l.folder) + 12, 0x10000000); }},
      {"listing cut short", [](Layout& l) { Put64(l.bytes, DataAt(l.folder), U64(l.bytes, DataAt(l.folder)) - 3); }},
      {"listing of another format", [](Layout& l) { Put32(l.bytes, DataAt(l.folder) + 8, 0x12345678); }},
      {"folder whose listing is the root's",
       [](Layout& l) {
         // The root listing names d's chain; point it at the root's own.
         const uint64_t at = DataAt(0);
         // Scans the root block in 4-byte steps past its 8-byte prefix and turns every word equal
         // to d's block number into 0, the root's own block.
         for (uint64_t i = at + 8; i + 4 <= at + 4096; i += 4)
           if (U32(l.bytes, i) == l.folder) Put32(l.bytes, i, 0);
       }},
      {"unfinished listing", [](Layout& l) { Put64(l.bytes, DataAt(l.folder), ~uint64_t(0)); }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout for each case keeps the damage from accumulating.
    Layout layout = MakeLayout();
    c.damage(layout);
    const std::optional<Error> e = OpenAndWalk(layout.bytes);
    ASSERT_TRUE(e.has_value());
    // Prints the message when the code is not ArchiveCorrupted.
    EXPECT_EQ(e->GetCode(), ErrorCode::ArchiveCorrupted) << Narrow(e->Format().str());
  }
}

TEST(CorruptionTest, DuplicateNamesInAListingAreCorrupt) {
  Layout layout = MakeLayout();
  // Rename "g" to "f" inside the listing bytes: two children of one name.
  std::vector<uint8_t>& b = layout.bytes;
  // Skips the 8-byte prefix; names are stored as UTF-16LE with a two-byte terminator, so the
  // one-letter name "g" appears as the bytes 'g', 0, 0, 0.
  const uint64_t at = DataAt(layout.folder) + 8;
  for (uint64_t i = at; i + 4 < at + 4088; ++i)
    if (b[i] == 'g' && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 0) b[i] = 'f';
  const std::optional<Error> e = OpenAndWalk(b);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->GetCode(), ErrorCode::ArchiveCorrupted);
}

TEST(CorruptionTest, DirtyArchiveWithABrokenFreeListIsRepaired) {
  Layout layout = MakeLayout();
  // Sets the header word at offset 52, which is 0 in a new archive, to all ones; the test name
  // calls such an archive dirty.
  Put32(layout.bytes, 52, 0xFFFFFFFF);
  Put32(layout.bytes, 32, 0x12345);  // free head nowhere
  // Block 1 begins the free list of a new plain archive; its entry receives links and a run length
  // that no valid archive holds.
  PutEntry(layout.bytes, 1, 77, 0xABCDEF, 9);
  auto file = MakeObject<VectorFile>(layout.bytes, Io::AccessRead | Io::AccessWrite);
  auto fs = Factory()->OpenWithPassword(file, u"");
  EXPECT_EQ(ReadFile(fs, u"d\\g"), Text("small"));
  // Opening succeeds despite the broken free list, and an empty CheckArchive result shows the free
  // list was rebuilt consistently.
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), ::testing::IsEmpty());
}

TEST(CorruptionTest, SeedCorpusReplaysThroughTheFuzzTarget) {
  // SA_SOURCE_DIR is supplied by the build and names the source tree.
  const std::string dir = std::string(SA_SOURCE_DIR) + "/fuzz/corpus/archive";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int inputs = 0;
  while (dirent* entry = readdir(d)) {
    // Skips ".", ".." and hidden files.
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name, std::ios::binary);
    // Reads the whole file as bytes; the extra parentheses keep the declaration from being parsed
    // as a function.
    const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry->d_name);
    // No result is checked: an input passes as long as RunInput returns.
    ArfsFuzz::RunInput(input.data(), input.size());
    ++inputs;
  }
  closedir(d);
  // Keeps an empty or misplaced corpus from passing with nothing run.
  EXPECT_GT(inputs, 5);
}

}  // namespace
}  // namespace ArfsTest
