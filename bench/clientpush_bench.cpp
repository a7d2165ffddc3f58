// How long a status update that a device fires takes to reach the dashboard
// clients that subscribed to it: from the transport manager's fan-out to the
// last byte of the push at the last of 1, 10 or 100 clients, each subscribed
// over loopback to a client listener that hands it to a real client proxy.
//
// With the service's periods (a push every 500 ms) the wait for the next
// tick is most of it, and with many clients the figure tends to a whole
// period, since every proxy ticks on its own. The runs with a tick of 100 ms
// show the same with less of the wait. The counters give the first client's
// time beside the last's. The floor beside it writes the same bytes over bare
// loopback sockets.
//
// Run it in a private network namespace, as every run of the service here:
//   unshare -rn bash -c 'ip link set lo up && build/bench/bench/bench_clientpush'
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/TMSessionProtocol.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "TransportManager/QVService/QVClientProxy.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManagerInterface.h"
#include "TMShared/ESAUpdate.h"
#include "shared/netsocket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;

// A registry with one device and nothing else to do.
class OneDeviceRegistry : public PNPManagerInterface {
public:
    bool Start(unsigned, const std::string&, bool) override { return true; }
    bool EndThread(unsigned) override { return true; }
    bool IsExiting() override { return false; }
    size_t GetESAIDs(std::vector<std::wstring>& ids) override
    {
        ids = {L"DX0000000001"};
        return ids.size();
    }
    void ForceUpdate(unsigned) override {}
    void enumESAsAsync() override {}
    ESADevice* getESADevice(const std::wstring&) override { return nullptr; }
    ESADevice* getActiveESADevice(const std::wstring&) override { return nullptr; }
    void RemoveESADeviceAsync(ESADevice*, bool) override {}
    void SuspendDevice() override {}
    void ResumeDevice() override {}
    bool IsAutoDiscoveryEnabled() override { return false; }
    bool RemoveESADevice(ESADevice*, bool) override { return false; }
    bool getIPAddressAndSubnetMask(const std::wstring&, uint32_t&, uint32_t&, uint16_t& mtu) override
    {
        mtu = 0;
        return false;
    }
    void setIPAddressAndSubnetMask(const std::wstring&, uint32_t, uint32_t, uint16_t) override {}
    void setDefaultIPAddressAndSubnetMask(const std::wstring&) override {}
    bool getTargetPortal(const std::wstring&, _NetAddress&) override { return false; }
    void addTargetPortal(const std::wstring&, const _NetAddress&) override {}
    std::wstring getManagementLUNTargetID(const std::wstring&) override { return std::wstring(); }
    int GetFSMountedVolNum(ESABlockLUN*) override { return 0; }
    std::vector<int> GetFSVolumeRefNum(ESABlockLUN*, bool) override { return {}; }
    uint8_t getPartitionCount(const std::wstring&, const std::wstring&) override { return 0; }
};

// One subscribed client: what it has read and not yet taken as a push.
struct Client {
    std::unique_ptr<NetSocket> socket;
    std::string pending;

    // Takes whole pushes off the front; true when one of them holds the
    // mark.
    bool TakePushes(const std::string& mark)
    {
        bool found = false;
        for (;;) {
            if (pending.size() < TMSessionHeader::kWireSize)
                return found;
            const auto* header = reinterpret_cast<const uint8_t*>(pending.data());
            const size_t length = (size_t(header[12]) << 24) | (size_t(header[13]) << 16) |
                                  (size_t(header[14]) << 8) | size_t(header[15]);
            if (pending.size() < TMSessionHeader::kWireSize + length)
                return found;
            if (pending.find(mark, TMSessionHeader::kWireSize) < TMSessionHeader::kWireSize + length)
                found = true;
            pending.erase(0, TMSessionHeader::kWireSize + length);
        }
    }
};

