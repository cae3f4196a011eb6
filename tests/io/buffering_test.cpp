// Buffering sink and source: re-cutting rules, pass-through without copies,
// retained data, failures of the next stream.
#include <gtest/gtest.h>

#include <random>

#include "durev/Object.h"
#include "io/Buffering.h"
#include "tests/io/TestStreams.h"

using namespace IoTest;

namespace {

// The sink is built through the creator registered under its class id, with next as the stream it
// forwards to.
FacePtr<Io::BufferingSink> NewSink(const FacePtr<RecordingSink>& next) {
  auto creator = Object::Create<Io::BufferingSink::Creator>(u"CID_Io::BufferingSink_Creator");
  EXPECT_TRUE(creator);
  return creator->Create(next);
}

FacePtr<Io::BufferingSource> NewSource(std::vector<Binary> pieces) {
  auto creator =
      Object::Create<Io::BufferingSource::Creator>(u"CID_Io::BufferingSource_Creator");
  EXPECT_TRUE(creator);
  // The source reads from a ListSource that yields the given pieces in order.
  return creator->Create(MakeObject<ListSource>(std::move(pieces)));
}

// Consecutive slices of data. The sizes must add up to data's size for every byte to be covered.
std::vector<Binary> Split(const Binary& data, const std::vector<uint32_t>& sizes) {
  std::vector<Binary> out;
  uint32_t at = 0;
  for (uint32_t n : sizes) {
    out.push_back(data.Sub(at, n));
    at += n;
  }
  return out;
}

}  // namespace

// Each creator also works as a StaticFactory that reports its own class id. Sink and source keep
// the stream they were given as their next and are filtering streams.
TEST(BufferingCreators, AreStaticFactoriesOfTheirOwnClassIds) {
  for (const char16_t* id : {u"CID_Io::BufferingSink_Creator", u"CID_Io::BufferingSource_Creator"}) {
    auto f = Object::Create<Object::StaticFactory>(id);
    ASSERT_TRUE(f);
    EXPECT_TRUE(WideEquals(f->GetClassId(0), id));
  }
  auto next = MakeObject<RecordingSink>();
  auto sink = NewSink(next);
  EXPECT_TRUE(sink->GetNext().SameObject(next));
  EXPECT_TRUE(sink.Cast<Io::FilteringSink>());
  auto inner = MakeObject<ListSource>(std::vector<Binary>{});
  auto source = Object::Create<Io::BufferingSource::Creator>(u"CID_Io::BufferingSource_Creator")
                    ->Create(inner);
  EXPECT_TRUE(source->GetNext().SameObject(inner));
  EXPECT_TRUE(source.Cast<Io::FilteringSource>());
}

// Before SetChunkSizes the sink forwards each non-empty write as the same buffer and drops an
// empty one. Flush adds no data but flushes next once.
TEST(BufferingSink, InitialSizesForwardEachPieceItself) {
  auto next = MakeObject<RecordingSink>();
  auto sink = NewSink(next);
  const Binary a = Bytes("abc"), b = Bytes("d");
  sink->Write(a);
  sink->Write(Binary());
  sink->Write(b);
  ASSERT_EQ(next->pieces.size(), 2u);
  EXPECT_TRUE(next->pieces[0].SharesWith(a));
  EXPECT_TRUE(next->pieces[1].SharesWith(b));
  sink->Flush();
  EXPECT_EQ(next->pieces.size(), 2u);
  EXPECT_EQ(next->flushes, 1);
}

