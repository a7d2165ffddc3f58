/*
 * Sends the service's announcement every period and keeps the manual discovery list. Initialize
 * builds one broadcast socket per interface. Each HandleTimeoutEvent forms the service id once and
 * builds one announcement. While automatic discovery is on, it sends that announcement through
 * each interface socket. It then rewrites the announcement's address and port for each enabled
 * manual entry and sends it through the unicast socket. The manual-list methods run on other
 * threads and share mManualEntriesLock with that manual send. Collaborators left empty at
 * construction are taken from DefaultCollaborators.
 */
#include "TransportManager/dll/manager/NetBroadcastThread.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>

#include "TransportManager/dll/manager/IScsiControl.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

// Only this exact address is skipped; other 127.x.x.x addresses still get a socket.
constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1

// The host-order address as dotted text; used for traces and as the key of the registry lookup.
std::string Dotted(uint32_t address) { return toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(address)); }

}  // namespace

NetBroadcastThread::Collaborators NetBroadcastThread::DefaultCollaborators()
{
    Collaborators collaborators;
    collaborators.interfaces = platform::ListIPv4Interfaces;
    collaborators.initiatorName = [](std::string& name) {
        // When the initiator control gives no name, the announcement goes out without one and
        // without the initiator flag.
        char buffer[256];
        if (!IScsiControl::Instance()->GetInitiatorName(buffer, sizeof buffer))
            return false;
        name = buffer;
        return true;
    };
    // With this default no device is ever found, so every enabled manual entry is announced each
    // cycle.
    collaborators.hasDeviceWithIP = [](const std::wstring&) { return false; };
    collaborators.clock = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // The generator is shared by the returned function's copies, so they all advance one sequence;
    // each number lies in 0 to INT32_MAX.
    collaborators.random = [](uint32_t seed) {
        auto generator = std::make_shared<std::minstd_rand>(seed);
        return std::function<int32_t()>([generator] {
            std::uniform_int_distribution<int32_t> numbers(0, std::numeric_limits<int32_t>::max());
            return numbers(*generator);
        });
    };
    collaborators.localAddress = [] { return NetSocket::GetLocalIPAddress(); };
    return collaborators;
}

NetBroadcastThread::NetBroadcastThread(Collaborators collaborators) : mCollaborators(std::move(collaborators))
{
    // Only the empty functions are taken from the defaults; period is a plain value and stays as
    // the caller gave it.
    Collaborators defaults = DefaultCollaborators();
    if (!mCollaborators.interfaces)
        mCollaborators.interfaces = std::move(defaults.interfaces);
    if (!mCollaborators.initiatorName)
        mCollaborators.initiatorName = std::move(defaults.initiatorName);
    if (!mCollaborators.hasDeviceWithIP)
        mCollaborators.hasDeviceWithIP = std::move(defaults.hasDeviceWithIP);
    if (!mCollaborators.clock)
        mCollaborators.clock = std::move(defaults.clock);
    if (!mCollaborators.random)
        mCollaborators.random = std::move(defaults.random);
    if (!mCollaborators.localAddress)
        mCollaborators.localAddress = std::move(defaults.localAddress);
}

NetBroadcastThread::~NetBroadcastThread()
{
    UThread::StUnkillable unkillable;
    EndThread(kPeriodMilliseconds);
    // Finalize may already have reset some sockets, so each one is checked before it is shut down.
    for (auto& [address, socket] : mInterfaceSockets) {
        if (socket)
            socket->Shutdown(SHUT_RDWR);
    }
}

bool NetBroadcastThread::Initialize()
{
    mCycle = 0;
    ReEnumerateInterfaces();
    return true;
}

bool NetBroadcastThread::Finalize()
{
    // The map keeps its keys with null sockets, so GetInterfaceAddresses returns nothing until the
    // interfaces are read again.
    for (auto& [address, socket] : mInterfaceSockets) {
        if (socket) {
            socket->Shutdown(SHUT_RDWR);
            socket.reset();
        }
    }
    return true;
}

