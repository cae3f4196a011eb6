// Byte-level layout of new archives, map entries, listings and stream
// framing. Expected bytes are spelled out from the format description, not
// produced by the writer under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "encrarfs/CipherTag.h"
#include "encrarfs/Container.h"
#include "encryption/Derive.h"
#include "tests/encrarfs/ArchiveChecker.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kMiB = 0x100000;

// Framework binary archive bytes, written out by hand: the format word, then
// every value aligned to its own size counted from the end of the format word.
class ArchiveBytes {
 public:
  ArchiveBytes() { Raw32(0x5B481310); }
  ArchiveBytes& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  ArchiveBytes& U32(uint32_t v) {
    Align(4);
    Raw32(v);
    return *this;
  }
  ArchiveBytes& U64(uint64_t v) {
    Align(8);
    Raw32(uint32_t(v));
    Raw32(uint32_t(v >> 32));
    return *this;
  }
  ArchiveBytes& Str(const std::u16string& s) {
    if (s.empty()) return U32(0);
    U32(uint32_t(2 * (s.size() + 1)));
    U32(1200);
    for (char16_t ch : s) {
      bytes.push_back(uint8_t(ch));
      bytes.push_back(uint8_t(ch >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return *this;
  }
  ArchiveBytes& Bin(const Binary& b) {
    U32(b.GetSize());
    bytes.insert(bytes.end(), b.GetData(), b.GetData() + b.GetSize());
    return *this;
  }
  std::vector<uint8_t> bytes;

 private:
  void Align(size_t n) {
    while ((bytes.size() - 4) % n != 0) bytes.push_back(0);
  }
  void Raw32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  }
};

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> TagBytes(const std::string& text) {
  std::vector<uint8_t> tag(32, ' ');
  std::copy(text.begin(), text.end(), tag.begin());
  tag[31] = 0;
  return tag;
}

std::vector<uint8_t> Range(const std::vector<uint8_t>& b, uint64_t at, size_t n) {
  return {b.begin() + at, b.begin() + at + n};
}

bool AllZero(const std::vector<uint8_t>& b, uint64_t at, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (b[at + i] != 0) return false;
  return true;
}

// The expected header of a new archive, with the identifier taken from the
// actual bytes (it is random).
std::vector<uint8_t> ExpectedHeader(const std::string& tag, uint32_t freeFirst, uint32_t freeCount,
                                    uint32_t keyTable, uint32_t password,
                                    const std::vector<uint8_t>& actual) {
  std::vector<uint8_t> h(4096, 0);
  const auto tagBytes = TagBytes(tag);
  std::copy(tagBytes.begin(), tagBytes.end(), h.begin());
  Put32(h, 32, freeFirst);
  Put32(h, 36, freeFirst);
  Put32(h, 40, 0);
  Put32(h, 44, freeCount);
  Put32(h, 48, 1);
  Put32(h, 52, 0);
  Put32(h, 60, keyTable);
  Put32(h, 64, password);
  std::copy(actual.begin() + 80, actual.begin() + 96, h.begin() + 80);
  return h;
}

TEST(FormatTest, NewPlainArchive) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"ignored", {}, kPlain);
  const std::vector<uint8_t> b = file->Bytes();
  ASSERT_EQ(b.size(), 0x101000u);
  EXPECT_EQ(Range(b, 0, 32), TagBytes("VARN-PLAIN"));  // padded with 21 spaces
  EXPECT_EQ(Range(b, 0, 4096), ExpectedHeader("VARN-PLAIN", 1, 254, kNone, kNone, b));
  // A version-4 GUID in Windows layout.
  EXPECT_EQ(b[87] >> 4, 4);
  EXPECT_EQ(b[88] >> 6, 2);

  // Map: root listing {0, none, none, 1}, free list {1, none, none, 254}.
  EXPECT_EQ(EntryOf(b, 0), (MapEntry{kNone, kNone, 1}));
  EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, kNone, 254}));
  EXPECT_TRUE(AllZero(b, EntryAt(0) + 9, 7));
  EXPECT_TRUE(AllZero(b, EntryAt(1) + 9, 7));
  EXPECT_TRUE(AllZero(b, EntryAt(2), 4096 - 32));

  // Block 0: the empty root listing, unencrypted: prefix 8 + 8, format word, count 0.
  std::vector<uint8_t> block0(4096, 0);
  const std::vector<uint8_t> listing = ArchiveBytes().U32(0).bytes;
  block0[0] = uint8_t(8 + listing.size());
  std::copy(listing.begin(), listing.end(), block0.begin() + 8);
  EXPECT_EQ(Range(b, DataAt(0), 4096), block0);
  EXPECT_TRUE(AllZero(b, DataAt(1), 254 * 4096));

  // Created with one write of the header and the whole first segment.
  ASSERT_FALSE(file->writeLog.empty());
  EXPECT_EQ(file->writeLog.front().position, 0u);
  EXPECT_EQ(file->writeLog.front().size, 0x101000u);
  EXPECT_THAT(CheckArchive(b, fs), ::testing::IsEmpty());
}