TEST(BufferingSink, RecutsToTheChunkSizes) {
  // Worked cases. "joins then cuts": 3 bytes wait under minimum 4, the next 3 make 6 and go, and 9
  // gives 6 plus 3 pending until Flush. Sizes of 0 act as 1. A maximum of 2 below minimum 5 is
  // raised to 5, so 12 bytes become 5, 5, then 2 at Flush.
  struct Case {
    const char* name;
    uint32_t minimum, maximum;
    std::vector<uint32_t> writes;
    std::vector<std::vector<uint32_t>> afterEachWrite;  // sizes passed on so far
    std::vector<uint32_t> afterFlush;
  } cases[] = {
      {"joins then cuts", 4, 6, {3, 3, 9}, {{}, {6}, {6, 6}}, {6, 6, 3}},
      {"cuts one long piece", 4, 6, {20}, {{6, 6, 6}}, {6, 6, 6, 2}},
      {"zero sizes mean one byte", 0, 0, {3}, {{1, 1, 1}}, {1, 1, 1}},
      {"maximum below minimum is raised", 5, 2, {12}, {{5, 5}}, {5, 5, 2}},
      {"fitting piece passes", 4, 6, {5, 4}, {{5}, {5, 4}}, {5, 4}},
      {"nothing pending flushes nothing", 2, 2, {4}, {{2, 2}}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = MakeObject<RecordingSink>();
    auto sink = NewSink(next);
    sink->SetChunkSizes(c.minimum, c.maximum);
    std::string written;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // Seeding with the count written so far keeps all writes one running pattern, so Joined also
      // checks the byte order.
      const Binary piece = Pattern(c.writes[i], static_cast<uint32_t>(written.size()));
      written += piece.AsStringView();
      sink->Write(piece);
      EXPECT_EQ(next->Sizes(), c.afterEachWrite[i]) << "after write " << i;
    }
    sink->Flush();
    EXPECT_EQ(next->Sizes(), c.afterFlush);
    EXPECT_EQ(next->Joined(), written);
    EXPECT_EQ(next->flushes, 1);
  }
}

// A write already between minimum and maximum, with nothing pending, goes on as the same buffer.
TEST(BufferingSink, AFittingPieceIsPassedOnUncopied) {
  auto next = MakeObject<RecordingSink>();
  auto sink = NewSink(next);
  sink->SetChunkSizes(4, 6);
  const Binary fits = Bytes("12345");
  sink->Write(fits);
  ASSERT_EQ(next->pieces.size(), 1u);
  EXPECT_TRUE(next->pieces[0].SharesWith(fits));
}

// "abc" waits under minimum 4. After the sizes become 2 and 2, "abcxy" is cut into "ab" and "cx",
// and "y" waits for Flush.
TEST(BufferingSink, LaterChunkSizesReleaseWhatWasPending) {
  auto next = MakeObject<RecordingSink>();
  auto sink = NewSink(next);
  sink->SetChunkSizes(4, 4);
  sink->Write(Bytes("abc"));
  sink->SetChunkSizes(2, 2);
  sink->Write(Bytes("xy"));
  EXPECT_EQ(next->Sizes(), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(next->Joined(), "abcx");
  sink->Flush();
  EXPECT_EQ(next->Joined(), "abcxy");
}

// Whether "abc" was about to be joined or released by new sizes, a failing next stream throws.
// Only "abc" stays pending, and no byte of the failed write is kept.
TEST(BufferingSink, AFailedWriteKeepsThePendingDataOfBefore) {
  for (bool resized : {false, true}) {
    SCOPED_TRACE(resized ? "pending released by new sizes" : "pending joined");
    auto next = MakeObject<RecordingSink>();
    auto sink = NewSink(next);
    sink->SetChunkSizes(4, 6);
    sink->Write(Bytes("abc"));
    if (resized) sink->SetChunkSizes(3, 6);
    next->failWrites = true;
    EXPECT_THROW(sink->Write(Bytes("defghij")), Error);
    next->failWrites = false;
    sink->Flush();
    EXPECT_EQ(next->Joined(), "abc");
  }
}

// Destroying the sink does not flush, so next gets neither data nor a flush.
TEST(BufferingSink, PendingDataIsLostWithoutAFlush) {
  auto next = MakeObject<RecordingSink>();
  {
    auto sink = NewSink(next);
    sink->SetChunkSizes(10, 10);
    sink->Write(Bytes("lost"));
  }
  EXPECT_TRUE(next->pieces.empty());
  EXPECT_EQ(next->flushes, 0);
}

// A fixed seed makes the 200 rounds repeatable. Every forwarded piece stays at or under the
// maximum, those before Flush reach the minimum, and Flush adds at most one short remainder.
TEST(BufferingSink, RandomWritesKeepEveryByteAndEveryPieceInBounds) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const uint32_t minimum = rng() % 40 + 1;
    const uint32_t maximum = minimum + rng() % 40;
    auto next = MakeObject<RecordingSink>();
    auto sink = NewSink(next);
    sink->SetChunkSizes(minimum, maximum);
    std::string written;
    for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
      const Binary piece = Pattern(rng() % 100, static_cast<uint32_t>(written.size()));
      written += piece.AsStringView();
      sink->Write(piece);
    }
    const size_t beforeFlush = next->pieces.size();
    sink->Flush();
    ASSERT_EQ(next->Joined(), written);
    for (size_t i = 0; i < next->pieces.size(); ++i) {
      const uint32_t n = next->pieces[i].GetSize();
      ASSERT_LE(n, maximum);
      if (i < beforeFlush) {
        ASSERT_GE(n, minimum);
      }
    }
    ASSERT_LE(next->pieces.size(), beforeFlush + 1);
  }
}

