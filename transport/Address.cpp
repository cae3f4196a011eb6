/*
 * Lower-cases text the same way in every locale and splits an address into a server name and its
 * options. It also derives, from a server name, the named mutex and the Unix socket path under the
 * runtime folder. ParseAddress lower-cases the whole address first, so server names and option
 * keys compare without regard to case.
 */
#include "transport/Address.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "durev/Mt.h"

namespace Win32::RpNp2 {

namespace {

constexpr char16_t kNamePrefix[] = u"rudiv-rpnp7-";

// The one locale used for lower-casing: Unicode-aware, independent of the
// user's settings. Null when the system lacks it; then only ASCII is mapped.
// Freed when the module is unloaded.
locale_t InvariantLocale() {
  // The function-local static builds the locale once, even across threads, and its destructor
  // frees it.
  static const struct Owned {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    ~Owned() {
      if (loc) freelocale(loc);
    }
  } owned;
  return owned.loc;
}

}  // namespace

BaseString LowerInvariant(const BaseString& s) {
  const locale_t loc = InvariantLocale();
  std::u16string out(s.str());
  for (char16_t& c : out) {
    // Surrogates are skipped, so characters outside the Basic Multilingual Plane never change.
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // halves of a pair stay as they are
    if (loc) {
      const wint_t lower = towlower_l(wint_t(c), loc);
      // A lower-case form that needs more than one UTF-16 unit, or falls among surrogates, is
      // dropped and the unit kept.
      if (lower <= 0xFFFF && (lower < 0xD800 || lower > 0xDFFF)) c = char16_t(lower);
    } else if (c >= u'A' && c <= u'Z') {
      c = char16_t(c - u'A' + u'a');
    }
  }
  return BaseString(std::move(out));
}

Address ParseAddress(const BaseString& address) {
  const std::u16string lower = LowerInvariant(address).str();
  // Without '$', substr with npos keeps the whole string: "Vault" gives the name "vault" and
  // switchDesktop true.
  const size_t dollar = lower.find(u'$');
  Address a;
  a.serverName = BaseString(lower.substr(0, dollar));
  if (dollar == std::u16string::npos) return a;
  std::u16string_view options(lower);
  options.remove_prefix(dollar + 1);
  while (!options.empty()) {
    const size_t colon = options.find(u':');
    const std::u16string_view option = options.substr(0, colon);
    // The last option has no colon after it, so the rest is taken whole. An empty option between
    // two colons has no '=' and is skipped.
    options.remove_prefix(colon == std::u16string_view::npos ? options.size() : colon + 1);
    const size_t equals = option.find(u'=');
    if (equals == std::u16string_view::npos) continue;
    if (option.substr(0, equals) == u"switchdesktop") {
      // "v$switchdesktop=0" turns it off. Any other value, even an empty one, leaves it on.
      a.switchDesktop = option.substr(equals + 1) != u"0";
    }
  }
  return a;
}

BaseString ServerMutexName(const BaseString& serverName) {
  return BaseString(u"Global\\") + BaseString(kNamePrefix) + serverName;
}

int SocketAddressOf(const BaseString& serverName, std::string& path, sockaddr_un& addr) {
  if (serverName.empty()) return EINVAL;
  for (char16_t c : serverName.str()) {
    if (c == u'/' || c == 0) return EINVAL;
  }
  path = Mt::RuntimeFolder() + "/" + Narrow(kNamePrefix) + Narrow(serverName);
  // sun_path must also hold the terminating NUL, hence >=, and the copy takes size + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace Win32::RpNp2
