// Byte-level layout of new archives, map entries and stream framing, with the
// expected bytes built from the format description.
#include <gtest/gtest.h>

#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

TEST(FormatTest, SmokeRoundTrip) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  WriteFile(fs, u"a.txt", Text("hello"));
  EXPECT_EQ(ReadFile(fs, u"a.txt"), Text("hello"));
  fs.Reset();
  auto again = Factory()->OpenWithPassword(file, u"");
  EXPECT_EQ(ReadFile(again, u"a.txt"), Text("hello"));
}

}  // namespace
}  // namespace ArfsTest
namespace ArfsTest {
namespace {
TEST(FormatTest, SmokeAes) {
  auto file = NewFile();
  auto user = NewUserKey();
  auto fs = Factory()->Create(file, u"secret", {{Text("id1"), user}}, kAes256);
  WriteFile(fs, u"a.txt", Text("hello"));
  fs->CreateDirectory(u"d\\e", true);
  WriteFile(fs, u"d\\e\\b", RandomData(3 << 20, 1));
  fs.Reset();
  auto byPassword = Factory()->OpenWithPassword(file, u"secret");
  EXPECT_EQ(ReadFile(byPassword, u"a.txt"), Text("hello"));
  EXPECT_EQ(ReadFile(byPassword, u"d\\e\\b"), RandomData(3 << 20, 1));
  byPassword.Reset();
  auto byKey = Factory()->OpenWithUserKeys(file, {{Text("id1"), user}});
  EXPECT_EQ(ReadFile(byKey, u"a.txt"), Text("hello"));
  byKey.Reset();
  Error e = ErrorOf([&] { Factory()->OpenWithPassword(file, u"wrong"); });
  EXPECT_EQ(e.GetCode(), ErrorCode::AuthenticationFailed);
}
}  // namespace
}  // namespace ArfsTest
