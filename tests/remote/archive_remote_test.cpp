// The archive service from another process: a file archive, its streams and
// the archive cache made in remote_test_server and used through their
// proxies, each operation by its method index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "durev/Object.h"
#include "remote/ChannelManager.h"
#include "remote/Proxies.h"
#include "safearchive/FileArchive.h"
#include "safearchive/FileArchiveCache.h"
#include "safearchive/RecursiveWorker.h"
#include "tests/remote/ServerProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Object::Remote;
using namespace SafeArchive;

std::string AsString(const Binary& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// A stream of this process that the server reads back through a proxy.
class LocalStream final : public Object::Impl<LocalStream, FileArchiveStream> {
 public:
  explicit LocalStream(std::string text) : text_(std::move(text)) {}
  uint32_t Read(uint32_t maxCount, Binary& data) override {
    const size_t n = std::min<size_t>(maxCount, text_.size() - at_);
    data = Binary(text_.data() + at_, uint32_t(n));
    at_ += n;
    return uint32_t(n);
  }
  bool IsEnd() override { return at_ == text_.size(); }
  void Rewind() override { at_ = 0; }
  void Skip(int64_t count) override { at_ = std::min(text_.size(), at_ + size_t(count)); }
  uint64_t GetPosition() override { return at_; }

 private:
  std::string text_;
  size_t at_ = 0;
};

class RemoteArchive : public ::testing::Test {
 protected:
  RemoteArchive()
      : env_("XDG_RUNTIME_DIR", dir_.Path()),
        name_("archive-" + std::to_string(::getpid())),
        server_(name_) {}
  void SetUp() override { ASSERT_EQ(server_.FirstLine(), "ready"); }

  template <class I>
  FacePtr<I> Make(const char16_t* clsid) {
    return Object::CreateObjectByName(kClient, clsid, I::IID, Wide(name_)).template CheckedCast<I>("test");
  }

  TestSupport::TempDir dir_{"sa-remote-archive"};
  TestSupport::ScopedEnv env_;
  std::string name_;
  RemoteTest::ServerProcess server_;
};

TEST_F(RemoteArchive, EveryKindOfItemTravelsThroughTheArchivesProxy) {
  auto archive = Make<FileArchive>(kFileArchiveClsid);
  const BaseString path = Wide(dir_ / "a.sa");
  archive->Open(path, {}, u"secret", true, {CipherAes, 256});
  archive->CreateDirectory(u"docs\\deep", true);
  std::ofstream(dir_ / "note.txt") << "remote words";
  archive->StoreFile(Wide(dir_ / "note.txt"), u"docs", false);
  archive->SetAttributes(u"docs\\note.txt", AttributeReadOnly);

  const std::vector<EntryInfo> entries = archive->ListDirectory(u"docs");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_EQ(entries[0].name, BaseString(u"deep"));
  EXPECT_EQ(entries[1].name, BaseString(u"note.txt"));
  EXPECT_EQ(entries[1].size, 12u);
  EXPECT_EQ(entries[1].attributes & AttributeReadOnly, AttributeReadOnly);
  EXPECT_TRUE(archive->Exists(u"docs\\note.txt"));
  EXPECT_FALSE(archive->IsDirectory(u"docs\\note.txt"));
  EXPECT_TRUE(archive->HasPassword());

  bool hasPassword = false;
  ArchiveId id{};
  std::vector<Binary> keyIds{Binary("x", 1)};
  const EncryptionMethod method = archive->ProbeArchive(path, hasPassword, id, keyIds);
  EXPECT_EQ(method.cipher, CipherAes);
  EXPECT_EQ(method.keyLength, 256u);
  EXPECT_TRUE(hasPassword);
  EXPECT_TRUE(keyIds.empty());
  EXPECT_EQ(id, archive->GetArchiveId());

  // A stream of this process written into the archive over there.
  archive->WriteFromStream(u"docs\\from-here.txt", MakeObject<LocalStream>("sent from the caller"),
                           0, false);
  auto stream = archive->OpenStream(u"docs\\from-here.txt");
  Binary piece;
  ASSERT_EQ(stream->Read(1000, piece), 20u);
  EXPECT_EQ(AsString(piece), "sent from the caller");
  EXPECT_EQ(stream->GetPosition(), 20u);
  EXPECT_TRUE(stream->IsEnd());

  // An archive with a stream open does not close; once the stream's proxy is
  // gone it does.
  EXPECT_THROW(archive->Close(), Error);
  EXPECT_TRUE(archive->Exists(u"docs"));
  stream.Reset();
  archive->Close();
  EXPECT_THROW(archive->ListDirectory(u""), Error);
}

std::vector<Error::Layer> LayersOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.GetLayers();
  }
  return {};
}

TEST_F(RemoteArchive, AnErrorOfTheArchiveReachesTheCallerAsItWasRaised) {
  auto remote = Make<FileArchive>(kFileArchiveClsid);
  auto local = Object::Create<FileArchive>(kFileArchiveClsid);
  const BaseString missing = Wide(dir_ / "missing.sa");
  const auto there = LayersOf([&] { remote->Open(missing, {}, u"secret", false, {}); });
  const auto here = LayersOf([&] { local->Open(missing, {}, u"secret", false, {}); });
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(there, here);
}