// The data key, found by hand: the first entry of the user-key table (block 1)
// unwrapped with the user's key.
Binary DataKeyFromTable(const std::vector<uint8_t>& b, const FacePtr<Encryption::Key>& userKey,
                        const Binary& expectedId) {
  const uint64_t at = DataAt(1);
  EXPECT_EQ(U32(b, at), 1u);               // version
  EXPECT_EQ(U32(b, at + 4), 0x5B481310u);  // format word
  EXPECT_EQ(U32(b, at + 8), 1u);           // one entry
  const uint32_t idLength = U32(b, at + 12);
  EXPECT_EQ(Slice(b, at + 16, idLength), expectedId);
  const uint64_t wrappedAt = at + 8 + ((4 + 4 + idLength + 3) & ~3u);
  const uint32_t wrappedLength = U32(b, wrappedAt);
  const Binary plain = Decrypt(userKey, Binary(), Slice(b, wrappedAt + 4, wrappedLength));
  EXPECT_EQ(plain.Sub(0, 6), Text("ZRQMV5"));
  return plain.Sub(6, plain.GetSize() - 6);
}

TEST(FormatTest, NewAes256ArchiveWithKeysAndPassword) {
  auto file = NewFile();
  auto userKey = NewUserKey();
  auto fs = Factory()->Create(file, u"secret", {{Text("user-1"), userKey}}, kAes256);
  const std::vector<uint8_t> b = file->Bytes();
  ASSERT_EQ(b.size(), 0x101000u);
  EXPECT_EQ(Range(b, 0, 4096), ExpectedHeader("VARN-AES-256", 3, 252, 1, 2, b));
  EXPECT_EQ(EntryOf(b, 0), (MapEntry{kNone, kNone, 1}));
  EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, kNone, 1}));
  EXPECT_EQ(EntryOf(b, 2), (MapEntry{kNone, kNone, 1}));
  EXPECT_EQ(EntryOf(b, 3), (MapEntry{kNone, kNone, 252}));

  const Binary dataKey = DataKeyFromTable(b, userKey, Text("user-1"));
  ASSERT_EQ(dataKey.GetSize(), 32u);
  const auto key = ImportAes(dataKey);

  // Root listing: prefix, a 32-byte vector in the clear, then CBC over
  // "ZRQMV5" + listing (6 + 8 bytes, one padded block).
  const uint64_t root = DataAt(0);
  EXPECT_EQ(U64(b, root), 8u + 32 + 16);
  const Binary plain = Decrypt(key, Slice(b, root + 8, 32), Slice(b, root + 40, 16));
  std::vector<uint8_t> expected{'Z', 'R', 'Q', 'M', 'V', '5'};
  const auto listing = ArchiveBytes().U32(0).bytes;
  expected.insert(expected.end(), listing.begin(), listing.end());
  EXPECT_EQ(plain, Binary(expected.data(), uint32_t(expected.size())));
  EXPECT_TRUE(AllZero(b, root + 56, 4096 - 56));

  // Password record: the data key under the key derived from the password's
  // UTF-16LE bytes with their terminating zero.
  const uint64_t pw = DataAt(2);
  EXPECT_EQ(U64(b, pw), 8u + 32 + 48);  // "ZRQMV5" + 32 key bytes = 38 -> 48
  auto derive = Object::Create<Encryption::DeriveKeyFactory>(u"CID_Encryption::Derive");
  ASSERT_TRUE(derive);
  Binary passwordBytes(Text(std::string_view("s\0e\0c\0r\0e\0t\0\0\0", 14)));
  const auto passwordKey = ImportAes(derive->Derive(256, passwordBytes));
  const Binary record = Decrypt(passwordKey, Slice(b, pw + 8, 32), Slice(b, pw + 40, 48));
  EXPECT_EQ(record.Sub(0, 6), Text("ZRQMV5"));
  EXPECT_EQ(record.Sub(6, 32), dataKey);
  EXPECT_THAT(CheckArchive(b, fs), ::testing::IsEmpty());
}