// Before SetChunkSizes each piece comes back as the same buffer. Past the end Read returns empty.
TEST(BufferingSource, InitialSizesReturnEachPieceItself) {
  const Binary a = Bytes("ab"), b = Bytes("cde");
  auto source = NewSource({a, b});
  EXPECT_TRUE(source->Read().SharesWith(a));
  EXPECT_TRUE(source->Read().SharesWith(b));
  EXPECT_TRUE(source->IsEnd());
  EXPECT_TRUE(source->Read().IsEmpty());
}

TEST(BufferingSource, GathersUpToTheMinimumAndCutsAtTheMaximum) {
  const Binary data = Pattern(12);
  {
    auto source = NewSource(Split(data, {4, 4, 4}));
    // Minimum 10 makes the source gather 4, 8, then 12 bytes, stopping once it has at least 10.
    // The unlimited maximum returns all 12 in one read.
    source->SetChunkSizes(10, 0xFFFFFFFFu);
    EXPECT_EQ(source->Read(), data);
    EXPECT_TRUE(source->Read().IsEmpty());
  }
  {
    auto source = NewSource(Split(data, {4, 4, 4}));
    // With maximum 10 the 12 gathered bytes are cut at 10, and the other 2 are a short final read.
    source->SetChunkSizes(10, 10);
    EXPECT_EQ(source->Read(), data.Sub(0, 10));
    EXPECT_FALSE(source->IsEnd());
    EXPECT_EQ(source->Read(), data.Sub(10, 2));
    EXPECT_TRUE(source->IsEnd());
  }
  {
    auto source = NewSource(Split(data, {12}));
    // Sizes of 0 act as 1, so each read gives one byte.
    source->SetChunkSizes(0, 0);
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(source->Read(), data.Sub(i, 1));
    EXPECT_TRUE(source->IsEnd());
  }
}

TEST(BufferingSource, AnEmptyPieceBeforeTheEndIsSkipped) {
  auto source = NewSource({Bytes("ab"), Binary(), Bytes("cd")});
  source->SetChunkSizes(4, 4);
  // The empty middle piece adds nothing, and gathering goes on until 4 bytes are reached.
  EXPECT_EQ(source->Read().AsStringView(), "abcd");
}

