// The registry's discovery settings: the automatic-discovery switch, the
// manual discovery addresses and the commands that change them, the lookups
// of devices by address; and what the iSCSI logins remember across restarts:
// the portal of every target logged into and the port settings of the
// direct-attached SAN units.
#include <algorithm>
#include <cstdlib>
#include <map>

#include <arpa/inet.h>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/manager/NetDiscoveryAgent.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/netsocket.h"
#include "shared/util.h"

namespace {

// The dotted text of an address in network byte order; empty when it has
// none.
std::string Dotted(uint32_t networkAddress)
{
    // The buffer is sized for any dotted IPv4 text and starts zeroed; when the conversion fails
    // the empty string is what callers test for: AddManualIPDiscovery rejects the address and
    // saveTargetPortals skips the entry.
    char text[INET_ADDRSTRLEN] = {};
    if (!ConvertAddressNumToDot(networkAddress, text, sizeof text))
        return std::string();
    return text;
}

// The stored manual discovery addresses: dotted address -> "1" or "0".
std::map<std::wstring, std::wstring> StoredManualAddresses()
{
    // Every value under the manual section is read at once, and the std::map keeps the addresses
    // in key order, which is the order the discovery pass and the result list visit them.
    std::map<std::wstring, std::wstring> addresses;
    TMPrefs::GetPrefValuesForKey(PNPManager::kManualIPSection, addresses);
    return addresses;
}

bool HasAddress(const std::vector<std::wstring>& addresses, const std::wstring& address)
{
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// The fields of a port-settings record: address "/" mask "/" MTU.
std::wstring RecordAddress(const std::wstring& record) { return record.substr(0, record.find(L'/')); }

std::wstring RecordMask(const std::wstring& record)
{
    const size_t first = record.find(L'/');
    if (first == std::wstring::npos)
        return std::wstring();
    const size_t second = record.find(L'/', first + 1);
    return record.substr(first + 1, second == std::wstring::npos ? std::wstring::npos : second - first - 1);
}

std::wstring RecordMTU(const std::wstring& record)
{
    // The MTU is taken after the last "/", so a record with one "/" such as "a/b" yields "b" both
    // here and as the mask, and a record with none yields an empty MTU.
    const size_t last = record.rfind(L'/');
    return last == std::wstring::npos ? std::wstring() : record.substr(last + 1);
}

}  // namespace

// ---------------------------------------------------------------- automatic discovery

bool PNPManager::IsAutoDiscoveryEnabled()
{
    // Any stored text other than exactly "0" counts as enabled.
    return TMPrefs::GetPref(kAutoDiscoverySection, kAutoDiscoveryName) != L"0";
}

TWXError PNPManager::EnableAutoDiscovery(bool enable)
{
    StTraceFunction trace("PNPManager::EnableAutoDiscovery(%d)", enable ? 1 : 0);
    // The switch is written before the agent hears of it, so it holds even when no agent exists
    // yet; Initialize hands the stored value to the agent when it makes one.
    TMPrefs::SetPref(kAutoDiscoverySection, kAutoDiscoveryName, enable ? L"1" : L"0");
    if (mDiscoveryAgent)
        mDiscoveryAgent->EnableAutoDiscovery(enable);
    // Disabling also removes the units already found automatically: the caller's thread sleeps for
    // the pause, then the manager thread runs one removal pass, and a second one after another
    // pause.
    if (!enable) {
        // Units whose call-back is being handled get the time to register,
        // so that they go too.
        UThread::SafeSleep(mCollaborators.autoDiscoveryPauseMilliseconds);
        mPNPManagerThread.FireRemoveAutoDiscoveredEvent();
    }
    return TWXError(kTWXSuccess);
}

void PNPManager::RemoveAutoDiscoveredDevices()
{
    StTraceFunction trace("PNPManager::RemoveAutoDiscoveredDevices()");
    // The manual list is read once per pass, not once per device.
    const std::map<std::wstring, std::wstring> manual = StoredManualAddresses();
    // The snapshot lets devices be removed while the loop runs, without holding the device-map
    // lock.
    for (ESADevice* device : CopyDevices()) {
        if (!device->IsAutoDiscovered())
            continue;
        const std::string esaID = toNarrowString(device->getESAID());
        // The last of the unit's addresses that is a manual one decides.
        bool keep = false;
        // Without an agent no address is known, so every automatically discovered device is
        // removed. Example: addresses A stored "1" and then B stored "0" give keep false, so the
        // device goes; in the order B, A it stays.
        if (mDiscoveryAgent) {
            for (uint32_t address : mDiscoveryAgent->GetDeviceIPs(esaID)) {
                const auto stored = manual.find(toWideString(Dotted(address)));
                if (stored != manual.end())
                    keep = stored->second == L"1";
            }
        }
        if (keep)
            continue;
        UTrace::TraceSimple("PNPManager::RemoveAutoDiscoveredDevices() - Removing device with IP %s", esaID.c_str());
        // The removal runs asynchronously, so this pass does not wait for each device to finish.
        RemoveESADeviceAsync(device, true);
    }
}

// ---------------------------------------------------------------- manual addresses

void PNPManager::DiscoverManualIPDevices()
{
    StTraceFunction trace("PNPManager::DiscoverManualPDevices()");
    if (!mDiscoveryAgent)
        return;
    for (const auto& [address, value] : StoredManualAddresses()) {
        // Only values starting with "1" are discovered; addresses stored as "0" stay listed but
        // are passed over.
        if (!value.empty() && value[0] == L'1')
            mDiscoveryAgent->DiscoverDevice(toNarrowString(address), true);
    }
}

TWXError PNPManager::AddManualIPDiscovery(const std::wstring& address, bool enable)
{
    StTraceFunction trace("PNPManager::AddManualIPDiscovery");
    // Only a dotted IPv4 address is connected to or stored, and it is stored
    // in its plain form.
    const uint32_t number = ConvertAddressDotToNum(toNarrowString(address).c_str());
    const std::string dotted = number != 0 ? Dotted(htonl(number)) : std::string();
    if (dotted.empty()) {
        UTrace::TraceError("PNPManager::AddManualIPDiscovery - The address is not an IPv4 address");
        return TWXError(kTWXDeviceNoConnection);
    }
    const std::wstring key = toWideString(dotted);

    // Disabling keeps the address listed with "0", so GetManualDiscoveryIPList still shows it, and
    // removes its device at once rather than asynchronously.
    if (!enable) {
        if (mDiscoveryAgent)
            mDiscoveryAgent->DisableDevice(dotted);
        TMPrefs::SetPref(kManualIPSection, key, L"0");
        RemoveDeviceWithIP(key);
        return TWXError(kTWXSuccess);
    }

    // The iSCSI port is tried only when the management port does not answer, so an absent unit
    // costs up to twice manualConnectSeconds before the error is returned, and nothing is stored.
    const int seconds = mCollaborators.manualConnectSeconds;
    const auto answers = [number, seconds](uint16_t port) {
        NetSocket socket;
        return socket.Connect(number, port, seconds);
    };
    if (!answers(kManagementPort) && !answers(kISCSIPort)) {
        UTrace::TraceError("PNPManager::AddManualIPDiscovery - No unit answers at %s", dotted.c_str());
        return TWXError(kTWXDeviceNoConnection);
    }
    // The "1" is stored before discovery starts, so DiscoverManualIPDevices finds the address
    // again at the next start even if this attempt fails.
    TMPrefs::SetPref(kManualIPSection, key, L"1");
    if (mDiscoveryAgent)
        mDiscoveryAgent->DiscoverDevice(dotted, true);
    return TWXError(kTWXSuccess);
}

TWXError PNPManager::RemoveManualIPDiscovery(const std::wstring& address)
{
    StTraceFunction trace(L"PNPManager::RemoveManualIPDiscovery - IP address %ls", address.c_str());
    // The address is used as given, not re-formatted, so it must match the stored key text exactly
    // for the value to be removed.
    TMPrefs::RemovePrefValue(kManualIPSection, address);
    if (mDiscoveryAgent)
        mDiscoveryAgent->ForgetDevice(toNarrowString(address));
    // The result is that of RemoveDeviceWithIP, which always reports success.
    return RemoveDeviceWithIP(address);
}

TWXError PNPManager::RemoveDeviceWithIP(const std::wstring& address)
{
    StTraceFunction trace(L"PNPManager::RemoveDeviceWithIP - IP address %ls", address.c_str());
    // Only the first device carrying the address is removed, synchronously; success is returned
    // whether or not any device matched.
    for (ESADevice* device : CopyDevices()) {
        std::vector<std::wstring> addresses;
        // A device that cannot tell its addresses is passed over: what the
        // caller asked for is about the device that has the address.
        if (!device->GetIPAddresses(addresses).IsSuccess()) {
            UTrace::TraceSimple(L"PNPManager::RemoveDeviceWithIP() - Failed to get the IP address for device %ls",
                                device->getESAID().c_str());
            continue;
        }
        if (HasAddress(addresses, address)) {
            UTrace::TraceSimple(L"PNPManager::RemoveDeviceWithIP() - Removing device with ID %ls",
                                device->getESAID().c_str());
            RemoveESADevice(device, true);
            break;
        }
    }
    return TWXError(kTWXSuccess);
}

ESADevice* PNPManager::GetDeviceWithIP(const std::wstring& address)
{
    StTraceFunction trace("PNPManager::GetDeviceWithIP()");
    // The pointer returned comes from a snapshot, and the device-map lock is no longer held when
    // the caller uses it.
    for (ESADevice* device : CopyDevices()) {
        std::vector<std::wstring> addresses;
        const std::string esaID = toNarrowString(device->getESAID());
        if (!device->GetIPAddresses(addresses).IsSuccess()) {
            UTrace::TraceSimple("PNPManager::GetDeviceWithIP() - Failed to get the IP address for device %s",
                                esaID.c_str());
            continue;
        }
        if (HasAddress(addresses, address)) {
            UTrace::TraceSimple("PNPManager::GetDeviceWithIP() - Found device with ID %s", esaID.c_str());
            return device;
        }
    }
    return nullptr;
}

std::wstring PNPManager::DiscoveredDeviceAt(const std::string& address)
{
    // With no agent there are no discovered addresses, so every lookup answers with an empty id.
    if (!mDiscoveryAgent)
        return std::wstring();
    for (ESADevice* device : CopyDevices()) {
        const std::wstring esaID = device->getESAID();
        // The addresses are compared as dotted text, zero addresses are skipped, and the first
        // device in the map's order that has a match wins.
        for (uint32_t found : mDiscoveryAgent->GetDeviceIPs(toNarrowString(esaID))) {
            if (found != 0 && Dotted(found) == address)
                return esaID;
        }
    }
    return std::wstring();
}

TWXError PNPManager::GetManualDiscoveryIPList(TMCmd& cmd)
{
    StTraceFunction trace("PNPManager::GetManualDiscoveryIPList()");
    UXMLNode details = cmd["ResultDetails"];
    for (const auto& [address, value] : StoredManualAddresses()) {
        const std::wstring esaID = DiscoveredDeviceAt(toNarrowString(address));
        UTrace::TraceSimple(L"PNPManager::GetManualDiscoveryIPList() - Adding IP address %ls to the list",
                            address.c_str());
        UXMLNode entry = details[L"IP" + address];
        entry["ESAID"] = esaID;
        entry["Enabled"] = value;
    }
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- target portals

void PNPManager::loadTargetPortals()
{
    std::map<std::wstring, std::wstring> stored;
    TMPrefs::GetPrefValuesForKey(kPortalSection, stored);
    for (const auto& [target, value] : stored) {
        // Stored values are "dotted:port"; the last ":" splits them, and with no ":" the whole
        // value is parsed as the address and the port is left as _NetAddress's default.
        const size_t colon = value.rfind(L':');
        _NetAddress portal;
        // The number is kept as ConvertAddressDotToNum returns it; saveTargetPortals applies htonl
        // before formatting, which is what makes the text survive a save and a load.
        portal.mAddress = ConvertAddressDotToNum(toNarrowString(value.substr(0, colon)).c_str());
        if (colon != std::wstring::npos)
            portal.mPort = static_cast<uint16_t>(std::atoi(toNarrowString(value.substr(colon + 1)).c_str()));
        // The lock is taken once per entry, so readers can see a partly loaded map.
        UThread::Locker lock(mPortalsLock);
        mTargetPortals[target] = portal;
    }
}

void PNPManager::addTargetPortal(const std::wstring& targetName, const _NetAddress& portal)
{
    // A unit's management or id target stands for all of its targets, whose
    // names differ from it only after their last ".".
    std::wstring key = targetName;
    // Example: "iqn.x.unit1.management" is stored under "iqn.x.unit1", the same key
    // getTargetPortal derives from "iqn.x.unit1.lun3"; other names keep their full text as the
    // key.
    if (key.find(L".management") != std::wstring::npos || key.find(L".id") != std::wstring::npos)
        key.erase(key.rfind(L'.'));
    {
        UThread::Locker lock(mPortalsLock);
        mTargetPortals[key] = portal;
    }
    // The whole map is written back after each add, outside the portals lock.
    saveTargetPortals();
}

void PNPManager::saveTargetPortals()
{
    std::map<std::wstring, _NetAddress> portals;
    {
        UThread::Locker lock(mPortalsLock);
        // The map is copied under the lock so that the slower preference writes run without
        // holding it.
        portals = mTargetPortals;
    }
    for (const auto& [target, portal] : portals) {
        // Entries whose address does not format are skipped; entries that have left the map are
        // never removed from the stored preferences here.
        const std::string dotted = Dotted(htonl(portal.mAddress));
        if (dotted.empty())
            continue;
        TMPrefs::SetPref(kPortalSection, target, toWideString(dotted) + L":" + std::to_wstring(portal.mPort));
    }
}

bool PNPManager::getTargetPortal(const std::wstring& targetName, _NetAddress& portal)
{
    // Everything after the last "." is cut, so every target of a unit finds the portal saved for
    // its management or id target; a name without "." is used whole.
    const std::wstring key = targetName.substr(0, targetName.rfind(L'.'));
    UThread::Locker lock(mPortalsLock);
    const auto found = mTargetPortals.find(key);
    if (found == mTargetPortals.end())
        return false;
    portal = found->second;
    return true;
}

std::wstring PNPManager::getManagementLUNTargetID(const std::wstring& serial)
{
    // An empty id would stand for any unit's target.
    if (serial.empty())
        return std::wstring();
    // The match is a case-insensitive substring test against each stored key; the first key in map
    // order that contains the serial is returned lower-cased, with ".management" appended.
    const std::wstring id = Utils::ToLowerWide(serial);
    UThread::Locker lock(mPortalsLock);
    for (const auto& [target, portal] : mTargetPortals) {
        const std::wstring name = Utils::ToLowerWide(target);
        if (name.find(id) != std::wstring::npos)
            return name + L".management";
    }
    return std::wstring();
}

// ---------------------------------------------------------------- port settings

void PNPManager::setIPAddressAndSubnetMask(const std::wstring& esaID, const std::wstring& address,
                                           const std::wstring& mask, const std::wstring& mtu)
{
    const std::wstring record = address + L"/" + mask + L"/" + mtu;
    {
        UThread::Locker lock(mPortSettingsLock);
        std::wstring& cached = mPortSettings[esaID];
        // An unchanged record returns early, skipping both the preference write and the iSCSI
        // session update; the cache is set before those run.
        if (cached == record)
            return;
        cached = record;
    }
    TMPrefs::SetIScsiInfo(esaID, address, mask, mtu);
    // The constructor fills this hook when none is given; that default only reaches KAiSCSIManager
    // when an instance already exists.
    mCollaborators.addSessionAddress(esaID, toNarrowString(address));
}

void PNPManager::setIPAddressAndSubnetMask(const std::wstring& esaID, uint32_t address, uint32_t mask, uint16_t mtu)
{
    // The numbers go through the string form, so both overloads end in one cached record.
    setIPAddressAndSubnetMask(esaID, TransportManagerCommon::ConvertIPAddressToStr(address),
                              TransportManagerCommon::ConvertIPAddressToStr(mask), std::to_wstring(mtu));
}

void PNPManager::setDefaultIPAddressAndSubnetMask(const std::wstring& esaID)
{
    setIPAddressAndSubnetMask(esaID, kDefaultPortAddress, kDefaultPortMask, kDefaultPortMTU);
}

// The cache is tried first and the stored preferences second; what is read from the preferences is
// not put in the cache, and a failed read yields an empty record, so all three getters return
// empty text.
std::wstring PNPManager::PortSettingsRecord(const std::wstring& esaID)
{
    {
        UThread::Locker lock(mPortSettingsLock);
        const auto found = mPortSettings.find(esaID);
        if (found != mPortSettings.end())
            return found->second;
    }
    std::wstring record;
    if (!TMPrefs::GetIScsiInfo(esaID, record))
        record.clear();
    return record;
}

std::wstring PNPManager::getIPAddress(const std::wstring& esaID) { return RecordAddress(PortSettingsRecord(esaID)); }

std::wstring PNPManager::getSubnetMask(const std::wstring& esaID) { return RecordMask(PortSettingsRecord(esaID)); }

std::wstring PNPManager::getMTU(const std::wstring& esaID) { return RecordMTU(PortSettingsRecord(esaID)); }

bool PNPManager::getIPAddressAndSubnetMask(const std::wstring& esaID, uint32_t& address, uint32_t& mask,
                                           uint16_t& mtu)
{
    // One record for the three fields, so that they belong together.
    const std::wstring record = PortSettingsRecord(esaID);
    // The MTU is written even when the address or mask fails to parse; atoi on an empty field
    // gives 0.
    mtu = static_cast<uint16_t>(std::atoi(toNarrowString(RecordMTU(record)).c_str()));
    uint32_t recordAddress = 0;
    uint32_t recordMask = 0;
    // The address and the mask are written only when both parse, so a failure leaves the caller's
    // values untouched.
    if (!TransportManagerCommon::ConvertStrToIPAddress(RecordAddress(record), recordAddress) ||
        !TransportManagerCommon::ConvertStrToIPAddress(RecordMask(record), recordMask))
        return false;
    address = recordAddress;
    mask = recordMask;
    return true;
}