TEST(FormatTest, EmptyAes256FileHasPrefix56) {
  auto file = NewFile();
  auto userKey = NewUserKey();
  auto fs = Factory()->Create(file, u"", {{Text("k"), userKey}}, kAes256);
  WriteFile(fs, u"empty", Binary());
  const std::vector<uint8_t> b = file->Bytes();
  const auto key = ImportAes(DataKeyFromTable(b, userKey, Text("k")));
  // No password record: the free list was {2, 253}; the file takes block 254.
  const uint64_t at = DataAt(254);
  EXPECT_EQ(U64(b, at), 56u);
  EXPECT_EQ(Decrypt(key, Slice(b, at + 8, 32), Slice(b, at + 40, 16)), Text("ZRQMV5"));
  EXPECT_TRUE(AllZero(b, at + 56, 4096 - 56));
  EXPECT_EQ(fs->GetInfo(u"empty").size, 0u);
  EXPECT_EQ(ReadFile(fs, u"empty").GetSize(), 0u);
}

TEST(FormatTest, FirstFileOfPlainArchiveTakesLastFreeBlockAndListingNamesIt) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  WriteFile(fs, u"a.txt", Text("hello"));
  const std::vector<uint8_t> b = file->Bytes();
  EXPECT_EQ(EntryOf(b, 254), (MapEntry{kNone, kNone, 1}));
  EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, kNone, 253}));
  EXPECT_EQ(U32(b, 32), 1u);
  EXPECT_EQ(U32(b, 36), 1u);
  EXPECT_EQ(U32(b, 44), 253u);

  // The file's stream: prefix 5 + 8, the bytes, zeros.
  EXPECT_EQ(U64(b, DataAt(254)), 13u);
  EXPECT_EQ(Slice(b, DataAt(254) + 8, 5), Text("hello"));
  EXPECT_TRUE(AllZero(b, DataAt(254) + 13, 4096 - 13));

  // The root listing names it: count, name, flag, four u64, attributes, block.
  const EntryInfo info = fs->GetInfo(u"a.txt");
  const auto listing = ArchiveBytes()
                           .U32(1)
                           .Str(u"a.txt")
                           .U8(0)
                           .U64(info.creationTime)
                           .U64(info.modificationTime)
                           .U64(info.accessTime)
                           .U64(5)
                           .U32(0)
                           .U32(254)
                           .bytes;
  EXPECT_EQ(U64(b, DataAt(0)), 8 + listing.size());
  EXPECT_EQ(Range(b, DataAt(0) + 8, listing.size()), listing);
}

TEST(FormatTest, PrefixedStreamOf4088BytesFillsOneBlockAnd4089TakeTwo) {
  for (uint32_t size : {4088u, 4089u}) {
    SCOPED_TRACE(size);
    auto file = NewFile();
    auto fs = Factory()->Create(file, u"", {}, kPlain);
    const Binary data = RandomData(size, size);
    WriteFile(fs, u"f", data);
    const std::vector<uint8_t> b = file->Bytes();
    EXPECT_EQ(U64(b, DataAt(254)), size + 8u);
    EXPECT_EQ(Slice(b, DataAt(254) + 8, 4088), data.Sub(0, 4088));
    if (size == 4088) {
      EXPECT_EQ(EntryOf(b, 254), (MapEntry{kNone, kNone, 1}));
      EXPECT_EQ(U32(b, 44), 253u);
    } else {
      // The second block comes from the free list's end as well.
      EXPECT_EQ(EntryOf(b, 254), (MapEntry{kNone, 253, 1}));
      EXPECT_EQ(EntryOf(b, 253), (MapEntry{254, kNone, 1}));
      EXPECT_EQ(b[DataAt(253)], data.GetData()[4088]);
      EXPECT_TRUE(AllZero(b, DataAt(253) + 1, 4095));
      EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, kNone, 252}));
      EXPECT_EQ(U32(b, 44), 252u);
    }
    EXPECT_EQ(ReadFile(fs, u"f"), data);
    EXPECT_THAT(CheckArchive(b, fs), ::testing::IsEmpty());
  }
}

TEST(FormatTest, RewritingWithShorterContentWipesAndFreesTheOldBlocks) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  const Binary data = RandomData(4088 + 4096 + 100, 7);
  WriteFile(fs, u"f", data);
  std::vector<uint8_t> b = file->Bytes();
  // 254, then two blocks taken together from the free list's end: 252..253.
  EXPECT_EQ(EntryOf(b, 254), (MapEntry{kNone, 252, 1}));
  EXPECT_EQ(EntryOf(b, 252), (MapEntry{254, kNone, 2}));
  EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, kNone, 251}));

  // The new content goes to a fresh chain (the last free block, 251); once
  // the entry names it, the old chain is wiped whole and appended to the
  // free list's end.
  WriteFile(fs, u"f", Text("short"), true);
  b = file->Bytes();
  EXPECT_EQ(EntryOf(b, 251), (MapEntry{kNone, kNone, 1}));
  EXPECT_EQ(U64(b, DataAt(251)), 13u);
  EXPECT_TRUE(AllZero(b, DataAt(251) + 13, 4096 - 13));
  EXPECT_TRUE(AllZero(b, DataAt(254), 4096));
  EXPECT_TRUE(AllZero(b, DataAt(252), 2 * 4096));
  EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, 254, 250}));
  EXPECT_EQ(EntryOf(b, 254), (MapEntry{1, 252, 1}));
  EXPECT_EQ(EntryOf(b, 252), (MapEntry{254, kNone, 2}));
  EXPECT_EQ(U32(b, 36), 252u);
  EXPECT_EQ(U32(b, 44), 253u);
  EXPECT_EQ(ReadFile(fs, u"f"), Text("short"));
  EXPECT_THAT(CheckArchive(b, fs), ::testing::IsEmpty());
}

