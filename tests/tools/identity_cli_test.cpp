// The user's own key through the tool: the identity store made by `identity
// init`, archives made with `create --mine` that open with the key once the
// passphrase is given, and the backup password when it is not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kError = 1, kAuthFailed = 3;

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cheap key derivation for tests (the library's lower bound).
    ::setenv("ZEMBROL_SCRYPT_N", "1024", 1);
    std::ofstream(tool_.Path("twice")) << "correct horse\ncorrect horse\n";
    std::ofstream(tool_.Path("pp")) << "correct horse\n";
    std::ofstream(tool_.Path("bad")) << "wrong horse\n";
    std::ofstream(tool_.Path("pw")) << "backup\n";
    std::ofstream(tool_.Path("f.txt")) << "plain words";
  }
  void TearDown() override { ::unsetenv("ZEMBROL_SCRYPT_N"); }
  Result Run(std::vector<std::string> args) { return tool_.Run(args); }
  std::string P(const std::string& name) { return tool_.Path(name); }

  ToolRunner tool_;
};

TEST_F(Identity, InitStatusAndAnArchiveOfYourOwn) {
  EXPECT_EQ(Run({"identity", "status"}).exitCode, kError);
  const Result init = Run({"identity", "init", "--passphrase-file", P("twice")});
  ASSERT_EQ(init.exitCode, kOk) << init.err;
  EXPECT_EQ(Run({"identity", "status"}).out, "identity store: present\n");
  const Result check = Run({"identity", "status", "--check", "--passphrase-file", P("pp")});
  EXPECT_EQ(check.exitCode, kOk) << check.err;
  EXPECT_NE(check.out.find("your key: present"), std::string::npos);

  const Result made = Run({"create", P("m.sa"), "--mine", "--passphrase-file", P("pp"),
                           "--password-file", P("pw")});
  ASSERT_EQ(made.exitCode, kOk) << made.err;
  ASSERT_EQ(Run({"add", P("m.sa"), P("f.txt"), "--passphrase-file", P("pp")}).exitCode, kOk);
  EXPECT_EQ(Run({"cat", P("m.sa"), "f.txt", "--passphrase-file", P("pp")}).out, "plain words");
  // A wrong passphrase opens nothing by the key; the backup password still does.
  EXPECT_EQ(Run({"cat", P("m.sa"), "f.txt", "--passphrase-file", P("bad")}).exitCode, kAuthFailed);
  EXPECT_EQ(Run({"cat", P("m.sa"), "f.txt", "--password-file", P("pw")}).out, "plain words");

  // The store holds the key encrypted: neither the passphrase nor the key's
  // bytes are in it in the clear.
  std::ifstream in(P("data/orrindale/cards.store"), std::ios::binary);
  const std::string store((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(store.empty());
  EXPECT_EQ(store.find("correct horse"), std::string::npos);
}

TEST_F(Identity, AnotherArchiveOfYourOwnUsesTheSameKey) {
  ASSERT_EQ(Run({"identity", "init", "--passphrase-file", P("twice")}).exitCode, kOk);
  ASSERT_EQ(Run({"create", P("a.sa"), "--mine", "--passphrase-file", P("pp")}).exitCode, kOk);
  ASSERT_EQ(Run({"create", P("b.sa"), "--mine", "--passphrase-file", P("pp")}).exitCode, kOk);
  EXPECT_EQ(Run({"ls", P("a.sa"), "--passphrase-file", P("pp")}).exitCode, kOk);
  EXPECT_EQ(Run({"ls", P("b.sa"), "--passphrase-file", P("pp")}).exitCode, kOk);
  // init again keeps the key it made.
  EXPECT_NE(Run({"identity", "init", "--passphrase-file", P("pp")}).out.find("made before"),
            std::string::npos);
  EXPECT_EQ(Run({"ls", P("a.sa"), "--passphrase-file", P("pp")}).exitCode, kOk);
}

TEST_F(Identity, ChangingThePassphraseKeepsTheKey) {
  ASSERT_EQ(Run({"identity", "init", "--passphrase-file", P("twice")}).exitCode, kOk);
  ASSERT_EQ(Run({"create", P("a.sa"), "--mine", "--passphrase-file", P("pp")}).exitCode, kOk);
  std::ofstream(P("change")) << "correct horse\nbattery staple\nbattery staple\n";
  const Result changed = Run({"identity", "passwd", "--passphrase-file", P("change")});
  ASSERT_EQ(changed.exitCode, kOk) << changed.err;
  std::ofstream(P("new")) << "battery staple\n";
  EXPECT_EQ(Run({"ls", P("a.sa"), "--passphrase-file", P("new")}).exitCode, kOk);
  EXPECT_EQ(Run({"ls", P("a.sa"), "--passphrase-file", P("pp")}).exitCode, kAuthFailed);
}

}  // namespace
}  // namespace ToolTest
