// The array device's life cycle: construction, the hand-over of the
// management object and the heartbeat, the removal rules, the LUNs that the
// enumeration finds, and the array's interfaces and addresses. The poll is in
// ESAMPDevicePoll.cpp, the commands in ESAMPDeviceCommands.cpp.
#include "TransportManager/dll/devices/ESAMPDevice.h"

#include <algorithm>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

// Delegates with default collaborators: the default heartbeat limits and the 5000 ms period.
ESAMPDevice::ESAMPDevice(const _NetServerInfoZarn* record) : ESAMPDevice(record, Collaborators()) {}

ESAMPDevice::ESAMPDevice(const _NetServerInfoZarn* record, Collaborators collaborators)
    : mCollaborators(std::move(collaborators))
{
    // A null record is accepted and traced as "NULL".
    UTrace::TraceSimple("ESAMPDevice::ESAMPDevice(%s)", record ? record->Name().c_str() : "NULL");
    // Every array starts as management only.
    setConnectionType(kConnectionTypeManagement);
}

ESAMPDevice::~ESAMPDevice()
{
    UThread::StUnkillable unkillable;
    // The poll thread uses the session and the page cache: it ends first.
    ESADevice::TerminatePolling();
    mHeartbeat.reset();
    mMgmtServer.reset();
}

// ---------------------------------------------------------------- hand-over

TWXError ESAMPDevice::SetMgmtServer(ESAMgmtServer* server)
{
    StTraceFunction trace("ESAMPDevice::SetMgmtServer");
    // The object is owned from here on, even when later steps fail, and the reset destroys the
    // previous one. A null pointer leaves the device without one and answers kTWXInvalidPointer.
    mMgmtServer.reset(server);
    if (!mMgmtServer)
        return TWXError(kTWXInvalidPointer);
    setSerialNumber(mMgmtServer->GetSerialNumber());
    // The ESA id is the serial number, which also names the poll thread and serves as the
    // heartbeat's device id.
    mESAID = getSerialNumber();

    // Straight through the session: the page cache is the poll's.
    ESASCSISession* session = mMgmtServer->GetSession();
    // Starts as kTWXInvalidPointer so that a management object without a session reports that
    // code.
    TWXError result(kTWXInvalidPointer);
    if (session) {
        ESAProtocol::ESAFirmwareInfo firmware;
        result = session->getFirmwareInfo(firmware);
        // The stored page is replaced only on success; a failed read leaves the earlier page in
        // place, and the failure is returned below.
        if (result.IsSuccess())
            mFirmwareInfo = firmware;
    }
    // A successful read whose feature table is 0 returns that success without starting a
    // heartbeat, so hasHeartbeat stays false.
    if (!result.IsSuccess() || mFirmwareInfo.getFeatureTable() == 0) {
        UTrace::TraceError("ESAMPDevice::SetMgmtServer the new feature table we got is invalid, all 0 out.");
        return result;
    }

    // Built once: a later SetMgmtServer keeps the running heartbeat, which still holds the first
    // object's address and client id.
    if (!mHeartbeat) {
        mHeartbeat = std::make_unique<EMPHeartbeatThread>(this, mMgmtServer->GetIPAddress(), kHeartbeatPort,
                                                          mMgmtServer->GetClientID(), mCollaborators.heartbeat);
        if (!mHeartbeat->StartHeartbeat(mCollaborators.heartbeatPeriod).IsSuccess()) {
            UTrace::TraceError("ESAMPDevice::SetMgmtServer() - Failed to start the heartbeat thread...removing the "
                               "device");
            // Dropped before returning so that hasHeartbeat is false for the caller that then
            // deletes the device.
            mHeartbeat.reset();
            return TWXError(kTWXDeviceNotAvailable);
        }
    }
    return TWXError(kTWXSuccess);
}

bool ESAMPDevice::InitializeDevice()
{
    StTraceFunction trace("ESAMPDevice::InitializeDevice");
    setState(kStateInitializing);
    // The state becomes polling whatever Start answered; only the return value shows a failed
    // start.
    const bool started = Start(mTiming.pollPeriod, kThreadNamePrefix + toNarrowString(mESAID), true);
    setState(kStatePolling);
    return started;
}

void ESAMPDevice::HeartbeatFailure()
{
    // Atomic because the heartbeat thread calls this; the removal itself happens when
    // ShouldRemoveDevice reads the flag.
    mDisabled.store(true);
    // Only the trace depends on the registry; the flag is set either way.
    if (context().registry())
        UTrace::TraceError("ESAMPDevice::HeartbeatFailure - removing the device");
}

