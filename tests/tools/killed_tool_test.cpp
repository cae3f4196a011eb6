// The safearchive tool killed with SIGKILL in the middle of its work.
//
// Method: an archive holds a tree of files whose every content the test
// knows. Each round runs one command of the built tool on it (a folder `add`
// of new files, `add --overwrite all` of the whole tree with new contents,
// `mv` of a folder, `rm -r` of a folder) and kills it with SIGKILL at a
// random moment within the time that command took when it ran whole (some
// kills land after the end: those rounds check a completed command). After
// each round a plain `extract /` of the whole archive into an empty folder
// must succeed, which also opens (and so repairs) the archive; then every
// file that existed before the round must read back exactly as its old or,
// where the command touched it, its new version, a new file must be absent
// or whole, a moved file must be in exactly one of its two places, and no
// other file may appear. What the archive then holds is the model for the
// next round. The counts of old and new versions found are printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // inner path -> content

Tree ReadTree(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = ReadFile(e.path().string());
  }
  return tree;
}

bool Under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

struct Counts {
  int kills = 0, completed = 0;
  int oldKept = 0, newFound = 0;          // replaced files
  int newAbsent = 0, newWhole = 0;        // files that did not exist before
  int movedNotYet = 0, movedDone = 0;     // files of a moved folder
  int removedNotYet = 0, removedDone = 0; // files of a removed folder
};

class KilledToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "pw\n");
    ASSERT_EQ(Run({"create", "a.sa"}).exitCode, 0);
    WriteDiskTree("tree", 3, 6, 1);
    ASSERT_EQ(Run({"add", "a.sa", "tree"}).exitCode, 0);
    model = Extract();
    ASSERT_EQ(model.size(), 18u);
  }

  Result Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--password-file", "pw"});
    Result r = tool.Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }
  // Writes folders/files of random sizes below name on disk.
  void WriteDiskTree(const std::string& name, int folders, int files, unsigned seed) {
    for (int d = 0; d < folders; ++d) {
      const std::string dir = tool.Path(name + "/d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < files; ++f) {
        const unsigned s = seed * 1000 + unsigned(d * 100 + f);
        WriteFile(dir + "/f" + std::to_string(f), RandomText(s * 7919 % 98304, s));
      }
    }
  }
  Tree Extract() {
    const std::string out = "out" + std::to_string(extracts++);
    Result r = tool.Run({"extract", "a.sa", "/", "--to", out, "--password-file", "pw"});
    EXPECT_EQ(r.exitCode, 0) << "a plain extract of the whole archive failed:\n" << r.err;
    Tree tree = fs::exists(tool.Path(out)) ? ReadTree(tool.Path(out)) : Tree{};
    fs::remove_all(tool.Path(out));
    return tree;
  }
  // Runs the command whole the first time (to learn how long it takes), and
  // kills it at a random moment within that time after.
  bool RunAndMaybeKill(const std::string& kind, std::vector<std::string> args) {
    args.insert(args.end(), {"--password-file", "pw"});
    auto& took = durations[kind];
    const auto start = std::chrono::steady_clock::now();
    ToolRunner::Running running = tool.Start(args);
    if (took.count() > 0) {
      std::this_thread::sleep_for(took * std::uniform_real_distribution<double>(0.05, 1.1)(rng));
      running.Signal(SIGKILL);
    }
    Result r = running.Wait();
    if (took.count() == 0) took = std::chrono::steady_clock::now() - start;
    if (r.exitCode == 128 + SIGKILL) {
      ++counts.kills;
      return true;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ++counts.completed;
    return false;
  }

  ToolRunner tool;
  Tree model;
  Counts counts;
  int extracts = 0;
  std::mt19937 rng{20250611};
  std::map<std::string, std::chrono::duration<double>> durations;
};

