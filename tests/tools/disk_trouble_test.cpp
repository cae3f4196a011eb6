// The tool on a disk that is full or cannot be written: reading an archive
// never depends on writing it. Each test mounts a small file system of its own
// (a tmpfs in a private mount namespace) and is skipped where it cannot.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr uint64_t kArchiveBase = 0x1000, kSegment = 0x100000;

class DiskTroubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "pw\n");
    small = tool.Path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    // The mount is private to this process and the tools it starts.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=5m") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(small.c_str(), MNT_DETACH);
  }
  Result Run(int code, std::vector<std::string> args) {
    args.insert(args.end(), {"--password-file", "pw"});
    Result r = tool.Run(args);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }
  // An archive on the small file system with three files in it.
  void MakeArchive() {
    archive = small + "/a.sa";
    Run(0, {"create", archive});
    for (int i = 0; i < 3; ++i) {
      const std::string name = tool.Path("f" + std::to_string(i));
      WriteFile(name, RandomText(100000, unsigned(i + 1)));
      Run(0, {"add", archive, name});
    }
  }
  void ExpectContentIntact() {
    const std::string out = "out" + std::to_string(++extracts);
    Run(0, {"extract", archive, "/", "--to", out});
    for (int i = 0; i < 3; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_EQ(ReadFile(tool.Path(out + "/" + name)), RandomText(100000, unsigned(i + 1))) << name;
    }
  }
  static uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return uint64_t(st.st_size);
  }

  ToolRunner tool;
  std::string small, archive;
  bool mounted = false;
  int extracts = 0;
};

TEST_F(DiskTroubleTest, AFullDiskFailsTheStoreAndTheArchiveStillReads) {
  MakeArchive();
  // Fill the file system to the last byte.
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) {
    }
  }
  const uint64_t size = SizeOf(archive);
  const std::string big = tool.Path("big");
  WriteFile(big, RandomText(2 * kSegment, 9));
  WriteFile(tool.Path("f1"), RandomText(2 * kSegment, 10));
  Run(1, {"add", archive, big});
  Run(1, {"add", archive, tool.Path("f1"), "--overwrite", "all"});
  // The archive did not grow into space the disk does not have.
  EXPECT_EQ(SizeOf(archive), size);
  EXPECT_EQ((SizeOf(archive) - kArchiveBase) % kSegment, 0u);
  // Reading needs no free space: the listing and the content are intact.
  Result ls = Run(0, {"ls", archive, "/"});
  EXPECT_EQ(ls.out.find("big"), std::string::npos) << ls.out;
  ExpectContentIntact();
  // With room again, the same store goes through.
  std::remove((small + "/filler").c_str());
  Run(0, {"add", archive, big});
}

TEST_F(DiskTroubleTest, AnArchiveNeedingARepairOnAReadOnlyMediumIsReadWithOneWarning) {
  MakeArchive();
  // As if the last writer had been killed: the update marker is set.
  {
    std::fstream f(archive, std::ios::binary | std::ios::in | std::ios::out);
    const char marker[4] = {'\xff', '\xff', '\xff', '\xff'};
    f.seekp(52);
    f.write(marker, 4);
  }
  ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  Result ls = Run(0, {"ls", archive, "/"});
  size_t warnings = 0;
  for (size_t at = ls.err.find("warning"); at != std::string::npos; at = ls.err.find("warning", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << ls.err;
  EXPECT_NE(ls.out.find("f2"), std::string::npos) << ls.out;
  ExpectContentIntact();
  // A change is refused, and says why.
  Result mkdirResult = Run(1, {"mkdir", archive, "x", "--verbose"});
  EXPECT_NE(mkdirResult.err.find("encrarfs-repair-unwritten"), std::string::npos) << mkdirResult.err;
}

}  // namespace
}  // namespace ToolTest
