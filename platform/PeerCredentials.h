#pragma once
// Who is at the other end of a loopback connection, and what the host knows
// of a user: its uid, its primary group and the groups it belongs to.
// Dashboard clients run as host users on the same host; the service asks the
// kernel's socket diagnostics (a netlink query for exactly one TCP socket, no
// table text to parse) for the socket whose local end is the client's end of
// the connection and whose remote end is the service's end, and takes its
// owner only while that socket is established. A client that has already
// closed its end is no one: the kernel keeps such a socket without an owner
// and would report it as root's.
//
// Nothing here keeps state; every call asks the kernel or the user database
// afresh, from any thread.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The uid owning the peer end of the connected TCP socket; none when the
// socket is not connected, the peer's socket is not established (it has
// closed its end) or is not on this host, or the kernel does not answer.
std::optional<uid_t> LoopbackPeerUid(int connectedSocket);

// The uid owning the established TCP socket whose local end is local and
// whose remote end is remote (addresses and ports as they are, IPv4 or IPv6;
// IPv4-mapped IPv6 addresses find IPv4 sockets); none when there is no such
// socket or it is in any other state.
std::optional<uid_t> EstablishedSocketUid(const sockaddr_storage& local, const sockaddr_storage& remote);

// The uid of the host user of that name; none when there is no such user.
std::optional<uid_t> HostUserID(const std::string& name);

// The primary group of the host user with the uid; none when the user
// database does not know the uid.
std::optional<gid_t> HostUserPrimaryGroup(uid_t uid);

// Whether the host user with the uid belongs to the named group, as its
// primary group or as one of its supplementary groups. False for an empty
// name, a group or a uid that the databases do not know.
bool HostUserInGroup(uid_t uid, const std::string& groupName);

}  // namespace platform
