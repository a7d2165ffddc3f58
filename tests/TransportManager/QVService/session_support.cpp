#include "session_support.h"

#include <sys/socket.h>

#include <cerrno>

#include "TransportManager/QVService/LumoPCManager.h"
#include "tests/common/WaitUntil.h"

namespace sessiontest {

std::string ClientHeader(uint8_t opcode, uint32_t length)
{
    std::string header = "TWXQVSVC";
    header.push_back(static_cast<char>(opcode));
    header.push_back(1);
    header.push_back(0);
    header.push_back(0);
    header.push_back(static_cast<char>(length >> 24));
    header.push_back(static_cast<char>(length >> 16));
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length));
    return header;
}

std::string CommandRequest(const std::string& text)
{
    std::string request = ClientHeader(3, static_cast<uint32_t>(text.size() + 1)) + text;
    request.push_back('\0');
    return request;
}

std::unique_ptr<LumoPCManager> StartCommandListener(CmdAdapter::Router router)
{
    LumoPCManager::Collaborators collaborators;
    collaborators.listenAddress = kLoopback;
    collaborators.listenPort = 0;
    collaborators.timing.firstPass = 10;
    collaborators.command.routeCommand = std::move(router);
    auto listener = std::make_unique<LumoPCManager>(std::move(collaborators));
    if (listener->Start() != 0 ||
        !WaitUntil([&] { return listener->GetListenPort() != 0; }, std::chrono::milliseconds(5000)))
        return nullptr;
    return listener;
}

TestClient::TestClient(uint32_t address, uint16_t port) { mConnected = mSocket.Connect(address, port, 5); }

bool TestClient::Send(const std::string& bytes)
{
    int error = 0;
    return mSocket.Send(bytes.data(), bytes.size(), true, 5, &error) == bytes.size() && error == 0;
}

void TestClient::CloseSending()
{
    ::shutdown(mSocket.GetDescriptor(), SHUT_WR);
}

bool TestClient::ReadUntilClosed(std::string& received, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[8192];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        int error = 0;
        const uint64_t count =
            mSocket.RecvWithTimeoutMilliseconds(buffer, sizeof buffer, false, static_cast<int>(left.count()), &error);
        received.append(buffer, count);
        if (error == ENOTCONN || error == ECONNRESET)
            return true;
        if (error == ETIMEDOUT)
            return false;
    }
}

}  // namespace sessiontest
