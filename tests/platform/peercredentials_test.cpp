#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/PeerCredentials.h"

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// A listener on a port of the loopback address (IPv4 or IPv6) that the
// system picks.
class Listener {
public:
    explicit Listener(int family) : mFamily(family)
    {
        mSocket = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        }
        if (mSocket < 0 || bind(mSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(mSocket, 4) != 0)
            return;
        mLength = sizeof mAddress;
        if (getsockname(mSocket, reinterpret_cast<sockaddr*>(&mAddress), &mLength) != 0)
            mLength = 0;
    }
    ~Listener()
    {
        if (mSocket >= 0)
            close(mSocket);
    }
    bool Listening() const { return mLength != 0; }
    int Descriptor() const { return mSocket; }
    // A socket connected to the listener, made by whoever calls.
    int Connect() const
    {
        const int client = socket(mFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && connect(client, reinterpret_cast<const sockaddr*>(&mAddress), mLength) != 0) {
            close(client);
            return -1;
        }
        return client;
    }

private:
    int mFamily;
    int mSocket = -1;
    sockaddr_storage mAddress{};
    socklen_t mLength = 0;
};

TEST(LoopbackPeer, TheOwnerOfAnEstablishedClientSocketIsFoundForIPv4AndIPv6)
{
    for (int family : {AF_INET, AF_INET6}) {
        Listener listener(family);
        if (family == AF_INET6 && !listener.Listening())
            continue;  // a host without IPv6 on loopback
        ASSERT_TRUE(listener.Listening()) << family;
        const int client = listener.Connect();
        ASSERT_GE(client, 0) << family;
        const int served = accept(listener.Descriptor(), nullptr, nullptr);
        ASSERT_GE(served, 0) << family;

        EXPECT_EQ(platform::LoopbackPeerUid(served), std::optional<uid_t>(geteuid())) << family;
        // The client's own view finds the service's end just as well.
        EXPECT_EQ(platform::LoopbackPeerUid(client), std::optional<uid_t>(geteuid())) << family;
        // A socket that is not connected has no peer.
        EXPECT_EQ(platform::LoopbackPeerUid(listener.Descriptor()), std::nullopt) << family;

        // Only the exact pair of ends: the same addresses with another port
        // (the listener's own port as the client's) find nothing.
        sockaddr_storage ours{};
        sockaddr_storage theirs{};
        socklen_t length = sizeof ours;
        ASSERT_EQ(getsockname(served, reinterpret_cast<sockaddr*>(&ours), &length), 0);
        length = sizeof theirs;
        ASSERT_EQ(getpeername(served, reinterpret_cast<sockaddr*>(&theirs), &length), 0);
        EXPECT_EQ(platform::EstablishedSocketUid(theirs, ours), std::optional<uid_t>(geteuid()));
        EXPECT_EQ(platform::EstablishedSocketUid(ours, ours), std::nullopt);
        EXPECT_EQ(platform::EstablishedSocketUid(theirs, theirs), std::nullopt);
        close(served);
        close(client);
    }
}

// The client runs as another user in a child. Its user is found while its
// socket is established; once it has closed its end (half or whole), the
// kernel still lists the socket, without its owner once it is closed, but
// it is no longer the client's and nobody is found.
TEST(LoopbackPeer, AClientThatHasClosedItsEndIsNobody)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.Listening());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)
            _exit(2);
        const int s = listener.Connect();
        if (s < 0)
            _exit(3);
        char byte;
        // Stop sending when told, then close when told.
        if (read(s, &byte, 1) != 1 || shutdown(s, SHUT_WR) != 0 || read(s, &byte, 1) != 1)
            _exit(4);
        close(s);
        _exit(0);
    }
    const int served = accept(listener.Descriptor(), nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_EQ(platform::LoopbackPeerUid(served), std::optional<uid_t>(kOtherUser));

    char byte = 'x';
    ASSERT_EQ(write(served, &byte, 1), 1);
    // The end of the client's stream has come: its socket is closing.
    ASSERT_EQ(read(served, &byte, 1), 0);
    EXPECT_EQ(platform::LoopbackPeerUid(served), std::nullopt);

    ASSERT_EQ(write(served, &byte, 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The client is gone; its socket waits for the end of ours, with no owner.
    EXPECT_EQ(platform::LoopbackPeerUid(served), std::nullopt);
    close(served);
}

TEST(HostUsers, UidsPrimaryGroupsAndGroupMembership)
{
    EXPECT_EQ(platform::HostUserID("root"), std::optional<uid_t>(0));
    EXPECT_EQ(platform::HostUserID("no-such-user-here"), std::nullopt);
    EXPECT_EQ(platform::HostUserID(""), std::nullopt);
    EXPECT_EQ(platform::HostUserPrimaryGroup(0), std::optional<gid_t>(0));
    EXPECT_EQ(platform::HostUserPrimaryGroup(4000000), std::nullopt);

    EXPECT_TRUE(platform::HostUserInGroup(0, "root"));
    EXPECT_FALSE(platform::HostUserInGroup(0, ""));
    EXPECT_FALSE(platform::HostUserInGroup(0, "no-such-group-here"));
    EXPECT_FALSE(platform::HostUserInGroup(4000000, "root"));
    const group* other = getgrgid(kOtherGroup);
    if (platform::HostUserPrimaryGroup(kOtherUser) == std::optional<gid_t>(kOtherGroup) && other) {
        // Membership through the primary group alone.
        EXPECT_TRUE(platform::HostUserInGroup(kOtherUser, other->gr_name));
        EXPECT_FALSE(platform::HostUserInGroup(kOtherUser, "root"));
    }
}

}  // namespace
