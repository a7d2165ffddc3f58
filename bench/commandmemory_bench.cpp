// What large command bodies leave in the service's memory: the resident set
// of the process before and after rounds of eight clients at once, each
// sending a command record of about 1 MiB (the largest body the listener
// takes) over loopback to a client listener whose router parses the record
// and answers, as the command router does; then eight clients at once that
// announce 16 MiB bodies, which are refused unread.
//
// The allocator's own defaults keep, in each thread's arena, up to twice the
// largest block freed so far; the service sets its allocator as
// platform::ReturnLargeBlocksToTheSystem does. Run it both ways:
//   unshare -rn bash -c 'ip link set lo up && build/bench/bench/bench_commandmemory'
//   unshare -rn bash -c 'ip link set lo up && build/bench/bench/bench_commandmemory --service-allocator'
// It prints one line a step: the step, the resident set (KB) and its growth
// over the start.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/TMSessionProtocol.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "platform/ProcessMemory.h"
#include "shared/netsocket.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

long ResidentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

std::string Header(uint8_t opcode, uint32_t length)
{
    TMSessionHeader header(opcode);
    header.DataLength(length);
    return std::string(reinterpret_cast<const char*>(header.WireBytes()), TMSessionHeader::kWireSize);
}

// One client: the header, the body from the buffer (repeated up to the
// length), then whatever comes until the service closes.
void Send(uint16_t port, uint32_t length, const std::string& body)
{
    NetSocket client;
    if (!client.Connect(kLoopback, port, 5))
        return;
    const std::string header = Header(TMSessionHeader::kOpcodeTMCmd, length);
    int error = 0;
    if (client.Send(header.data(), header.size(), true, 5, &error) != header.size())
        return;
    for (uint32_t sent = 0; sent < length;) {
        const uint32_t piece = std::min<uint32_t>(length - sent, static_cast<uint32_t>(body.size()));
        if (client.Send(body.data(), piece, true, 5, &error) != piece)
            break;
        sent += piece;
    }
    char reply[65536];
    while (client.RecvWithTimeoutMilliseconds(reply, sizeof reply, false, 5000, &error) > 0 && error == 0) {
    }
}

void Round(uint16_t port, uint32_t length, const std::string& body)
{
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; ++client)
        clients.emplace_back([&] { Send(port, length, body); });
    for (std::thread& client : clients)
        client.join();
    // The served connections' threads end just after their reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

int main(int argc, char** argv)
{
    const bool service = argc > 1 && std::strcmp(argv[1], "--service-allocator") == 0;
    if (service)
        platform::ReturnLargeBlocksToTheSystem();

    LumoPCManager::Collaborators collaborators;
    collaborators.listenAddress = kLoopback;
    collaborators.listenPort = 0;
    collaborators.timing.firstPass = 10;
    // The router's own work on the text: the record parsed, its fields read,
    // a reply record made and written out.
    collaborators.command.routeCommand = [](const std::string& request, std::string& reply,
                                            const CmdAdapter::PeerUid&) {
        const TMCmd command(request);
        TMCmd answer(static_cast<TMCmd::ECommands>(command));
        answer["ResultDetails"].SetNodeText(command["Params"]["Name"].GetNodeText().substr(0, 16).c_str());
        answer["Result"].SetNodeValue64(0);
        reply = static_cast<std::string>(answer);
        return TWXError(kTWXSuccess);
    };
    LumoPCManager listener(std::move(collaborators));
    listener.Start();
    while (listener.GetListenPort() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint16_t port = listener.GetListenPort();

    std::string record = "<TMCmd><CmdID>25</CmdID><Params><Name>";
    record += std::string(CmdAdapter::kMaxCommandLength - 1 - record.size() - 24, 'n');
    record += "</Name></Params></TMCmd>";
    record.push_back('\0');

    std::printf("allocator: %s\n", service ? "the service's" : "the defaults");
    // A first small command, so that the listener's own threads and buffers
    // are in the start figure.
    Round(port, 64, std::string("<TMCmd><CmdID>7</CmdID></TMCmd>") + std::string(33, '\0'));
    const long start = ResidentKilobytes();
    std::printf("%-32s %8ld KB\n", "start", start);
    for (int round = 1; round <= 3; ++round) {
        Round(port, static_cast<uint32_t>(record.size()), record);
        char step[64];
        std::snprintf(step, sizeof step, "8 x 1 MiB records, round %d", round);
        std::printf("%-32s %8ld KB  %+8ld KB\n", step, ResidentKilobytes(), ResidentKilobytes() - start);
    }
    Round(port, 16u * 1024u * 1024u, std::string(1024 * 1024, 'g'));
    std::printf("%-32s %8ld KB  %+8ld KB\n", "8 x 16 MiB bodies (refused)", ResidentKilobytes(),
                ResidentKilobytes() - start);
    listener.Stop();
    return 0;
}