TEST(FormatTest, GrowingBy256BlocksAddsTwoSegments) {
  auto file = NewFile();
  Factory()->Create(file, u"", {}, kPlain);
  Container store(file);
  ASSERT_FALSE(store.LoadHeader());
  store.BeginUpdate();
  store.Grow(256);
  store.EndUpdate(true);
  const std::vector<uint8_t> b = file->Bytes();
  ASSERT_EQ(b.size(), 0x1000 + 3 * kMiB);
  // Old tail {1, 254} links to segment 1's run, which links to segment 2's.
  EXPECT_EQ(EntryOf(b, 1), (MapEntry{kNone, 256, 254}));
  EXPECT_EQ(EntryOf(b, 256), (MapEntry{1, 512, 255}));
  EXPECT_EQ(EntryOf(b, 512), (MapEntry{256, kNone, 255}));
  EXPECT_EQ(U32(b, 32), 1u);
  EXPECT_EQ(U32(b, 36), 512u);
  EXPECT_EQ(U32(b, 44), 254u + 510);
  EXPECT_EQ(U32(b, 48), 3u);
  EXPECT_EQ(U32(b, 52), 0u);

  store.BeginUpdate();
  store.Grow(255);  // exactly one segment
  store.EndUpdate(true);
  EXPECT_EQ(file->Bytes().size(), 0x1000 + 4 * kMiB);
}

TEST(FormatTest, GrowingStopsBeforeTheSegmentLimit) {
  auto file = NewFile();
  Factory()->Create(file, u"", {}, kPlain);
  Container store(file);
  store.LoadHeader();
  store.SetSegmentCountForTest(0x7FFFFF - 2);
  store.BeginUpdate();
  // One more segment reaches 0x7FFFFE (allowed); two reach the limit.
  const Error e = ErrorOf([&] { store.Grow(2 * 255); });
  EXPECT_TRUE(HasTextCode(e, "encrarfs-toobig"));
  EXPECT_EQ(file->Bytes().size(), 0x101000u);  // nothing was written
}

TEST(FormatTest, UnfinishedPrefixCannotBeRead) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  WriteFile(fs, u"f", Text("data"));
  std::vector<uint8_t> b = file->Bytes();
  for (int i = 0; i < 8; ++i) b[DataAt(254) + i] = 0xFF;
  file->SetBytes(b);
  const Error e = ErrorOf([&] { ReadFile(fs, u"f"); });
  EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(Outer(e), "File was not closed correctly. It cannot be read.");
}

struct TagCase {
  std::string text;
  uint32_t cipher, bits;
};

TEST(FormatTest, CipherTagsParseAndWrite) {
  const TagCase cases[] = {
      {"VARN-PLAIN", CipherNone, 0},
      {"VARN-AES-256", CipherAes, 256},
      {"VARN-AES-56", CipherAes, 56},
      {"VARN-AES-", CipherAes, 0},  // the prefix alone: key length 0
      {"VARN-BLOWFISH-448", CipherBlowfish, 448},
      {"VARN-PLAIN128", CipherNone, 128},
      {"VARN-AES", CipherUnknown, 0},
      {"VARN-AES-12a", CipherUnknown, 0},
      {"varn-aes-256", CipherUnknown, 0},
      {"VARN-AES-99999999999", CipherUnknown, 0},
      {"", CipherUnknown, 0},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<uint8_t> tag = TagBytes(c.text);
    EXPECT_EQ(ParseCipherTag(tag.data()), (EncryptionMethod{c.cipher, c.bits}));
  }
  // A tag of 32 characters without its NUL still parses.
  std::vector<uint8_t> full(32, ' ');
  const std::string aes = "VARN-AES-128";
  std::copy(aes.begin(), aes.end(), full.begin());
  EXPECT_EQ(ParseCipherTag(full.data()), (EncryptionMethod{CipherAes, 128}));

  const auto written = WriteCipherTag({CipherBlowfish, 128});
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), TagBytes("VARN-BLOWFISH-128"));
  const auto plain = WriteCipherTag({CipherNone, 0});
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), TagBytes("VARN-PLAIN"));
}

}  // namespace
}  // namespace ArfsTest
