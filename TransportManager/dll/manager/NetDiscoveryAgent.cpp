/*
 * Accepts the TCP call-backs of units that heard the announcements. For each call-back it reads
 * and classifies the record, then admits it by its addresses against the announcer's manual list
 * and automatic setting. An admitted record's addresses are normalized, remembered under the
 * unit's name, and the record is queued on the SAN, NAS or multi-port worker. Restart binds the
 * listener and starts the workers, then the announcer on the bound port, then the agent's own
 * thread; StopLocked ends them and keeps the service id for the next announcer. mThreadsLock
 * serializes restart, stop and the manual-list operations; mDeviceIPsCS guards the remembered
 * addresses.
 */
#include "TransportManager/dll/manager/NetDiscoveryAgent.h"

#include <arpa/inet.h>

#include <cstring>

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

std::string Dotted(uint32_t address) { return toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(address)); }

// An address field as it arrived, before the record is converted: the
// octets of a SAN record's addresses come last-first, those of the other
// kinds first-first. Either way the result is in host order.
uint32_t ReceivedAddress(const _NetAddress& field, bool lastOctetFirst)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &field, sizeof bytes);
    // Example: stored bytes 10, 1, 168, 192 give 0xC0A8010A, which is 192.168.1.10.
    if (lastOctetFirst)
        return (static_cast<uint32_t>(bytes[3]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
               (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
    return TransportManagerCommon::ntohlx(bytes);
}

// The record of the kind with its stored signature and the bytes that
// follow the signature on the connection; null when fewer came in time. The
// connection is closed either way.
template <class Record>
std::unique_ptr<Record> ReceiveRecord(NetSocket& connection, const char (&signature)[8], unsigned milliseconds)
{
    // The signature was already read off the connection by ProcessCallBack, so it is written back
    // and only the rest of the record is received after it.
    auto record = std::make_unique<Record>();
    std::memcpy(record->signature, signature, sizeof signature);
    constexpr size_t kBody = sizeof(Record) - sizeof signature;
    int error = 0;
    const uint64_t received = connection.RecvWithTimeoutMilliseconds(
        reinterpret_cast<uint8_t*>(record.get()) + sizeof signature, kBody, true, static_cast<int>(milliseconds),
        &error);
    // The connection is shut down before the count is checked, so it is closed on both outcomes.
    connection.Shutdown(SHUT_RDWR);
    // On a short read the partly filled record is freed and the caller rejects the call-back.
    if (received < kBody)
        return nullptr;
    return record;
}

// A SAN record's key: its target name cut at the last ".", then only what
// follows the last "." that remains, lower-cased.
std::string SANKey(const std::string& name)
{
    // Example: "a.b.Unit7.tgt" becomes "a.b.Unit7", then "Unit7", then "unit7"; a name without a
    // dot is only lower-cased.
    std::string key = name;
    const size_t last = key.rfind('.');
    if (last != std::string::npos)
        key.erase(last);
    const size_t remaining = key.rfind('.');
    if (remaining != std::string::npos)
        key.erase(0, remaining + 1);
    return Utils::ToLower(key);
}

}  // namespace

NetDiscoveryAgent::NetDiscoveryAgent(Collaborators collaborators) : mCollaborators(std::move(collaborators))
{
    // Workers that are not supplied default to recording workers of each record type.
    if (!mCollaborators.makeSANWorker)
        mCollaborators.makeSANWorker = [] { return std::make_unique<RecordingDiscoveryWorker<_DiscoveryServerInfo>>(); };
    if (!mCollaborators.makeNASWorker)
        mCollaborators.makeNASWorker = [] { return std::make_unique<RecordingDiscoveryWorker<_DiscoveryServerInfo>>(); };
    if (!mCollaborators.makeMultiPortWorker)
        mCollaborators.makeMultiPortWorker = [] {
            return std::make_unique<RecordingDiscoveryWorker<_NetServerInfoZarn>>();
        };
    // The agent is listening and its threads run once construction returns, unless binding failed.
    Restart();
}

NetDiscoveryAgent::~NetDiscoveryAgent()
{
    UThread::StUnkillable unkillable;
    // Stopping runs under the same lock that Restart and the manual operations take.
    UThread::Locker lock(mThreadsLock);
    StopLocked();
}

// ---------------------------------------------------------------- life cycle

void NetDiscoveryAgent::Restart()
{
    UThread::Locker lock(mThreadsLock);
    // Everything is ended first, so a failed bind below leaves no thread running and the port at
    // 0.
    StopLocked();

    if (!mDiscoverySocket.Listen(mCollaborators.listenAddress, mCollaborators.listenPort, kListenBacklog)) {
        UTrace::TraceError("NetDiscoveryAgent::Restart() - Failed to bind mDiscoverySocket.");
        return;
    }
    uint32_t boundAddress = 0;
    uint16_t boundPort = 0;
    if (!mDiscoverySocket.GetBoundAddress(boundAddress, boundPort)) {
        UTrace::TraceError("NetDiscoveryAgent::Restart() - Failed to get bound port.");
        mDiscoverySocket.Shutdown(SHUT_RDWR);
        return;
    }
    // The port read back from the socket is the one the announcer names and that DiscoverDevice
    // puts in manual entries.
    mDiscoveryPort.store(boundPort);

    const Timing& timing = mCollaborators.timing;
    // The workers ask only about records that this agent's thread queued,
    // and that thread starts last, after the announcer; the workers end
    // before the announcer does.
    const auto admission = [this](const std::vector<uint32_t>& admittedBy) { return Admit(admittedBy, false); };
    mIScsiDiscoveryThread = mCollaborators.makeSANWorker();
    if (mIScsiDiscoveryThread) {
        mIScsiDiscoveryThread->SetAdmission(admission);
        mIScsiDiscoveryThread->Start(timing.workerPeriod, kSANWorkerName, true);
    }
    mNASDiscoveryThread = mCollaborators.makeNASWorker();
    if (mNASDiscoveryThread) {
        mNASDiscoveryThread->SetAdmission(admission);
        mNASDiscoveryThread->Start(timing.workerPeriod, kNASWorkerName, true);
    }
    mEMPDiscoveryThread = mCollaborators.makeMultiPortWorker();
    if (mEMPDiscoveryThread) {
        mEMPDiscoveryThread->SetAdmission(admission);
        mEMPDiscoveryThread->Start(timing.workerPeriod, kMultiPortWorkerName, true);
    }

    // The announcer gets a copy of its collaborators, the agent's automatic setting and the
    // service id kept from the previous announcer.
    mBroadcastThread = std::make_unique<NetBroadcastThread>(mCollaborators.announcer);
    mBroadcastThread->SetCallBackPort(boundPort);
    mBroadcastThread->SetAutoDiscovery(mAutoDiscovery.load());
    mBroadcastThread->SetServiceID(mServiceID);
    mBroadcastThread->Start(mCollaborators.announcer.period, NetBroadcastThread::kThreadName, true);

    // The agent's own thread starts last, once the announcer it asks for admission exists.
    Start(timing.period, kThreadName, true);
}

void NetDiscoveryAgent::Stop()
{
    UThread::StUnkillable unkillable;
    UThread::Locker lock(mThreadsLock);
    StopLocked();
}

void NetDiscoveryAgent::StopLocked()
{
    const Timing& timing = mCollaborators.timing;
    // The agent's thread waits in the accept: shutting the listener down
    // releases it.
    mDiscoverySocket.Shutdown(SHUT_RDWR);
    // The agent's thread ends before the workers, so no record is queued on a worker that is being
    // destroyed.
    EndThread(timing.endWait);
    if (mEMPDiscoveryThread) {
        mEMPDiscoveryThread->EndThread(timing.endWait);
        mEMPDiscoveryThread.reset();
    }
    if (mIScsiDiscoveryThread) {
        mIScsiDiscoveryThread->EndThread(timing.endWait);
        mIScsiDiscoveryThread.reset();
    }
    if (mNASDiscoveryThread) {
        mNASDiscoveryThread->EndThread(timing.endWait);
        mNASDiscoveryThread.reset();
    }
    if (mBroadcastThread) {
        mBroadcastThread->EndThread(timing.announcerEndWait);
        // The units know the service by its id: a new announcer keeps it.
        if (!mBroadcastThread->GetServiceID().empty())
            mServiceID = mBroadcastThread->GetServiceID();
        mBroadcastThread.reset();
    }
    // Zero until the next successful Restart.
    mDiscoveryPort.store(0);
}

bool NetDiscoveryAgent::Initialize()
{
    // The failure count starts over with each start of the thread.
    mAcceptFailures = 0;
    return true;
}

bool NetDiscoveryAgent::Finalize() { return true; }

// ---------------------------------------------------------------- call-backs

unsigned NetDiscoveryAgent::HandleTimeoutEvent()
{
    const Timing& timing = mCollaborators.timing;
    UTrace::TraceSimple("NetDiscoverAgent::HandleTimeoutEvent() - Accepting discovery connections...");
    uint32_t peer = 0;
    std::unique_ptr<NetSocket> connection = mDiscoverySocket.Accept(&peer);
    // The returned value is the wait before the next accept: it grows after more failures in a row
    // than each threshold.
    if (!connection) {
        ++mAcceptFailures;
        // Only the first three failures in a row are traced.
        if (mAcceptFailures <= 3)
            UTrace::TraceSimple("NetDiscoverAgent::HandleTimeoutEvent() - didn't get connection");
        if (mAcceptFailures > kLongBackOffFailures)
            return timing.longBackOff;
        if (mAcceptFailures > kBackOffFailures)
            return timing.backOff;
        return timing.period;
    }
    // A connection resets the count, so the normal period applies again.
    mAcceptFailures = 0;
    ProcessCallBack(*connection, peer);
    return timing.period;
}

void NetDiscoveryAgent::ProcessCallBack(NetSocket& connection, uint32_t peer)
{
    const Timing& timing = mCollaborators.timing;
    // A caller that sends fewer bytes leaves zeros, which match no signature.
    char received[8] = {};
    int error = 0;
    connection.RecvWithTimeoutMilliseconds(received, sizeof received, true, static_cast<int>(timing.signatureWait),
                                           &error);
    char signature[8];
    // signature receives the form of the signature the record is stored with.
    const DiscoveryKind kind = ClassifyDiscoverySignature(received, signature);
    // Only the 8 bytes received, up to a NUL among them.
    const std::string text(received, strnlen(received, sizeof received));
    if (kind == DiscoveryKind::kAnnouncement || kind == DiscoveryKind::kSAN)
        UTrace::TraceSimple("NetDiscoveryThread::HandleTimeoutEvent() - got %s discovery packet", text.c_str());
    if (kind == DiscoveryKind::kUnknown)
        UTrace::TraceSimple("NetDiscoveryThread::HandleTimeoutEvent() - got unknown discovery packet %s", text.c_str());
    // Announcements and unknown kinds are closed without reading a record.
    if (kind == DiscoveryKind::kAnnouncement || kind == DiscoveryKind::kUnknown) {
        connection.Shutdown(SHUT_RDWR);
        return;
    }

    const char* const kRejected = "NetDiscoveryAgent::HandleTimeoutEvent() - Throwing away discovery...";
    if (kind == DiscoveryKind::kMultiPort) {
        std::unique_ptr<_NetServerInfoZarn> record =
            ReceiveRecord<_NetServerInfoZarn>(connection, signature, timing.recordWait);
        std::vector<uint32_t> examined;
        if (record) {
            // The addresses are examined as they arrived, in host order, before HToN converts the
            // record; a fourth one only when the record says it has four.
            examined = {ReceivedAddress(record->address1, false), ReceivedAddress(record->address2, false),
                        ReceivedAddress(record->address3, false)};
            if (record->addressCount == 4)
                examined.push_back(ReceivedAddress(record->address4, false));
        }
        // A short record and a refused one are traced alike and dropped.
        if (!record || !Admit(examined)) {
            UTrace::TraceCritical("%s", kRejected);
            return;
        }
        UTrace::TraceAlways("NetDiscoveryAgent::HandleTimeoutEvent() - Got multi-port discovery info for %s",
                            record->Name().c_str());
        ProcessMultiPort(std::move(record), std::move(examined));
        return;
    }

    // SAN and NAS call-backs share the record type; only SAN addresses arrive last octet first.
    const bool san = kind == DiscoveryKind::kSAN;
    std::unique_ptr<_DiscoveryServerInfo> record =
        ReceiveRecord<_DiscoveryServerInfo>(connection, signature, timing.recordWait);
    std::vector<uint32_t> examined;
    if (record)
        examined = {ReceivedAddress(record->address1, san), ReceivedAddress(record->address2, san)};
    if (!record || !Admit(examined)) {
        UTrace::TraceCritical("%s", kRejected);
        return;
    }
    if (san) {
        UTrace::TraceSimple("NetDiscoveryAgent::HandleTimeoutEvent() - Got iSCSI discovery info for %s",
                            record->Name().c_str());
        ProcessSAN(std::move(record), peer, std::move(examined));
    } else {
        UTrace::TraceSimple("NetDiscoveryAgent::HandleTimeoutEvent() - Got NAS discovery info for %s",
                            record->Name().c_str());
        ProcessNAS(std::move(record), peer, std::move(examined));
    }
}

bool NetDiscoveryAgent::Admit(const std::vector<uint32_t>& addresses, bool traced)
{
    NetBroadcastThread* announcer = mBroadcastThread.get();
    // No announcer or no addresses means no admission.
    if (!announcer || addresses.empty())
        return false;
    for (uint32_t address : addresses) {
        if (announcer->IsManualDiscoveryIP(address, traced))
            return true;
    }
    // None is an enabled manual address: the last one decides. An entry for
    // it is a disabled one; without an entry the automatic setting decides.
    return announcer->IsManualDiscoveryIPEnabled(addresses.back());
}

void NetDiscoveryAgent::ProcessSAN(std::unique_ptr<_DiscoveryServerInfo> record, uint32_t peer,
                                   std::vector<uint32_t> admittedBy)
{
    record->HToN();
    // A SAN unit's addresses are kept in network byte order.
    const uint32_t caller = htonl(peer);
    // When the unit called from its second address, that one is moved first and the first address
    // becomes the second.
    if (record->address2.mAddress == caller) {
        record->address2.mAddress = record->address1.mAddress;
        record->address1.mAddress = caller;
    }
    // A record without the pass-on flag is neither remembered nor queued.
    if (!(record->flags & kDiscoveryFlagPassOn))
        return;
    RememberDeviceIPs(SANKey(record->Name()), {record->address1.mAddress, record->address2.mAddress});
    if (mIScsiDiscoveryThread)
        mIScsiDiscoveryThread->AddDiscoveryInfo(std::move(record), std::move(admittedBy));
}

void NetDiscoveryAgent::ProcessNAS(std::unique_ptr<_DiscoveryServerInfo> record, uint32_t peer,
                                   std::vector<uint32_t> admittedBy)
{
    record->HToN();
    // The unit is reached where it called from, on the ports it named.
    record->address1.mAddress = peer;
    record->address2.mAddress = peer;
    if (!(record->flags & kDiscoveryFlagPassOn))
        return;
    // The remembered addresses are the byte-swapped addresses of the record.
    RememberDeviceIPs(Utils::ToLower(record->Name()),
                      {htonl(record->address1.mAddress), htonl(record->address2.mAddress)});
    if (mNASDiscoveryThread)
        mNASDiscoveryThread->AddDiscoveryInfo(std::move(record), std::move(admittedBy));
}

void NetDiscoveryAgent::ProcessMultiPort(std::unique_ptr<_NetServerInfoZarn> record, std::vector<uint32_t> admittedBy)
{
    record->HToN();
    std::vector<uint32_t> addresses = {record->address1.mAddress, record->address2.mAddress,
                                       record->address3.mAddress};
    if (record->addressCount == 4)
        addresses.push_back(record->address4.mAddress);
    for (size_t i = 0; i < addresses.size(); ++i)
        UTrace::TraceAlways("IP%u=%s", static_cast<unsigned>(i + 1), Dotted(addresses[i]).c_str());
    const std::string name = record->Name();
    // A record without a name is only traced: nothing is remembered or queued.
    if (name.empty())
        return;
    // The remembered addresses are byte-swapped; the record itself keeps the converted ones.
    for (uint32_t& address : addresses)
        address = htonl(address);
    RememberDeviceIPs(Utils::ToLower(name), addresses);
    if (mEMPDiscoveryThread)
        mEMPDiscoveryThread->AddDiscoveryInfo(std::move(record), std::move(admittedBy));
}

void NetDiscoveryAgent::RememberDeviceIPs(const std::string& key, const std::vector<uint32_t>& addresses)
{
    if (key.empty() || addresses.empty())
        return;
    UThread::Locker lock(mDeviceIPsCS);
    // The key is stored without its first character, as GetDeviceIPs looks it up; a later record
    // of the same key replaces the addresses.
    mDeviceIPs[key.substr(1)] = addresses;
}

// ---------------------------------------------------------------- operations

TWXError NetDiscoveryAgent::DiscoverDevice(const std::string& address, bool enabled)
{
    UThread::Locker lock(mThreadsLock);
    if (!mBroadcastThread)
        return TWXError(kTWXNotEnabled);
    uint32_t number = 0;
    // Text that is no address is refused before the list is touched.
    if (!TransportManagerCommon::ConvertStrToIPAddress(address.c_str(), number))
        return TWXError(kTWXDeviceNoConnection);
    NetBroadcastThread::ManualIPEntry entry;
    entry.enabled = enabled ? 1 : 0;
    entry.address = number;
    // The entry names the agent's current call-back port; an existing entry for the address keeps
    // its old port and takes only the new enabled bit.
    entry.port = mDiscoveryPort.load();
    mBroadcastThread->BroadcastToAddress(entry);
    return TWXError(kTWXSuccess);
}

TWXError NetDiscoveryAgent::ForgetDevice(const std::string& address)
{
    StTraceFunction trace("NetDiscoveryAgent::ForgetDevice - IP address %s", address.c_str());
    return ChangeManualEntry(address, &NetBroadcastThread::RemoveAddress);
}

TWXError NetDiscoveryAgent::DisableDevice(const std::string& address)
{
    StTraceFunction trace("NetDiscoveryAgent::DisableDevice - IP address %s", address.c_str());
    return ChangeManualEntry(address, &NetBroadcastThread::DisableAddress);
}

TWXError NetDiscoveryAgent::ChangeManualEntry(const std::string& address,
                                              void (NetBroadcastThread::*change)(const _NetAddress&))
{
    UThread::Locker lock(mThreadsLock);
    if (!mBroadcastThread)
        return TWXError(kTWXNotEnabled);
    _NetAddress entry;
    // The address is read from the dotted text into the entry's field and passed on as it is.
    entry.mAddress = ConvertAddressDotToNum(address.c_str());
    (mBroadcastThread.get()->*change)(entry);
    // A call-back admitted by the address while it was enabled may still
    // wait: the caller takes the unit away next, and it must not come back.
    DropQueuedDiscoveries(entry.mAddress);
    return TWXError(kTWXSuccess);
}

void NetDiscoveryAgent::DropQueuedDiscoveries(uint32_t address)
{
    // A text that is no address names no manual entry.
    if (address == 0)
        return;
    // The total counts the records dropped from every worker.
    size_t dropped = 0;
    if (mIScsiDiscoveryThread)
        dropped += mIScsiDiscoveryThread->DropDiscoveries(address);
    if (mNASDiscoveryThread)
        dropped += mNASDiscoveryThread->DropDiscoveries(address);
    if (mEMPDiscoveryThread)
        dropped += mEMPDiscoveryThread->DropDiscoveries(address);
    if (dropped)
        UTrace::TraceSimple("NetDiscoveryAgent::DropQueuedDiscoveries() - Throwing away %u queued discoveries from %s",
                            static_cast<unsigned>(dropped), Dotted(address).c_str());
}

void NetDiscoveryAgent::EnableAutoDiscovery(bool on)
{
    UThread::Locker lock(mThreadsLock);
    // Kept on the agent too, so a Restart hands the setting to the new announcer.
    mAutoDiscovery.store(on);
    if (mBroadcastThread)
        mBroadcastThread->SetAutoDiscovery(on);
    // Turning it on keeps the queues; turning it off clears every queued record of every worker,
    // including those admitted by enabled manual addresses.
    if (on)
        return;
    if (mIScsiDiscoveryThread)
        mIScsiDiscoveryThread->ClearDiscoveries();
    if (mNASDiscoveryThread)
        mNASDiscoveryThread->ClearDiscoveries();
    if (mEMPDiscoveryThread)
        mEMPDiscoveryThread->ClearDiscoveries();
}

std::vector<uint32_t> NetDiscoveryAgent::GetDeviceIPs(const std::string& name)
{
    // Lower-cased and cut by one leading character, matching how RememberDeviceIPs stores keys; an
    // unknown name gives an empty list.
    std::string key = Utils::ToLower(name);
    if (!key.empty())
        key.erase(0, 1);
    UThread::Locker lock(mDeviceIPsCS);
    auto found = mDeviceIPs.find(key);
    if (found == mDeviceIPs.end())
        return {};
    // A copy taken under the lock.
    return found->second;
}