TEST_F(RemoteArchive, AnUnknownMethodIndexGetsAnEmptyReplyFromEveryStub) {
  auto archive = Make<FileArchive>(kFileArchiveClsid);
  std::ofstream(dir_ / "f.txt") << "streamed";
  archive->Open(Wide(dir_ / "u.sa"), {}, u"secret", true, {CipherAes, 256});
  archive->StoreFile(Wide(dir_ / "f.txt"), u"", false);
  // Each interface's own proxy (the proxy object behind them all answers too).
  const std::vector<std::pair<const char*, FacePtr<Proxy>>> stubs = {
      {"file archive", archive.Cast<Proxy>()},
      {"stream", archive->OpenStream(u"f.txt").Cast<Proxy>()},
      {"signal", Make<Signal>(kSignalClsid).Cast<Proxy>()},
      {"cache", Make<FileArchiveCache>(kFileArchiveCacheClsid).Cast<Proxy>()},
      {"worker", Make<RecursiveWorker>(kRecursiveWorkerClsid).Cast<Proxy>()},
  };
  for (const auto& [name, proxy] : stubs) {
    ASSERT_TRUE(proxy) << name;
    auto target = proxy->GetTarget();
    ASSERT_TRUE(target) << name;
    for (uint32_t index : {0u, 99u, 0xFFFFFFFFu}) {
      RefQueue results;
      ReadArchive reply = target->Call(index, WriteArchive::Nested(), {}, results);
      EXPECT_TRUE(reply.AtEnd()) << name << " " << index;
      EXPECT_TRUE(results.empty()) << name << " " << index;
    }
  }
}

// What a second process does through the cache of the process that holds the
// archives: open, take a working copy, lock (the copy wiped).
TEST_F(RemoteArchive, AnotherProcessOpensMakesAWorkingCopyAndLocksThroughTheCache) {
  {
    auto maker = Object::Create<FileArchive>(kFileArchiveClsid);
    std::ofstream(dir_ / "note.txt") << "held elsewhere";
    maker->Open(Wide(dir_ / "c.sa"), {}, u"secret", true, {CipherAes, 256});
    maker->StoreFile(Wide(dir_ / "note.txt"), u"", false);
    maker->Close();
  }
  auto cache = Make<FileArchiveCache>(kFileArchiveCacheClsid);
  const BaseString path = Wide(dir_ / "c.sa");
  EXPECT_THROW(cache->OpenWithCredentials(path, {}, u"wrong"), Error);
  EXPECT_FALSE(cache->FindArchive(path));
  auto archive = cache->OpenWithCredentials(path, {}, u"secret");
  ASSERT_TRUE(archive);
  EXPECT_TRUE(cache->FindArchive(path));
  EXPECT_TRUE(cache->HasOpenItems(false));

  const std::string copy = cache->GetWorkingCopy(path, u"note.txt").ToUtf8();
  {
    std::ifstream in(copy);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "held elsewhere");
  }
  const std::vector<OpenItem> items = cache->ListOpenItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].innerPath, BaseString());
  EXPECT_EQ(items[1].innerPath, BaseString(u"note.txt"));
  EXPECT_EQ(items[1].diskPath.ToUtf8(), copy);

  cache->LockArchive(path, 0, false);
  struct stat st;
  EXPECT_NE(::stat(copy.c_str(), &st), 0) << "the copy is wiped";
  EXPECT_FALSE(cache->FindArchive(path));
  EXPECT_TRUE(cache->ListOpenItems().empty());
  EXPECT_THROW(archive->ListDirectory(u""), Error) << "the proxy's archive is closed";
}

TEST_F(RemoteArchive, TheCacheAnswersWithNullForAnArchiveItDoesNotHold) {
  auto cache = Make<FileArchiveCache>(kFileArchiveCacheClsid);
  EXPECT_FALSE(cache->FindArchive(Wide(dir_ / "none.sa")));
  EXPECT_FALSE(cache->HasOpenItems(false));
  cache->LockArchive(Wide(dir_ / "none.sa"), 0, false);  // nothing to lock
}

// A stream read by another process reads ahead of its caller; what the
// caller sees must not show it. A file of several MiB (so that a run of reads
// has room ahead of it) whose every byte tells its own position.
class RemoteStream : public RemoteArchive {
 protected:
  static constexpr uint32_t kMiB = 1u << 20;
  static constexpr uint64_t kSize = 8 * kMiB + 12345;

  static uint8_t ByteAt(uint64_t at) { return uint8_t((at * 7) ^ (at >> 11)); }

  void SetUp() override {
    RemoteArchive::SetUp();
    {
      std::ofstream out(dir_ / "big.bin", std::ios::binary);
      std::string bytes(kSize, '\0');
      for (uint64_t i = 0; i < kSize; ++i) bytes[i] = char(ByteAt(i));
      out << bytes;
    }
    archive_ = Make<FileArchive>(kFileArchiveClsid);
    archive_->Open(Wide(dir_ / "s.sa"), {}, u"secret", true, {CipherAes, 256});
    archive_->StoreFile(Wide(dir_ / "big.bin"), u"", false);
  }

