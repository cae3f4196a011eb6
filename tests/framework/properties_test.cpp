/*
 * Tests the property sets. An in-memory set is checked for typed get and set, sorted enumeration,
 * and a little-endian binary export; a bad import must fail and leave the set unchanged. A
 * persistent set is backed by an INI-style file under the XDG config folders. Small helpers build
 * expected export bytes from a header, 32-bit little-endian words and length-prefixed UTF-16LE
 * strings. ErrorText turns a thrown Error into "text/code" so failures compare as strings. The
 * persistent fixture points the XDG variables at a temporary folder in SetUp and restores them in
 * TearDown, so each test sees only files it wrote itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "durev/Error.h"
#include "durev/Properties.h"
#include "tests/support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v least significant byte first: 0x01020304 becomes 04 03 02 01.
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The length prefix counts bytes, not characters, so u"x" gets 2. Then each code unit is written
// low byte first, with no terminator.
void Utf16(Bytes& b, std::u16string_view s) {
  Le32(b, uint32_t(s.size() * 2));
  for (char16_t c : s) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8));
}
// Wraps the bytes in a Binary so they can be compared with Export output or passed to Import.
Binary ToBinary(const Bytes& b) { return Binary(b.data(), uint32_t(b.size())); }
// Builds the 12-byte header: four magic bytes, then version and record count as little-endian
// words. The hostile cases vary version and count to make bad headers.
Bytes Header(uint32_t count, uint32_t version = 1) {
  Bytes b = {'D', 'R', 'P', 'X'};
  Le32(b, version);
  Le32(b, count);
  return b;
}

// Reports the first layer's text code and the numeric code joined by a slash, or "no error" when f
// returns normally. Exceptions other than Error pass through.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.GetTextCode(0) + "/" + std::to_string(e.GetCode());
  }
  return "no error";
}

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Properties, KindsNamesAndTypes) {
  MemoryProperties p;
  p.SetString(u"s", u"text");
  p.SetNumber(u"n", 7);
  p.SetBinary(u"b", Binary::FromString(std::string("\0\1", 2)));
  p.SetHandle(u"h", 0x1122334455667788ull);
  // The empty name is an ordinary key; it sorts before every other name.
  p.SetString(u"", u"default");
  EXPECT_EQ(p.GetString(u"s"), BaseString(u"text"));
  EXPECT_EQ(p.GetNumber(u"n"), 7u);
  EXPECT_EQ(p.GetBinary(u"b").GetSize(), 2u);
  EXPECT_EQ(p.GetHandle(u"h"), 0x1122334455667788ull);
  EXPECT_EQ(p.GetString(u""), BaseString(u"default"));
  EXPECT_EQ(p.GetType(u"b"), Properties::BinaryData);
  EXPECT_EQ(p.GetType(u"S"), Properties::None);  // names are case-sensitive
  EXPECT_EQ(p.GetNumber(u"missing", 5), 5u);
  // Names come back sorted, with the empty name first.
  EXPECT_EQ(p.EnumProperties(), (std::vector<BaseString>{u"", u"b", u"h", u"n", u"s"}));
  // Reading a property as the wrong kind throws an Internal error. Its text carries the name and
  // the stored kind, and 1 is a string, as in the export records.
  EXPECT_EQ(ErrorText([&] { p.GetNumber(u"s"); }), "prop-type(s,1)/" + std::to_string(ErrorCode::Internal));
  p.SetNumber(u"s", 1);  // a set replaces whatever kind was there
  EXPECT_EQ(p.GetType(u"s"), Properties::Number);
  // Delete reports whether the name was present, so deleting the same name a second time returns
  // false.
  EXPECT_TRUE(p.Delete(u"s"));
  EXPECT_FALSE(p.Delete(u"s"));
  p.Clear();
  EXPECT_TRUE(p.EnumProperties().empty());
}

TEST(Properties, ExportLayout) {
  MemoryProperties p;
  p.SetNumber(u"_ATTR_KEY_TYPE", 2);
  p.SetBinary(u"ATTR_MODULUS", Binary::FromString("\x01\x02\x03"));
  p.SetString(u"x", u"\u00e9");
  p.SetHandle(u"y", 0x0102030405060708ull);
  // Records are built by hand: a kind byte (1 string, 2 number, 3 binary, 4 handle), then the
  // name, then the datum.
  Bytes e = Header(4);
  e.push_back(3);  // names in code-unit order: "ATTR_MODULUS" < "_ATTR_KEY_TYPE" < "x" < "y"
  Utf16(e, u"ATTR_MODULUS");
  // Binary data is its byte count as a word, followed by the raw bytes.
  Le32(e, 3);
  e.insert(e.end(), {1, 2, 3});
  e.push_back(2);
  Utf16(e, u"_ATTR_KEY_TYPE");
  // A number is a single word with no length prefix.
  Le32(e, 2);
  e.push_back(1);
  Utf16(e, u"x");
  // A string value uses the same length-prefixed form as names; é is one code unit, so its prefix
  // is 2.
  Utf16(e, u"\u00e9");
  e.push_back(4);
  Utf16(e, u"y");
  // A handle is written as the low word and then the high word, which is the eight bytes in
  // little-endian order.
  Le32(e, 0x05060708);
  Le32(e, 0x01020304);
  EXPECT_EQ(p.Export(), ToBinary(e));

  MemoryProperties back;
  back.SetString(u"old", u"goes");
  // Import replaces the whole set, so "old" is gone and the enumerations match.
  back.Import(ToBinary(e));
  EXPECT_EQ(back.EnumProperties(), p.EnumProperties());
  EXPECT_EQ(back.GetBinary(u"ATTR_MODULUS"), Binary::FromString("\x01\x02\x03"));
  EXPECT_EQ(back.GetNumber(u"_ATTR_KEY_TYPE"), 2u);
  EXPECT_EQ(back.GetString(u"x"), BaseString(u"\u00e9"));
  EXPECT_EQ(back.GetHandle(u"y"), 0x0102030405060708ull);

  MemoryProperties empty;
  // An empty set exports only the header, with a count of 0.
  EXPECT_EQ(empty.Export(), ToBinary(Header(0)));
}

TEST(Properties, HostileImportsFailAndChangeNothing) {
  MemoryProperties good;
  good.SetString(u"a", u"b");
  good.SetBinary(u"c", Binary::FromString("dddd"));
  good.SetHandle(u"h", 9);
  // The valid blob from which the truncated and trailing cases are cut.
  const Binary blob = good.Export();

  // Writes the start of a record, the kind byte and the name; the caller appends the datum.
  auto record = [](uint8_t kind, std::u16string_view name) {
    Bytes b;
    b.push_back(kind);
    Utf16(b, name);
    return b;
  };
  std::vector<std::pair<std::string, Bytes>> cases;
  // Every proper prefix of a valid blob, from 0 bytes up to one byte short, must be refused.
  for (uint32_t n = 0; n < blob.GetSize(); ++n) {
    cases.emplace_back("truncated", Bytes(blob.GetData(), blob.GetData() + n));
  }
  Bytes magic = Header(0);
  magic[0] = 'X';
  cases.emplace_back("magic", magic);
  cases.emplace_back("version", Header(0, 2));
  // The count claims far more records than there are bytes for.
  cases.emplace_back("count", Header(0xFFFFFFFF));
  // Two records both named "n"; each would parse alone, but together they must be refused.
  Bytes dup = Header(2);
  for (int i = 0; i < 2; ++i) {
    Bytes r = record(2, u"n");
    Le32(r, 1);
    dup.insert(dup.end(), r.begin(), r.end());
  }
  cases.emplace_back("duplicate", dup);
  Bytes kind = Header(1);
  // Kind 5 is outside the four kinds the format uses.
  Bytes r5 = record(5, u"n");
  Le32(r5, 1);
  kind.insert(kind.end(), r5.begin(), r5.end());
  cases.emplace_back("kind", kind);
  Bytes odd = Header(1);
  // A string record whose name length is 3 bytes, an odd count that cannot hold whole UTF-16
  // units, followed by an empty value.
  odd.push_back(1);
  Le32(odd, 3);
  odd.insert(odd.end(), {'a', 0, 'b'});
  Le32(odd, 0);
  cases.emplace_back("name", odd);
  Bytes hugeBinary = Header(1);
  Bytes rb = record(3, u"b");
  // The binary length claims nearly 4 GiB with no bytes after it.
  Le32(rb, 0xFFFFFFF0);
  hugeBinary.insert(hugeBinary.end(), rb.begin(), rb.end());
  cases.emplace_back("binary", hugeBinary);
  // A valid blob plus one extra byte: the whole input has to be consumed.
  Bytes trailing(blob.GetData(), blob.GetData() + blob.GetSize());
  trailing.push_back(0);
  cases.emplace_back("trailing", trailing);

  // Each case starts from a set holding only "keep". After the failed import that must still be
  // the only name, so a bad blob applies nothing.
  for (const auto& [why, input] : cases) {
    const Bytes& bytes = input;
    SCOPED_TRACE(why + " " + std::to_string(bytes.size()));
    MemoryProperties p;
    p.SetNumber(u"keep", 1);
    const std::string text = ErrorText([&] { p.Import(ToBinary(bytes)); });
    // The text must start with prop-import( and the numeric code must be Malformed.
    EXPECT_EQ(text.substr(0, 12), "prop-import(");
    EXPECT_EQ(text.substr(text.find('/') + 1), std::to_string(ErrorCode::Malformed));
    EXPECT_EQ(p.EnumProperties(), std::vector<BaseString>{u"keep"});
  }
}

namespace {
// Gives each test its own config folders through the XDG variables and puts the earlier values
// back afterwards.
class PersistentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    Save("XDG_CONFIG_HOME");
    Save("XDG_CONFIG_DIRS");
    setenv("XDG_CONFIG_HOME", (dir_ + "/home").c_str(), 1);
    // MachineFile is expected under the first entry; the second entry names a folder that is never
    // created.
    setenv("XDG_CONFIG_DIRS", (dir_ + "/etc:/nowhere").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // The bool records whether the variable existed, so an unset variable is unset again rather
      // than set to empty.
      if (value.second) setenv(name.c_str(), value.first.c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Save(const std::string& name) {
    const char* v = getenv(name.c_str());
    // Must run before setenv overwrites the variable.
    saved_[name] = {v ? v : "", v != nullptr};
  }
  TestSupport::TempDir tmp_{"props-test"};
  std::string dir_;
  std::map<std::string, std::pair<std::string, bool>> saved_;
};
}  // namespace

TEST_F(PersistentTest, FilesFollowTheXdgFolders) {
  // The user file sits under XDG_CONFIG_HOME and the machine file under the first XDG_CONFIG_DIRS
  // entry, with the same subfolder and file name.
  EXPECT_EQ(PersistentProperties::UserFile(), dir_ + "/home/tolmarine/properties.ini");
  EXPECT_EQ(PersistentProperties::MachineFile(), dir_ + "/etc/tolmarine/properties.ini");
}

TEST_F(PersistentTest, ChangesAreWrittenThroughAndReadBack) {
  PersistentProperties p;
  // The backslash is part of the section name and is written as-is into the header. false selects
  // the user file; the machine test passes true to read MachineFile.
  p.Open(u"Tolmarine\\1.0", false);
  EXPECT_TRUE(p.EnumProperties().empty());
  p.SetString(u"InstallDir", u"/opt/tol marine");
  p.SetNumber(u"Count", 10);
  p.SetBinary(u"Blob", Binary::FromString("\x0a\xff"));
  p.SetHandle(u"Window", 0xdeadbeef);
  p.SetString(u"", u"line1\nline2 \"q\"");
  p.SetString(u"odd=name", u"x");
  const std::string file = PersistentProperties::UserFile();
  // Each set writes the file at once, and lines keep the order in which properties were first set.
  // Strings are quoted with \n and \" escapes. Numbers are dword: with 8 hex digits, handles
  // qword: with 16, and binary hex: with byte pairs. The empty name is written as @, and a name
  // containing = is quoted.
  EXPECT_EQ(ReadFile(file),
            "[Tolmarine\\1.0]\n"
            "InstallDir=\"/opt/tol marine\"\n"
            "Count=dword:0000000a\n"
            "Blob=hex:0aff\n"
            "Window=qword:00000000deadbeef\n"
            "@=\"line1\\nline2 \\\"q\\\"\"\n"
            "\"odd=name\"=\"x\"\n");
  // Only the owner may read and write the file.
  std::filesystem::perms perms = std::filesystem::status(file).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  PersistentProperties again;
  again.Open(u"Tolmarine\\1.0", false);
  EXPECT_EQ(again.GetString(u"InstallDir"), BaseString(u"/opt/tol marine"));
  EXPECT_EQ(again.GetNumber(u"Count"), 10u);
  EXPECT_EQ(again.GetBinary(u"Blob"), Binary::FromString("\x0a\xff"));
  EXPECT_EQ(again.GetHandle(u"Window"), 0xdeadbeefull);
  EXPECT_EQ(again.GetString(u""), BaseString(u"line1\nline2 \"q\""));
  EXPECT_EQ(again.GetString(u"odd=name"), BaseString(u"x"));

  // Changes made through p reach again only after Reload. Setting Blob as a number changes the
  // kind of the existing entry.
  p.Delete(u"Count");
  p.SetNumber(u"Blob", 1);
  again.Reload();
  EXPECT_EQ(again.GetType(u"Count"), Properties::None);
  EXPECT_EQ(again.GetType(u"Blob"), Properties::Number);
}

TEST_F(PersistentTest, HandWrittenFileKeepsItsCommentsAndOtherSections) {
  const std::string file = PersistentProperties::UserFile();
  std::filesystem::create_directories(dir_ + "/home/tolmarine");
  // A hand-written file containing comments, other sections, spaces around =, unquoted values, a
  // line with no = and a dword that does not parse.
  std::ofstream(file) << "# settings\n"
                         "[Other]\n"
                         "Keep = me \n"
                         "[Tolmarine\\1.0]\n"
                         "; the folder\n"
                         "InstallDir = /opt/tolmarine\n"
                         "garbage line\n"
                         "Bad=dword:xyz\n"
                         "Hex=hex:0a, 0b ,0c\n"
                         "\n"
                         "[Last]\n"
                         "z=1\n";
  PersistentProperties p;
  p.Open(u"Tolmarine\\1.0", false);
  // Only lines of the opened section that parse become properties; the garbage line and Bad are
  // skipped. Unquoted values are trimmed, and hex: accepts commas with spaces around them.
  EXPECT_EQ(p.EnumProperties(), (std::vector<BaseString>{u"Hex", u"InstallDir"}));
  EXPECT_EQ(p.GetString(u"InstallDir"), BaseString(u"/opt/tolmarine"));
  EXPECT_EQ(p.GetBinary(u"Hex"), Binary::FromString("\x0a\x0b\x0c"));
  p.SetString(u"InstallDir", u"/usr");
  p.SetNumber(u"New", 3);
  // A set rewrites only its own line. A new name is appended after the section's last entry,
  // before the blank line, and all other text is kept exactly.
  EXPECT_EQ(ReadFile(file),
            "# settings\n"
            "[Other]\n"
            "Keep = me \n"
            "[Tolmarine\\1.0]\n"
            "; the folder\n"
            "InstallDir=\"/usr\"\n"
            "garbage line\n"
            "Bad=dword:xyz\n"
            "Hex=hex:0a, 0b ,0c\n"
            "New=dword:00000003\n"
            "\n"
            "[Last]\n"
            "z=1\n");
  PersistentProperties other;
  other.Open(u"Other", false);
  EXPECT_EQ(other.GetString(u"Keep"), BaseString(u"me"));

  MemoryProperties replacement;
  replacement.SetString(u"Only", u"one");
  // Import replaces the section's properties, while other sections such as [Last] stay in the
  // file.
  p.Import(replacement.Export());
  PersistentProperties reread;
  reread.Open(u"Tolmarine\\1.0", false);
  EXPECT_EQ(reread.EnumProperties(), std::vector<BaseString>{u"Only"});
  EXPECT_NE(ReadFile(file).find("[Last]\nz=1\n"), std::string::npos);
}

TEST_F(PersistentTest, MachineFileIsReadAndAFailedWriteChangesNothing) {
  std::filesystem::create_directories(dir_ + "/etc/tolmarine");
  std::ofstream(PersistentProperties::MachineFile()) << "[SOFTWARE\\Tolmarine]\nLibPaths=/opt/t/lib\n";
  PersistentProperties machine;
  machine.Open(u"SOFTWARE\\Tolmarine", true);
  EXPECT_EQ(machine.GetString(u"LibPaths"), BaseString(u"/opt/t/lib"));

  // A file whose folder cannot exist: the write fails and the set stays as it was.
  std::ofstream(dir_ + "/notadir") << "x";
  PersistentProperties broken;
  // OpenFile takes an explicit path and section instead of the XDG locations. The path's parent is
  // a regular file, so no write can succeed.
  broken.OpenFile(dir_ + "/notadir/properties.ini", u"S");
  const std::string text = ErrorText([&] { broken.SetNumber(u"n", 1); });
  // The error text must start with prop-write( and the file path. The failed set must not leave
  // the value in the set.
  EXPECT_EQ(text.rfind("prop-write(" + dir_ + "/notadir/properties.ini,", 0), 0u) << text;
  EXPECT_EQ(broken.GetType(u"n"), Properties::None);
}
