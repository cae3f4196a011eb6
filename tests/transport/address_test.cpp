// Addresses: lower-casing, the one option, and where a server's socket lives.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <cerrno>
#include <string>

#include "transport/Address.h"

using namespace Win32::RpNp2;

// Each case is traced through ParseAddress: the server name is lower-cased, capitals beyond ASCII
// included, and everything after "$" is options separated by ":". The switchdesktop option is
// false only for an explicit "0". When it is absent, empty or given without "=", it stays true.
// Other options such as "other=x" are passed over. An empty address parses to an empty name.
TEST(Address, ParsedLowerCasedWithItsOption) {
  const struct {
    const char16_t* address;
    const char16_t* serverName;
    bool switchDesktop;
  } cases[] = {
      {u"vault", u"vault", true},
      {u"VAULT$SWITCHDESKTOP=0", u"vault", false},
      {u"Vault$switchdesktop=1", u"vault", true},
      {u"vault$switchdesktop=", u"vault", true},
      {u"vault$other=x:switchdesktop=0:more", u"vault", false},
      {u"vault$switchdesktop", u"vault", true},
      {u"vault$", u"vault", true},
      {u"\u00C4RCHIV-\u0416", u"\u00E4rchiv-\u0436", true},
      {u"", u"", true},
  };
  for (const auto& c : cases) {
    const Address a = ParseAddress(c.address);
    EXPECT_EQ(a.serverName, BaseString(c.serverName)) << Narrow(c.address);
    EXPECT_EQ(a.switchDesktop, c.switchDesktop) << Narrow(c.address);
  }
}

TEST(Address, ServerMutexIsGlobalAndPrefixed) {
  // The name is "Global\\rudiv-rpnp7-" followed by the server name as given.
  EXPECT_EQ(ServerMutexName(u"vault"), BaseString(u"Global\\rudiv-rpnp7-vault"));
}

// Refused before the runtime folder is looked at.
TEST(Address, NamesThatCouldLeaveTheFolderAreRefused) {
  // SocketAddressOf returns an errno value. The NUL case is built with an explicit length of 3 so
  // that the NUL stays inside the string and is not where it ends.
  const struct {
    std::u16string name;
    int error;
  } cases[] = {
      {u"", EINVAL},
      {u"../elsewhere/x", EINVAL},
      {u"a/b", EINVAL},
      {std::u16string(u"a\0b", 3), EINVAL},
  };
  for (const auto& c : cases) {
    std::string path;
    sockaddr_un addr{};
    EXPECT_EQ(SocketAddressOf(c.name, path, addr), c.error) << Narrow(c.name);
  }
}
