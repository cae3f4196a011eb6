// Files made by "CID_Io::Memory::FileFactory": windows onto other files and
// read-only files over sources.
#include <gtest/gtest.h>

#include "durev/Object.h"
#include "tests/io/TestStreams.h"

using namespace IoTest;

namespace {

// Every call gives the same object, as IsOneStaticFactoryThatHandsOutItself checks.
FacePtr<Io::Memory::FileFactory> Factory() {
  auto f = Object::Create<Io::Memory::FileFactory>(u"CID_Io::Memory::FileFactory");
  EXPECT_TRUE(f);
  return f;
}

// Pattern bytes differ by position, so a slice can be checked against Pattern(100).Sub at the same
// offset.
FacePtr<Io::File> HundredByteFile() {
  auto file = Object::Create<Io::File>(u"CID_Io::Memory::File");
  file->WriteAt(0, Pattern(100));
  return file;
}

// The destroyed counter lets a test see when the file releases its ListSource.
FacePtr<Io::File> OverPieces(std::vector<Binary> pieces, int* destroyed = nullptr) {
  return Factory()->CreateFileOnSource(MakeObject<ListSource>(std::move(pieces), destroyed));
}

std::vector<Binary> ThreeFourFive() { return {Bytes("abc"), Bytes("defg"), Bytes("hijkl")}; }

}  // namespace

TEST(FileFactory, IsOneStaticFactoryThatHandsOutItself) {
  auto a = Factory();
  auto b = Factory();
  EXPECT_TRUE(a.SameObject(b));
  auto asStatic = Object::Create<Object::StaticFactory>(u"CID_Io::Memory::FileFactory");
  ASSERT_TRUE(asStatic);
  EXPECT_TRUE(asStatic.SameObject(a));
  EXPECT_EQ(asStatic->GetClassCount(), 1u);
  EXPECT_TRUE(WideEquals(asStatic->GetClassId(0), u"CID_Io::Memory::FileFactory"));
}

// The window covers bytes 10 to 14 of the file below. ReadAt(3, 10) is clipped to the window's
// last two bytes, 13 and 14, and a read at or past 5 is empty. Access 3 comes from the read-write
// memory file.
TEST(WindowFile, PresentsItsRangeOfTheUnderlyingFile) {
  auto under = HundredByteFile();
  auto window = Factory()->CreateFileOnFile(under, 10, 5);
  EXPECT_EQ(window->GetSize(), 5u);
  EXPECT_EQ(window->GetAccess(), 3u);
  EXPECT_EQ(window->ReadAt(3, 10), Pattern(100).Sub(13, 2));
  EXPECT_TRUE(window->ReadAt(5, 1).IsEmpty());
  EXPECT_TRUE(window->ReadAt(6, 1).IsEmpty());
  EXPECT_EQ(Drain(*window->CreateSource()), Pattern(100).Sub(10, 5).AsStringView());
  ExpectError([&] { window->SetSize(3); }, ErrorCode::Internal, "io-fof-sl", "memory");
}

TEST(WindowFile, WritesAreClippedAtTheWindowsEnd) {
  auto under = HundredByteFile();
  auto window = Factory()->CreateFileOnFile(under, 10, 5);
  // Of the four bytes written at 3, only W and X fit inside the five-byte window. They land at 13
  // and 14, and the rest is dropped.
  window->WriteAt(3, Bytes("WXYZ"));
  Binary expected = Pattern(100);
  expected.GetWritableData()[13] = 'W';
  expected.GetWritableData()[14] = 'X';
  EXPECT_EQ(under->ReadAt(0, 100), expected);
  window->WriteAt(5, Bytes("Q"));
  // A write at or past the window's end drops everything, and the file below keeps its size of
  // 100.
  window->WriteAt(50, Bytes("Q"));
  EXPECT_EQ(under->ReadAt(0, 100), expected);
  EXPECT_EQ(under->GetSize(), 100u);
}

TEST(WindowFile, PassesAFittingPieceOnUncopied) {
  auto under = Object::Create<Io::File>(u"CID_Io::Memory::File");
  auto window = Factory()->CreateFileOnFile(under, 0, 8);
  const Binary piece = Bytes("12345678");
  // A piece that fits the window exactly reaches the memory file as the same buffer, and reading
  // it back shares it too.
  window->WriteAt(0, piece);
  EXPECT_TRUE(under->ReadAt(0, 8).SharesWith(piece));
  EXPECT_TRUE(window->ReadAt(0, 8).SharesWith(piece));
  auto sink = window->CreateSink(6);
  // The sink starts at 6 in an 8-byte window, so "abc" is clipped to "ab" at 6 and 7.
  sink->Write(Bytes("abc"));
  sink->Flush();
  EXPECT_EQ(under->ReadAt(0, 100).AsStringView(), "123456ab");
}

