#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Paths.h"

namespace platform {

namespace {

// The address and port as the kernel's tables print them: the address words
// as the host holds them in memory, each "%08X", then ":" and the port
// "%04X". IPv4 is one word (in the tcp table), IPv6 four (in tcp6).
std::string TableAddress(const sockaddr_storage& address)
{
    char text[64] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        uint32_t word = 0;
        memcpy(&word, &in.sin_addr, sizeof(word));
        snprintf(text, sizeof(text), "%08X:%04X", word, ntohs(in.sin_port));
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        uint32_t words[4];
        memcpy(words, &in6.sin6_addr, sizeof(words));
        snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                 ntohs(in6.sin6_port));
    }
    return text;
}

std::string ReadTable(const char* path)
{
    // A root prefix that holds no copy of the table (a service run in a
    // private folder) reads the kernel's own: without it no client could be
    // told apart.
    std::ifstream in(RootedPath(path));
    if (!in.is_open())
        in.open(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<uid_t> FindSocketUid(const std::string& table, const sockaddr_storage& local,
                                   const sockaddr_storage& remote)
{
    const std::string wantLocal = TableAddress(local);
    const std::string wantRemote = TableAddress(remote);
    if (wantLocal.empty() || wantRemote.empty())
        return std::nullopt;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (words.size() < 8 && fields >> word)
            words.push_back(word);
        // slot, local, remote, state, queues, timer, retransmits, uid
        if (words.size() < 8 || words[1] != wantLocal || words[2] != wantRemote)
            continue;
        char* end = nullptr;
        const unsigned long uid = strtoul(words[7].c_str(), &end, 10);
        if (end == words[7].c_str() || *end != '\0')
            continue;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUid(int connectedSocket)
{
    sockaddr_storage ours {};
    sockaddr_storage theirs {};
    socklen_t oursLength = sizeof(ours);
    socklen_t theirsLength = sizeof(theirs);
    if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
        return std::nullopt;
    // The peer's row has its end as local and ours as remote.
    const char* path = theirs.ss_family == AF_INET6 ? kTcp6TablePath : kTcpTablePath;
    return FindSocketUid(ReadTable(path), theirs, ours);
}

std::optional<uid_t> HostUserID(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    for (;;) {
        const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            return std::nullopt;
        return found->pw_uid;
    }
}

}  // namespace platform
