#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <optional>
#include <string>

#include "platform/Paths.h"
#include "platform/PeerCredentials.h"

namespace {

TEST(LoopbackPeer, TableRowsAreMatchedByTheAddressPair)
{
    // 127.0.0.1:4502 <-> 127.0.0.1:40000 as the kernel prints them on a
    // little-endian host; the client's row has its end first.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1196 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:1196 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
        "   2: 0100007F:9C40 0100007F:1196 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
    sockaddr_storage service{};
    sockaddr_storage client{};
    auto& s = reinterpret_cast<sockaddr_in&>(service);
    auto& c = reinterpret_cast<sockaddr_in&>(client);
    s.sin_family = c.sin_family = AF_INET;
    s.sin_addr.s_addr = c.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(4502);
    c.sin_port = htons(40000);
    EXPECT_EQ(platform::FindSocketUid(table, client, service), std::optional<uid_t>(1000));
    EXPECT_EQ(platform::FindSocketUid(table, service, client), std::optional<uid_t>(0));
    c.sin_port = htons(40001);
    EXPECT_EQ(platform::FindSocketUid(table, client, service), std::nullopt);
    EXPECT_EQ(platform::HostUserID("root"), std::optional<uid_t>(0));
    EXPECT_EQ(platform::HostUserID("no-such-user-here"), std::nullopt);
}

TEST(LoopbackPeer, OwnConnectionIsFoundInTheKernelTable)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);

    // A root prefix without the tables: the kernel's own are read.
    ASSERT_FALSE(std::filesystem::exists(platform::RootedPath("/proc/net/tcp")));
    EXPECT_EQ(platform::LoopbackPeerUid(served), std::optional<uid_t>(geteuid()));

    // The tables seen through the root prefix.
    const std::string proc = platform::RootedPath("/proc");
    std::filesystem::create_directories(proc);
    std::error_code ignored;
    std::filesystem::create_directory_symlink("/proc/self/net", proc + "/net", ignored);
    EXPECT_EQ(platform::LoopbackPeerUid(served), std::optional<uid_t>(geteuid()));
    EXPECT_EQ(platform::LoopbackPeerUid(listener), std::nullopt);
    close(served);
    close(client);
    close(listener);
}

}  // namespace
