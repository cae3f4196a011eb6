// Addresses of the socket transport and where their sockets live.
//
// An address is a server name, optionally followed by '$' and options
// "key=value" separated by ':'. The whole address is lower-cased first (the
// same for every user's language), so "Vault$SwitchDesktop=0" and "vault" name
// one server. The only option is "switchdesktop": on unless its value is "0";
// unknown options are ignored.
//
// A server listens on the socket <runtime folder>/rudiv-rpnp7-<server name>
// (Mt::RuntimeFolder: per user, 0700) and holds the lock file of the named
// mutex "Global\rudiv-rpnp7-<server name>" while it lives.
#pragma once
#include <sys/un.h>

#include <string>

#include "durev/BaseString.h"

namespace Win32::RpNp2 {

inline constexpr char16_t kProtocolName[] = u"Win32::PROTOCOL_NPIPE2";

struct Address {
  BaseString serverName;
  bool switchDesktop = true;
  friend bool operator==(const Address&, const Address&) = default;
};

// Lower-cases letters of the Basic Multilingual Plane the same way whatever the
// user's language; other code units stay as they are.
BaseString LowerInvariant(const BaseString& s);

Address ParseAddress(const BaseString& address);

// "Global\rudiv-rpnp7-<server name>": the mutex that makes a name taken.
BaseString ServerMutexName(const BaseString& serverName);

// The socket of a server: fills path and sockaddr and returns 0, or returns
// EINVAL for a name that is empty or holds '/' or NUL (it could leave the
// runtime folder) and ENAMETOOLONG for a path that a socket address cannot
// hold. Raises "mt-rtdir(%s)" (tag "shared") when the runtime folder is unfit.
int SocketAddressOf(const BaseString& serverName, std::string& path, sockaddr_un& addr);

}  // namespace Win32::RpNp2