// A transport manager with the registry above, a client listener on a port
// the system picks, and the clients subscribed to it, each past its first
// push.
class Subscriptions {
public:
    Subscriptions(int count, unsigned tick)
    {
        ESATransportManager::Collaborators collaborators;
        collaborators.watchDiagsSettings = false;
        collaborators.makePNPManager = [](const DeviceContext&) { return std::make_unique<OneDeviceRegistry>(); };
        collaborators.signalEndThreads = [] {};
        mManager = std::make_unique<ESATransportManager>(std::move(collaborators));
        mPrevious = ESATransportManager::SetInstance(mManager.get());

        QVClientProxy::Options options;
        options.timing.nextTick = tick;
        LumoPCManager::Collaborators listener;
        listener.listenAddress = kLoopback;
        listener.listenPort = 0;
        listener.timing.firstPass = 10;
        listener.makeClientProxy = QVClientProxy::Factory(options);
        mListener = std::make_unique<LumoPCManager>(std::move(listener));
        mListener->Start();
        WaitFor([&] { return mListener->GetListenPort() != 0; }, "the listener did not listen");

        TMSessionHeader subscribe(TMSessionHeader::kOpcodeSubscribe, TMSessionHeader::kVersion);
        for (int index = 0; index < count; ++index) {
            Client client;
            client.socket = std::make_unique<NetSocket>();
            if (!client.socket->Connect(kLoopback, mListener->GetListenPort(), 5) ||
                subscribe.Send(client.socket.get(), true, 5) != TMSessionHeader::kWireSize)
                throw std::runtime_error("a client could not subscribe");
            mClients.push_back(std::move(client));
        }
        WaitFor([&] { return mManager->getListenerCount() == static_cast<size_t>(count); },
                "not every client was registered");
        // The first tick's device list.
        Receive("<ESATMDevices>", std::chrono::seconds(10), nullptr);
    }

    ~Subscriptions()
    {
        mListener.reset();
        ESATransportManager::SetInstance(mPrevious);
        mManager.reset();
    }

    // Fires one status update and waits until every client has it; the
    // times from the fire to the first and to the last client.
    void Push(int number, Clock::duration& first, Clock::duration& last)
    {
        const std::string mark = "<mPushNumber>" + std::to_string(number) + "</mPushNumber>";
        TM::ESAUpdate update;
        update.mESAID = L"DX0000000001";
        const std::wstring xml = L"<ESATMUpdate><mESAID>DX0000000001</mESAID><mSerial>DX0000000001</mSerial>" +
                                 std::wstring(mark.begin(), mark.end()) + L"</ESATMUpdate>";
        const Clock::time_point start = Clock::now();
        mManager->fireESAInfoChangeEvent(update, xml, 0, 0, false);
        Clock::time_point firstArrival{};
        Receive(mark, std::chrono::seconds(10), &firstArrival);
        last = Clock::now() - start;
        first = firstArrival - start;
    }

private:
    template <typename Condition>
    static void WaitFor(Condition condition, const char* failure)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (Clock::now() > deadline)
                throw std::runtime_error(failure);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Reads from every client until each has had a push that holds the mark.
    void Receive(const std::string& mark, Clock::duration limit, Clock::time_point* firstArrival)
    {
        const Clock::time_point deadline = Clock::now() + limit;
        std::vector<bool> done(mClients.size(), false);
        size_t left = mClients.size();
        std::vector<pollfd> entries(mClients.size());
        char buffer[16384];
        while (left > 0) {
            if (Clock::now() > deadline)
                throw std::runtime_error("a push did not arrive");
            for (size_t index = 0; index < mClients.size(); ++index)
                entries[index] = pollfd{done[index] ? -1 : mClients[index].socket->GetDescriptor(), POLLIN, 0};
            if (::poll(entries.data(), entries.size(), 100) <= 0)
                continue;
            for (size_t index = 0; index < mClients.size(); ++index) {
                if (done[index] || !(entries[index].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t count = ::recv(entries[index].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count == 0)
                    throw std::runtime_error("the service closed a client");
                if (count < 0)
                    continue;
                mClients[index].pending.append(buffer, static_cast<size_t>(count));
                if (mClients[index].TakePushes(mark)) {
                    if (left == mClients.size() && firstArrival)
                        *firstArrival = Clock::now();
                    done[index] = true;
                    --left;
                }
            }
        }
    }

    std::unique_ptr<ESATransportManager> mManager;
    ESATransportManager* mPrevious = nullptr;
    std::unique_ptr<LumoPCManager> mListener;
    std::vector<Client> mClients;
};

void BM_UpdateToSubscribers(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const unsigned tick = static_cast<unsigned>(state.range(1));
    Subscriptions subscriptions(clients, tick);
    // A device's update comes at any point of a proxy's period, not just
    // after the last push: each one waits a random part of a period first.
    std::mt19937 random(12345);
    std::uniform_int_distribution<unsigned> phase(0, tick - 1);
    double firstTotal = 0;
    int number = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        Clock::duration first{}, last{};
        subscriptions.Push(++number, first, last);
        state.SetIterationTime(std::chrono::duration<double>(last).count());
        firstTotal += std::chrono::duration<double, std::milli>(first).count();
    }
    state.counters["first_client_ms"] = firstTotal / std::max(number, 1);
    state.counters["clients"] = clients;
}

// The floor: the same bytes (a push's header and document) written by one
// thread over loopback to 1, 10 or 100 connected sockets and read by the
// other ends, from the first write to the last byte at the last reader.
class BareLoopback {
public:
    explicit BareLoopback(int count)
    {
        if (!mListener.Listen(kLoopback, 0, 128))
            throw std::runtime_error("no listener");
        uint32_t address = 0;
        uint16_t port = 0;
        mListener.GetBoundAddress(address, port);
        for (int index = 0; index < count; ++index) {
            auto reader = std::make_unique<NetSocket>();
            if (!reader->Connect(kLoopback, port, 5))
                throw std::runtime_error("a reader could not connect");
            const int accepted = ::accept(mListener.GetDescriptor(), nullptr, nullptr);
            if (accepted < 0)
                throw std::runtime_error("accept failed");
            mWriters.push_back(accepted);
            mReaders.push_back(std::move(reader));
        }
    }
    ~BareLoopback()
    {
        for (int writer : mWriters)
            ::close(writer);
    }