TEST_F(KilledToolTest, EveryFileReadsBackOldOrNewAfterAKill) {
  const int kRounds = 16;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    const Tree before = model;
    // What each file may be afterwards: a set of contents, "" in `absentOk`.
    std::map<std::string, std::set<std::string>> allowed;
    std::set<std::string> mayBeAbsent;
    for (const auto& [path, content] : before) allowed[path] = {content};
    std::string kind;
    std::string movedFrom, movedTo, removed;
    switch (round % 4) {
      case 0: {  // a folder of new files
        kind = "add";
        const std::string name = "new" + std::to_string(round);
        WriteDiskTree(name, 2, 5, 100 + round);
        for (const auto& [path, content] : ReadTree(tool.Path(name))) {
          allowed[name + "/" + path] = {content};
          mayBeAbsent.insert(name + "/" + path);
        }
        RunAndMaybeKill(kind, {"add", "a.sa", name});
        break;
      }
      case 1: {  // every file of the tree replaced
        kind = "overwrite";
        WriteDiskTree("tree", 3, 6, 200 + round);
        for (const auto& [path, content] : ReadTree(tool.Path("tree"))) {
          const std::string inner = "tree/" + path;
          if (!before.count(inner)) mayBeAbsent.insert(inner);
          allowed[inner].insert(content);
        }
        RunAndMaybeKill(kind, {"add", "a.sa", "tree", "--overwrite", "all"});
        break;
      }
      case 2: {  // a folder moved
        kind = "mv";
        for (const auto& [path, content] : before) {
          const std::string folder = path.substr(0, path.rfind('/'));
          if (folder.find('/') != std::string::npos) {
            movedFrom = folder;
            break;
          }
        }
        ASSERT_FALSE(movedFrom.empty());
        movedTo = "moved" + std::to_string(round);
        RunAndMaybeKill(kind, {"mv", "a.sa", movedFrom, movedTo});
        break;
      }
      case 3: {  // a folder removed with all below it
        kind = "rm";
        for (const auto& [path, content] : before) {
          const std::string top = path.substr(0, path.find('/'));
          if (top != "tree") removed = top;
        }
        if (removed.empty()) removed = "tree";
        for (const auto& [path, content] : before)
          if (Under(path, removed)) mayBeAbsent.insert(path);
        RunAndMaybeKill(kind, {"rm", "a.sa", removed, "-r"});
        break;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + kind);
    const Tree after = Extract();
    if (HasFailure()) break;

    // A moved folder's files are at exactly one of their two places, all of
    // them at the same one.
    int movedAt[2] = {0, 0};
    for (const auto& [path, content] : before) {
      if (movedFrom.empty() || !Under(path, movedFrom)) continue;
      const std::string target = movedTo + path.substr(movedFrom.size());
      const bool old = after.count(path) != 0, moved = after.count(target) != 0;
      EXPECT_NE(old, moved) << path;
      EXPECT_EQ(after.count(old ? path : target) ? after.at(old ? path : target) : "", content) << path;
      ++movedAt[moved ? 1 : 0];
      allowed.erase(path);
    }
    EXPECT_TRUE(movedAt[0] == 0 || movedAt[1] == 0) << "a folder moved in part";
    counts.movedNotYet += movedAt[0];
    counts.movedDone += movedAt[1];

    for (const auto& [path, contents] : allowed) {
      const auto it = after.find(path);
      if (it == after.end()) {
        EXPECT_TRUE(mayBeAbsent.count(path)) << path << " is gone";
        if (before.count(path)) ++counts.removedDone;
        else ++counts.newAbsent;
        continue;
      }
      EXPECT_TRUE(contents.count(it->second)) << path << " reads back as neither its old nor its new version";
      if (!before.count(path)) ++counts.newWhole;
      else if (kind == "rm" && mayBeAbsent.count(path)) ++counts.removedNotYet;
      else if (contents.size() > 1) ++(it->second == before.at(path) ? counts.oldKept : counts.newFound);
    }
    for (const auto& [path, content] : after) {
      const bool known = allowed.count(path) ||
                         (!movedTo.empty() && (Under(path, movedTo) || Under(path, movedFrom)));
      EXPECT_TRUE(known) << path << " appeared";
    }
    model = after;
  }
  for (const auto& [kind, took] : durations)
    std::printf("%s took %.0f ms whole\n", kind.c_str(), took.count() * 1000);
  std::printf(
      "killed tool: %d kills, %d commands completed; replaced files: %d old, %d new; "
      "new files: %d absent, %d whole; moved files: %d not moved, %d moved; "
      "removed files: %d kept, %d gone\n",
      counts.kills, counts.completed, counts.oldKept, counts.newFound, counts.newAbsent,
      counts.newWhole, counts.movedNotYet, counts.movedDone, counts.removedNotYet,
      counts.removedDone);
  EXPECT_GT(counts.kills, 0);
}

}  // namespace
}  // namespace ToolTest