TEST(WindowFile, FailuresOfTheUnderlyingFilePassThrough) {
  // The file below reads from a source, so the window allows only reading. Write and flush
  // refusals carry that file's own io-fos-ro texts.
  auto window = Factory()->CreateFileOnFile(OverPieces(ThreeFourFive()), 2, 4);
  EXPECT_EQ(window->GetAccess(), Io::AccessRead);
  ExpectError([&] { window->WriteAt(0, Bytes("x")); }, ErrorCode::Refused, "io-fos-ro(wr)",
              "memory");
  ExpectError([&] { window->Flush(); }, ErrorCode::Refused, "io-fos-ro(fl)", "memory");
  ExpectError([&] { window->CreateSink(); }, ErrorCode::Internal, "sink-on-nonwfile", "memory");
  // The read asks for 100 bytes but stops at the end of the stored "abc" piece. A source keeps
  // going and yields all four window bytes.
  EXPECT_EQ(window->ReadAt(0, 100).AsStringView(), "c");  // one stored piece at a time
  EXPECT_EQ(Drain(*window->CreateSource()), "cdef");
}

TEST(FileOnSource, ReadsNeverSpanStoredPieces) {
  auto file = OverPieces(ThreeFourFive());
  EXPECT_EQ(file->GetAccess(), Io::AccessRead);
  EXPECT_EQ(file->ReadAt(0, 100).AsStringView(), "abc");
  EXPECT_EQ(file->ReadAt(3, 4).AsStringView(), "defg");
  // A read starting inside a piece stays inside it: 5 is 2 bytes into "defg", and 8 is 1 byte into
  // "hijkl".
  EXPECT_EQ(file->ReadAt(5, 100).AsStringView(), "fg");
  EXPECT_EQ(file->ReadAt(8, 2).AsStringView(), "ij");
  EXPECT_EQ(file->ReadAt(3, 3).AsStringView(), "def");
  EXPECT_EQ(file->GetSize(), 12u);
  EXPECT_TRUE(file->ReadAt(12, 1).IsEmpty());
  EXPECT_TRUE(file->ReadAt(100, 1).IsEmpty());
}

TEST(FileOnSource, ReturnsAStoredPieceItselfFromItsStart) {
  const Binary second = Bytes("defg");
  auto file = OverPieces({Bytes("abc"), second});
  // The stored buffer itself comes back only when the read starts at the piece's start and covers
  // all of it. Three of its four bytes do not share it.
  EXPECT_TRUE(file->ReadAt(3, 4).SharesWith(second));
  EXPECT_TRUE(file->ReadAt(3, 100).SharesWith(second));
  EXPECT_FALSE(file->ReadAt(3, 3).SharesWith(second));
}

TEST(FileOnSource, ReadsTheSourceOnlyAsFarAsNeededAndThenLetsItGo) {
  int destroyed = 0;
  auto source = MakeObject<ListSource>(ThreeFourFive(), &destroyed);
  ListSource* raw = source.get();
  // The file now holds the only reference, so source.Reset leaves the file as the only holder, and
  // raw stays valid.
  auto file = Factory()->CreateFileOnSource(source);
  source.Reset();
  EXPECT_EQ(file->ReadAt(0, 1).AsStringView(), "a");
  EXPECT_EQ(raw->reads, 1);
  EXPECT_EQ(file->ReadAt(4, 1).AsStringView(), "e");
  EXPECT_EQ(raw->reads, 2);
  EXPECT_EQ(destroyed, 0);
  // GetSize has to read the source to its end. The file then lets the source go and serves later
  // reads from the pieces it stored.
  EXPECT_EQ(file->GetSize(), 12u);  // reads to the end
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(file->ReadAt(9, 100).AsStringView(), "jkl");
}

TEST(FileOnSource, AnEmptyPieceBeforeTheSourcesEndIsNotTheEnd) {
  // The empty middle piece is skipped; only the source's own end ends the file.
  auto file = OverPieces({Bytes("ab"), Binary(), Bytes("cd")});
  EXPECT_EQ(file->GetSize(), 4u);
  EXPECT_EQ(Drain(*file->CreateSource()), "abcd");
}

TEST(FileOnSource, SourceOverItDeliversEveryPiece) {
  auto file = OverPieces(ThreeFourFive());
  auto source = file->CreateSource();
  EXPECT_EQ(source->Read().AsStringView(), "abc");
  EXPECT_EQ(Drain(*source), "defghijkl");
  // The second argument is an end position, not a length: from 4 to 10 gives six bytes.
  EXPECT_EQ(Drain(*file->CreateSource(4, 10)), "efghij");
}

TEST(FileOnSource, IsReadOnly) {
  auto file = OverPieces(ThreeFourFive());
  ExpectError([&] { file->SetSize(1); }, ErrorCode::Refused, "io-fos-ro(sl)", "memory");
  ExpectError([&] { file->WriteAt(0, Bytes("x")); }, ErrorCode::Refused, "io-fos-ro(wr)",
              "memory");
  ExpectError([&] { file->Flush(); }, ErrorCode::Refused, "io-fos-ro(fl)", "memory");
  ExpectError([&] { file->CreateSink(); }, ErrorCode::Internal, "sink-on-nonwfile", "memory");
  // None of the refusals changed the file.
  EXPECT_EQ(file->GetSize(), 12u);
}

TEST(FileOnSource, EmptySourceMakesAnEmptyFile) {
  auto file = OverPieces({});
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_TRUE(file->ReadAt(0, 10).IsEmpty());
  EXPECT_TRUE(file->CreateSource()->IsEnd());
}