void NetBroadcastThread::ReEnumerateInterfaces()
{
    // The old sockets are shut down before the map is cleared; clearing alone would leave them
    // open until they are destroyed.
    for (auto& [address, socket] : mInterfaceSockets) {
        if (socket)
            socket->Shutdown(SHUT_RDWR);
    }
    mInterfaceSockets.clear();

    std::vector<platform::InterfaceAddress> interfaces;
    if (mCollaborators.interfaces(interfaces)) {
        for (const platform::InterfaceAddress& entry : interfaces) {
            // Other loopback addresses stay: they are how units on this host
            // are reached.
            if (entry.address == kLoopbackAddress)
                continue;
            UTrace::TraceSimple(L"NetBroadcastThread::ReEnumerateInterfaces() - adding IP %ls with netmask %ls",
                                TransportManagerCommon::ConvertIPAddressToStr(entry.address).c_str(),
                                TransportManagerCommon::ConvertIPAddressToStr(entry.netmask).c_str());
            auto socket = std::make_unique<NetUDPSocket>();
            // A socket that cannot be set to broadcast on its interface is shut down and not kept.
            if (socket->SetBroadcast(kAnnouncementPort, entry.address, entry.netmask))
                mInterfaceSockets[entry.address] = std::move(socket);
            else
                socket->Shutdown(SHUT_RDWR);
        }
    }

    // Reached when the lister fails, finds only loopback, or every socket failed; the fallback is
    // kept under key 0.
    if (mInterfaceSockets.empty()) {
        auto socket = std::make_unique<NetUDPSocket>();
        if (socket->SetBroadcast(kAnnouncementPort, 0, 0))
            mInterfaceSockets[0] = std::move(socket);
        else
            UTrace::TraceError("NetBroadcastThread::run: Failed to set default socket for broadcasting");
    }
}

std::vector<uint32_t> NetBroadcastThread::GetInterfaceAddresses() const
{
    std::vector<uint32_t> addresses;
    // The map is ordered by address, so the result is ascending.
    for (const auto& [address, socket] : mInterfaceSockets) {
        if (socket)
            addresses.push_back(address);
    }
    return addresses;
}

void NetBroadcastThread::FormServiceID()
{
    const uint64_t now = mCollaborators.clock();
    // The seed is the clock's low 32 bits; the first number drawn is the id's second part.
    std::function<int32_t()> draw = mCollaborators.random(static_cast<uint32_t>(now));
    const int32_t number = draw();
    const uint32_t local = mCollaborators.localAddress();
    // The address read as a number whose least significant byte is its
    // first octet.
    const uint32_t host = local != 0 ? __builtin_bswap32(ntohl(local)) : static_cast<uint32_t>(draw());
    // Eight hex digits, a dash and a signed 32-bit number need at most 20 bytes with the NUL.
    char text[31];
    std::snprintf(text, sizeof text, "%x-%d", host, number);
    mServiceID = text;
}

unsigned NetBroadcastThread::HandleTimeoutEvent()
{
    // An id handed on by SetServiceID is kept; only an empty one is formed here.
    if (mServiceID.empty())
        FormServiceID();

    _DiscoveryAnnouncement announcement;
    announcement.SetPort(mCallBackPort);
    announcement.SetServiceID(mServiceID);
    uint32_t flags = kAnnouncementFlags;
    std::string initiator;
    if (mCollaborators.initiatorName(initiator)) {
        announcement.SetInitiatorName(initiator);
        flags += kAnnouncementFlagInitiator;
    }

    ++mCycle;
    // mCycle is 0 after Initialize and counts before the test, so cycles 1, 10, 20, 30 and so on
    // carry the cycle flag.
    if (mCycle < 2 || mCycle % 10 == 0)
        flags |= kAnnouncementFlagCycle;
    announcement.SetFlags(flags);

    if (mAutoDiscovery.load()) {
        // Interfaces are read again on cycles 30, 60 and so on, but only while automatic discovery
        // is on; the counter runs regardless.
        if (mCycle % kReEnumerateCycles == 0)
            ReEnumerateInterfaces();
        for (auto& [address, socket] : mInterfaceSockets) {
            if (!socket)
                continue;
            announcement.SetAddress(address);
            socket->SendBroadcast(&announcement, sizeof announcement, 0);
        }
    }

    // Manual entries are announced whether or not automatic discovery is on; the shared
    // announcement is changed there.
    SendManualAnnouncements(announcement);
    return mCollaborators.period;
}