bool ESAMPDevice::ShouldRemoveDevice()
{
    // An array without host LUNs stays: its volumes come and go with logins.
    return mNoConnection.load() || mRestartOrShutdown.load() || mDisabled.load();
}

bool ESAMPDevice::TerminatePolling()
{
    // The session is closed and the heartbeat stopped before the base ends the poll thread.
    if (ESASCSISession* session = mMgmtServer ? mMgmtServer->GetSession() : nullptr)
        session->closeSession();
    if (mHeartbeat)
        mHeartbeat->StopHeartbeat();
    return ESADevice::TerminatePolling();
}

void ESAMPDevice::CloseAllSessions()
{
    if (mMgmtServer)
        mMgmtServer->CloseAllSessions();
    ESADevice::CloseAllSessions();
}

ESASession* ESAMPDevice::getSession() { return mMgmtServer ? mMgmtServer->GetSession() : nullptr; }

// ---------------------------------------------------------------- LUNs

void ESAMPDevice::RefreshESAManagers(std::vector<std::wstring>& registryKeys)
{
    StTraceFunction trace("ESAMPDevice::RefreshESAManagers");
    // LUNs are collected under the map lock and removed only after it is released, so RemoveESALUN
    // runs without it.
    std::vector<ESALUN*> gone;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            // Only the first matching key is struck: with keys [A, A] and one LUN holding A, one A
            // is left for the enumeration.
            auto found = std::find(registryKeys.begin(), registryKeys.end(), lun->getRegistryKey());
            if (found != registryKeys.end())
                // The enumeration makes no other device for a LUN held here.
                registryKeys.erase(found);
            else
                gone.push_back(lun.get());
        }
    }
    for (ESALUN* lun : gone)
        RemoveESALUN(lun, true);
}

// ---------------------------------------------------------------- interfaces

TWXError ESAMPDevice::getK3300NetworkConfig(
    uint32_t& count,
    TM::K3300NetworkInterfaceInfo (&interfaces)[ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces])
{
    // Zeroed first so that every failure leaves a count of 0.
    count = 0;
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::getK3300NetworkConfig() - No session found");
        return TWXError(kTWXInvalidPointer);
    }
    ESAProtocol::ESAModePageK3300NetworkInterfaces page;
    const TWXError result = session->getK3300NetworkInfo(page);
    // The records are filled only on success; on failure the array is left as the caller passed
    // it.
    if (result.IsSuccess())
        page.getInterfaces(interfaces, count);
    return result;
}

std::vector<std::wstring> ESAMPDevice::IPAddresses()
{
    UThread::Locker lock(mAddressLock);
    // Returns a copy, so callers never read the list outside the lock.
    return mIPAddresses;
}

TWXError ESAMPDevice::GetIPAddresses(std::vector<std::wstring>& addresses)
{
    TWXError result(kTWXSuccess);
    // One request per call: an array that names no address is asked again
    // at the next call, never in a loop.
    if (IPAddresses().empty()) {
        TMCmd cmd(TMCmd::eCmdGetConfig);
        cmd["ESAID"] = mESAID;
        cmd["Params"]["Network"].SetNodeText("Network");
        std::string reply;
        // The request runs with no address lock held; that lock is taken only to store the answer.
        result = processCommand(cmd, reply);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESAMPDevice::GetIPAddresses() - Error getting the IP address(s). Error = 0x%x",
                               static_cast<unsigned>(result.GetCode()));
            return result;
        }
        std::vector<std::wstring> found;
        UXMLDocument doc;
        // A reply that is not XML leaves the list empty with a success result, so the next call
        // asks again.
        if (doc.LoadXML(reply)) {
            UXMLNode network;
            doc.mRoot.GetChild("Network", network);
            UXMLNode child;
            for (bool more = network.GetFirstChild(child); more; more = network.GetNextChild(child)) {
                UXMLNode ip;
                // Interfaces without an "IP" child are skipped, and the value is cut to 32 bits
                // before it becomes dotted text.
                if (child.GetChild("IP", ip))
                    found.push_back(TransportManagerCommon::ConvertIPAddressToStr(
                        static_cast<uint32_t>(ip.GetNodeUINT64())));
            }
        }
        UThread::Locker lock(mAddressLock);
        // Stored only while the list is still empty; when another call filled it meanwhile, those
        // addresses stay and this answer is dropped.
        if (mIPAddresses.empty())
            mIPAddresses = found;
    }
    // Read again under the lock, so an empty list can come back together with success.
    addresses = IPAddresses();
    return result;
}
