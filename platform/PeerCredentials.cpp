#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/Descriptor.h"

namespace platform {

namespace {

// How long the kernel may take to answer the socket query; it answers while
// the request is sent, so this only bounds a kernel that never does.
constexpr int kDiagnosticsWaitSeconds = 1;

// An end of a connection as the socket diagnostics carry it: the address as
// an IPv6 address (IPv4 mapped), the port in network order.
struct Endpoint {
    in6_addr address{};
    uint16_t port = 0;
    bool mappedIPv4 = false;
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& address)
{
    Endpoint end;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        end.address.s6_addr[10] = 0xFF;
        end.address.s6_addr[11] = 0xFF;
        memcpy(&end.address.s6_addr[12], &in.sin_addr, 4);
        end.port = in.sin_port;
        end.mappedIPv4 = true;
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.address = in6.sin6_addr;
        end.port = in6.sin6_port;
        end.mappedIPv4 = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
        return end;
    }
    return std::nullopt;
}

// The address words of a diagnostics record for the family.
void PutAddress(uint8_t family, const in6_addr& address, __be32 words[4])
{
    if (family == AF_INET)
        memcpy(&words[0], &address.s6_addr[12], 4);
    else
        memcpy(words, &address, 16);
}

in6_addr AddressOf(uint8_t family, const __be32 words[4])
{
    in6_addr address{};
    if (family == AF_INET) {
        address.s6_addr[10] = 0xFF;
        address.s6_addr[11] = 0xFF;
        memcpy(&address.s6_addr[12], &words[0], 4);
    } else {
        memcpy(&address, words, 16);
    }
    return address;
}

bool SameAddress(const in6_addr& a, const in6_addr& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Runs a re-entrant user-database look-up with a buffer that grows while the
// database says it is too small.
template <typename LookUp>
bool WithDatabaseBuffer(LookUp lookUp)
{
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        const int error = lookUp(buffer);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0;
    }
}

struct HostUser {
    std::string name;
    gid_t group = 0;
};

std::optional<HostUser> HostUserOf(uid_t uid)
{
    HostUser user;
    passwd entry{};
    passwd* found = nullptr;
    const bool ok = WithDatabaseBuffer([&](std::vector<char>& buffer) {
        const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == 0 && found) {
            user.name = found->pw_name;
            user.group = found->pw_gid;
        }
        return error;
    });
    if (!ok || !found)
        return std::nullopt;
    return user;
}

}  // namespace

std::optional<uid_t> EstablishedSocketUid(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    const std::optional<Endpoint> ours = EndpointOf(local);
    const std::optional<Endpoint> theirs = EndpointOf(remote);
    if (!ours || !theirs || ours->mappedIPv4 != theirs->mappedIPv4)
        return std::nullopt;
    // Both ends IPv4 (or IPv4-mapped) are asked for as IPv4: the kernel looks
    // dual-stack sockets up the same way.
    const uint8_t family = ours->mappedIPv4 ? AF_INET : AF_INET6;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A request without the dump flag asks for the one socket of exactly
    // these addresses and ports.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << TCP_ESTABLISHED;
    request.body.id.idiag_sport = ours->port;
    request.body.id.idiag_dport = theirs->port;
    PutAddress(family, ours->address, request.body.id.idiag_src);
    PutAddress(family, theirs->address, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Descriptor diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diagnostics.get() < 0)
        return std::nullopt;
    const timeval wait{kDiagnosticsWaitSeconds, 0};
    setsockopt(diagnostics.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diagnostics.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t received;
    do {
        received = ::recvfrom(diagnostics.get(), answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&sender),
                              &senderLength);
    } while (received < 0 && errno == EINTR);
    // Only the kernel's answer counts.
    if (received <= 0 || sender.nl_pid != 0)
        return std::nullopt;

    int length = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_seq != request.header.nlmsg_seq)
            continue;
        // An error (no such socket) or the end of the answer: nobody.
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE)
            return std::nullopt;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socket = reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(header) + NLMSG_LENGTH(0));
        // The kernel's look-up may also give a listening socket or one that
        // is closing; only an established one with exactly these ends is the
        // client's.
        if (socket->idiag_state != TCP_ESTABLISHED || socket->id.idiag_sport != ours->port ||
            socket->id.idiag_dport != theirs->port ||
            !SameAddress(AddressOf(socket->idiag_family, socket->id.idiag_src), ours->address) ||
            !SameAddress(AddressOf(socket->idiag_family, socket->id.idiag_dst), theirs->address))
            return std::nullopt;
        return static_cast<uid_t>(socket->idiag_uid);
    }
    return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUid(int connectedSocket)
{
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursLength = sizeof(ours);
    socklen_t theirsLength = sizeof(theirs);
    if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
        return std::nullopt;
    // The peer's socket has its end as local and ours as remote.
    return EstablishedSocketUid(theirs, ours);
}

std::optional<uid_t> HostUserID(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    const bool ok = WithDatabaseBuffer([&](std::vector<char>& buffer) {
        return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    });
    if (!ok || !found)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> HostUserPrimaryGroup(uid_t uid)
{
    const std::optional<HostUser> user = HostUserOf(uid);
    if (!user)
        return std::nullopt;
    return user->group;
}

bool HostUserInGroup(uid_t uid, const std::string& groupName)
{
    if (groupName.empty())
        return false;
    gid_t wanted = 0;
    {
        group entry{};
        group* found = nullptr;
        const bool ok = WithDatabaseBuffer([&](std::vector<char>& buffer) {
            const int error = getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == 0 && found)
                wanted = found->gr_gid;
            return error;
        });
        if (!ok || !found)
            return false;
    }
    const std::optional<HostUser> user = HostUserOf(uid);
    if (!user)
        return false;
    if (user->group == wanted)
        return true;
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(user->name.c_str(), user->group, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return std::find(groups.begin(), groups.end(), wanted) != groups.end();
        }
        // count now holds the number needed.
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    }
    return false;
}

}  // namespace platform