    void Push(const std::string& bytes, Clock::duration& first, Clock::duration& last)
    {
        const Clock::time_point start = Clock::now();
        for (int writer : mWriters)
            if (::send(writer, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                throw std::runtime_error("a write was short");
        std::vector<size_t> got(mReaders.size(), 0);
        std::vector<pollfd> entries(mReaders.size());
        size_t left = mReaders.size();
        char buffer[16384];
        bool firstSeen = false;
        while (left > 0) {
            for (size_t index = 0; index < mReaders.size(); ++index)
                entries[index] = pollfd{got[index] == bytes.size() ? -1 : mReaders[index]->GetDescriptor(), POLLIN, 0};
            if (::poll(entries.data(), entries.size(), 1000) <= 0)
                throw std::runtime_error("the bytes did not arrive");
            for (size_t index = 0; index < mReaders.size(); ++index) {
                if (!(entries[index].revents & POLLIN))
                    continue;
                const ssize_t count = ::recv(entries[index].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count <= 0)
                    continue;
                got[index] += static_cast<size_t>(count);
                if (got[index] == bytes.size()) {
                    if (!firstSeen)
                        first = Clock::now() - start;
                    firstSeen = true;
                    --left;
                }
            }
        }
        last = Clock::now() - start;
    }

private:
    NetSocket mListener;
    std::vector<std::unique_ptr<NetSocket>> mReaders;
    std::vector<int> mWriters;
};

void BM_UpdateToSubscribers_Floor(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    BareLoopback loopback(clients);
    // The bytes of one push of the benchmark above: its header and document.
    const std::string document = "<ESATMUpdate><mESAID>DX0000000001</mESAID><mSerial>DX0000000001</mSerial>"
                                 "<mPushNumber>1</mPushNumber></ESATMUpdate>";
    std::string bytes("TWXQVSVC\x07\x01\x01\x00", 12);
    const uint32_t length = static_cast<uint32_t>(document.size() + 1);
    for (int shift : {24, 16, 8, 0})
        bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    bytes += document;
    bytes.push_back('\0');
    double firstTotal = 0;
    int number = 0;
    for (auto _ : state) {
        Clock::duration first{}, last{};
        loopback.Push(bytes, first, last);
        ++number;
        state.SetIterationTime(std::chrono::duration<double>(last).count());
        firstTotal += std::chrono::duration<double, std::milli>(first).count();
    }
    state.counters["first_client_ms"] = firstTotal / std::max(number, 1);
    state.counters["clients"] = clients;
}

BENCHMARK(BM_UpdateToSubscribers_Floor)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// Clients, then the tick in milliseconds: the service's, then the shortest.
BENCHMARK(BM_UpdateToSubscribers)
    ->ArgNames({"clients", "tick_ms"})
    ->ArgsProduct({{1, 10, 100}, {500, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
