#pragma once
// Who is at the other end of a loopback connection, and which uid a host user
// has. Dashboard clients run as host users on the same host; the service
// finds the uid that owns the client's end of a TCP connection in the
// kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6, under the
// root prefix when it holds them, else the kernel's own), matched by the connection's address pair seen from the other
// side.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kTcpTablePath = "/proc/net/tcp";
inline constexpr const char* kTcp6TablePath = "/proc/net/tcp6";

// The uid owning the peer end of the connected TCP socket; none when the
// socket is not connected or the peer's end is not in the tables (a peer on
// another host).
std::optional<uid_t> LoopbackPeerUid(int connectedSocket);

// The uid of the socket in the table text (the kernel's format) whose local
// end is local and whose remote end is remote; none when no row matches.
std::optional<uid_t> FindSocketUid(const std::string& table, const sockaddr_storage& local,
                                   const sockaddr_storage& remote);

// The uid of the host user of that name; none when there is no such user.
std::optional<uid_t> HostUserID(const std::string& name);

}  // namespace platform