TEST(BufferingSource, RewindDeliversRetainedDataAgain) {
  auto source = NewSource({Bytes("abc"), Bytes("defg"), Bytes("hi")});
  // Mark starts keeping every piece read. Rewind replays from the mark and keeps the data for a
  // later Rewind.
  source->Mark();
  EXPECT_EQ(source->Read().AsStringView(), "abc");
  EXPECT_EQ(source->Read().AsStringView(), "defg");
  source->Rewind();
  EXPECT_EQ(source->Read().AsStringView(), "abc");
  EXPECT_EQ(source->Read().AsStringView(), "defg");
  source->Rewind();  // still retained: can go back again, with other sizes
  source->SetChunkSizes(5, 5);
  // Under minimum 5 the replayed "abc" and "defg" plus the fresh "hi" are regathered into 5 and 4
  // bytes.
  EXPECT_EQ(source->Read().AsStringView(), "abcde");
  EXPECT_EQ(source->Read().AsStringView(), "fghi");
  source->Unmark();
  // After Unmark nothing is kept, so Rewind has nothing to replay and the source stays at its end.
  source->Rewind();
  EXPECT_TRUE(source->Read().IsEmpty());
  EXPECT_TRUE(source->IsEnd());
}

TEST(BufferingSource, UnmarkAndMarkDropRetainedData) {
  auto source = NewSource({Bytes("ab"), Bytes("cd"), Bytes("ef")});
  source->Mark();
  source->Read();
  // A second Mark drops what was kept and starts again at the current position.
  source->Mark();  // drops "ab", retains from here
  EXPECT_EQ(source->Read().AsStringView(), "cd");
  source->Rewind();
  EXPECT_EQ(source->Read().AsStringView(), "cd");
  source->Unmark();
  // Unmark drops the kept data but not the position, so reading goes on with "ef".
  EXPECT_EQ(source->Read().AsStringView(), "ef");
  source->Rewind();
  EXPECT_TRUE(source->Read().IsEmpty());
}

TEST(BufferingSource, IsNotAtEndWhileRewoundDataRemains) {
  auto source = NewSource({Bytes("xy")});
  source->Mark();
  EXPECT_EQ(source->Read().AsStringView(), "xy");
  EXPECT_TRUE(source->IsEnd());
  source->Rewind();
  // IsEnd turns false again while replayed data remains, even though the inner source is
  // exhausted.
  EXPECT_FALSE(source->IsEnd());
  EXPECT_EQ(source->Read().AsStringView(), "xy");
  EXPECT_TRUE(source->IsEnd());
}

TEST(BufferingSource, ReadAheadBeyondTheMaximumStaysForTheNextRead) {
  auto source = NewSource({Bytes("abcdefgh")});
  source->SetChunkSizes(3, 3);
  source->Mark();
  EXPECT_EQ(source->Read().AsStringView(), "abc");
  EXPECT_EQ(source->Read().AsStringView(), "def");
  source->Rewind();
  // Minimum 1 is met by each kept piece alone, so they come back at their old sizes. The "gh" read
  // ahead before the cut follows.
  source->SetChunkSizes(1, 0xFFFFFFFFu);
  EXPECT_EQ(source->Read().AsStringView(), "abc");  // retained pieces come back as read
  EXPECT_EQ(source->Read().AsStringView(), "def");
  EXPECT_EQ(source->Read().AsStringView(), "gh");
}

// Pieces may be empty and data differs per round. Every read stays at or under the maximum, and a
// read under the minimum may only be the last one.
TEST(BufferingSource, RandomPiecesKeepEveryByteAndEveryReadInBounds) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const uint32_t minimum = rng() % 40 + 1;
    const uint32_t maximum = minimum + rng() % 40;
    std::vector<uint32_t> sizes;
    uint32_t total = 0;
    for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
      sizes.push_back(rng() % 100);
      total += sizes.back();
    }
    const Binary data = Pattern(total, round);
    auto source = NewSource(Split(data, sizes));
    source->SetChunkSizes(minimum, maximum);
    std::string got;
    while (!source->IsEnd()) {
      const Binary piece = source->Read();
      ASSERT_LE(piece.GetSize(), maximum);
      got += piece.AsStringView();
      if (piece.GetSize() < minimum) {
        ASSERT_TRUE(source->IsEnd());
      }
    }
    ASSERT_EQ(got, data.AsStringView());
  }
}
