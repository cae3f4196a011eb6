// Where the per-user service safearchived is found: the remote-object server
// name it serves under, in the user's runtime folder.
#pragma once
#include <string>

namespace Host {

// The server name of the service. Its socket is
// <runtime folder>/rudiv-rpnp7-safearchived.
inline constexpr char16_t kServiceName[] = u"safearchived";

// The socket path the service listens on for this user.
std::string ServiceSocketPath();
// The file in which a serving service keeps its process id (decimal, one
// line); removed when it stops.
std::string ServicePidPath();
// The process id from that file, 0 when there is none.
int ServicePid();

}  // namespace Host