  // Reads up to n bytes and checks that they are the file's bytes at `at`,
  // which then moves past them.
  static void ReadAndCheck(FileArchiveStream& stream, uint32_t n, uint64_t& at) {
    Binary data;
    const uint32_t got = stream.Read(n, data);
    const uint64_t expected = std::min<uint64_t>(n, kSize - std::min(at, kSize));
    ASSERT_EQ(got, expected) << "read of " << n << " at " << at;
    ASSERT_EQ(data.GetSize(), got);
    for (uint32_t i = 0; i < got; ++i) {
      if (data.GetData()[i] != ByteAt(at + i)) FAIL() << "byte " << at + i << " differs";
    }
    at += got;
  }

  FacePtr<FileArchive> archive_;
};

// One step of a caller: a read of `count` bytes, a skip, a rewind or a look
// at the position.
struct Step {
  enum Kind { Read, Skip, Rewind, Position } kind;
  uint32_t count = 0;
};

TEST_F(RemoteStream, EveryRunOfCallsReadsTheFileAsWithoutReadAhead) {
  constexpr uint32_t M = kMiB;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"sequential", {}},
      {"skip between reads",
       {{Step::Read, M}, {Step::Read, M}, {Step::Skip, 300000}, {Step::Read, M}, {Step::Read, M},
        {Step::Skip, 2 * M + 5}, {Step::Read, M}}},
      {"rewind between reads",
       {{Step::Read, M}, {Step::Read, M}, {Step::Read, M}, {Step::Rewind}, {Step::Read, M},
        {Step::Read, M}, {Step::Rewind}}},
      {"position between reads",
       {{Step::Read, M}, {Step::Read, M}, {Step::Position}, {Step::Read, M}, {Step::Position},
        {Step::Read, M}}},
      {"changing sizes",
       {{Step::Read, M}, {Step::Read, M}, {Step::Read, 65536}, {Step::Read, M}, {Step::Read, 3 * M},
        {Step::Read, 100}, {Step::Read, 100}, {Step::Read, M}, {Step::Read, 1}}},
      {"small reads", {{Step::Read, 65536}, {Step::Read, 65536}, {Step::Read, 65536}}},
      {"reads across pieces", {{Step::Read, 300000}, {Step::Read, 300000}, {Step::Read, 300000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = archive_->OpenStream(u"big.bin");
    uint64_t at = 0;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Read: ReadAndCheck(*stream, step.count, at); break;
        case Step::Skip:
          stream->Skip(step.count);
          at = std::min<uint64_t>(kSize, at + step.count);
          break;
        case Step::Rewind:
          stream->Rewind();
          at = 0;
          break;
        case Step::Position: break;
      }
      ASSERT_EQ(stream->GetPosition(), at);
      ASSERT_FALSE(stream->IsEnd());
    }
    // The rest in the pieces of the last read if it was a run's, or of 1 MiB.
    uint32_t n = M;
    if (!c.steps.empty() && c.steps.back().kind == Step::Read && c.steps.back().count >= 65536)
      n = c.steps.back().count;
    while (at < kSize) ReadAndCheck(*stream, n, at);
    EXPECT_TRUE(stream->IsEnd());
    EXPECT_EQ(stream->GetPosition(), kSize);
    Binary none;
    EXPECT_EQ(stream->Read(M, none), 0u);
  }
}

TEST_F(RemoteStream, TheFileStaysOpenUntilTheCallersReadsReachItsEnd) {
  auto stream = archive_->OpenStream(u"big.bin");
  uint64_t at = 0;
  while (at + kMiB < kSize) ReadAndCheck(*stream, kMiB, at);
  // However far its reader went ahead, the file is still being read.
  EXPECT_THROW(archive_->DeleteFile(u"big.bin"), Error);
  ReadAndCheck(*stream, kMiB, at);
  EXPECT_EQ(at, kSize);
  EXPECT_TRUE(stream->IsEnd());
  archive_->DeleteFile(u"big.bin");
  EXPECT_FALSE(archive_->Exists(u"big.bin"));
}

TEST_F(RemoteStream, AStreamReleasedAmidReadsFreesItsArchive) {
  auto stream = archive_->OpenStream(u"big.bin");
  uint64_t at = 0;
  for (int i = 0; i < 3; ++i) ReadAndCheck(*stream, kMiB, at);
  EXPECT_THROW(archive_->Close(), Error) << "a stream is open";
  EXPECT_TRUE(archive_->Exists(u"big.bin"));
  EXPECT_THROW(archive_->DeleteFile(u"big.bin"), Error);
  stream.Reset();
  // The reader is gone with the stream: the file can go, the archive close.
  archive_->DeleteFile(u"big.bin");
  archive_->Close();
  EXPECT_THROW(archive_->ListDirectory(u""), Error);
}

}  // namespace