void NetBroadcastThread::SendManualAnnouncements(_DiscoveryAnnouncement& announcement)
{
    // The lock is held across the registry lookup of every entry, so a list change waits for the
    // whole manual send.
    UThread::Locker lock(mManualEntriesLock);
    for (const ManualIPEntry& entry : mManualEntries) {
        if (!(entry.enabled & 1))
            continue;
        const std::string dotted = Dotted(entry.address);
        if (mCollaborators.hasDeviceWithIP(toWideString(dotted)))
            continue;
        announcement.SetAddress(entry.address);
        // Each entry names its own call-back port; the destination port is always the announcement
        // port.
        announcement.SetPort(entry.port);
        UTrace::TraceSimple("NetBroadcastThread::HandleTimeoutEvent() - Sending manual broacast to %s",
                            dotted.c_str());
        mUnicastSocket.SendBroadcast(entry.address, kAnnouncementPort, &announcement, sizeof announcement, 0);
    }
}

void NetBroadcastThread::BroadcastToAddress(const ManualIPEntry& entry)
{
    UThread::Locker lock(mManualEntriesLock);
    // At most one entry per address is kept; for an existing one only the enabled bit changes.
    for (ManualIPEntry& existing : mManualEntries) {
        if (existing.address == entry.address) {
            existing.enabled = entry.enabled;
            return;
        }
    }
    mManualEntries.push_back(entry);
}

void NetBroadcastThread::RemoveAddress(const _NetAddress& address)
{
    const uint32_t wanted = address.mAddress;
    UThread::Locker lock(mManualEntriesLock);
    // Only the first match is erased, which is enough while BroadcastToAddress keeps one entry per
    // address.
    auto found = std::find_if(mManualEntries.begin(), mManualEntries.end(),
                              [wanted](const ManualIPEntry& entry) { return entry.address == wanted; });
    if (found != mManualEntries.end())
        mManualEntries.erase(found);
}

void NetBroadcastThread::DisableAddress(const _NetAddress& address)
{
    const uint32_t wanted = address.mAddress;
    UThread::Locker lock(mManualEntriesLock);
    for (ManualIPEntry& entry : mManualEntries) {
        if (entry.address == wanted) {
            // Only bit 0 is cleared; other bits of enabled and the entry itself stay. An unknown
            // address changes nothing.
            entry.enabled = static_cast<uint8_t>(entry.enabled & ~1u);
            return;
        }
    }
}

std::vector<NetBroadcastThread::ManualIPEntry> NetBroadcastThread::GetManualEntries()
{
    UThread::Locker lock(mManualEntriesLock);
    // A copy taken under the lock, so the caller may read it while the list changes.
    return mManualEntries;
}

bool NetBroadcastThread::IsManualDiscoveryIP(uint32_t address, bool traced)
{
    bool enabled = false;
    {
        UThread::Locker lock(mManualEntriesLock);
        for (const ManualIPEntry& entry : mManualEntries) {
            if (entry.address != address)
                continue;
            // Only the first entry for the address counts.
            enabled = (entry.enabled & 1) != 0;
            if (traced)
                UTrace::TraceSimple(L"NetBroadcastThread::IsManualDiscoveryIP() - Manual IP %ls found. Enabled: %d",
                                    TransportManagerCommon::ConvertIPAddressToStr(address).c_str(),
                                    static_cast<int>(enabled));
            break;
        }
    }
    // A disabled entry also gets this trace, after the "found" one.
    if (!enabled && traced)
        UTrace::TraceSimple(L"NetBroadcastThread::IsManualDiscoveryIP() - Manual IP %ls not found",
                            TransportManagerCommon::ConvertIPAddressToStr(address).c_str());
    return enabled;
}

bool NetBroadcastThread::IsManualDiscoveryIPEnabled(uint32_t address)
{
    UThread::Locker lock(mManualEntriesLock);
    for (const ManualIPEntry& entry : mManualEntries) {
        // An entry wins over the automatic setting: with automatic discovery on, a disabled entry
        // still gives false.
        if (entry.address == address)
            return (entry.enabled & 1) != 0;
    }
    return mAutoDiscovery.load();
}
