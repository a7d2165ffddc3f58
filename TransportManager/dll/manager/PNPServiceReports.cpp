// What the registry reports about all its devices at once: the daily check
// for software and firmware updates (run by the dead-pool thread), the
// status document of every device, and the table of devices in the trace.
#include <cwchar>
#include <memory>

#include "TMShared/TMUtils.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// The architecture under which the index offers the service's own updates.
const char* ServiceArchitecture() { return Utils::IsMac() ? "mac" : "win"; }

// The status document with the device's type and model added; as it is
// when nobody can add them.
std::string Typed(const DeviceContext& context, const std::wstring& xml)
{
    std::string out;
    if (ESATransportManagerServices* services = context.transportManager())
        services->addDeviceType(xml, out);
    else
        out = toNarrowString(xml);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- update check

bool PNPManager::CheckForFirmwareAndDashboardUpdates()
{
    if (mCollaborators.checkForUpdates)
        return mCollaborators.checkForUpdates();
    return CheckForUpdates();
}

bool PNPManager::CheckForUpdates()
{
    const time_t now = mCollaborators.clock();
    // Unsigned, so that a clock set back behind the last check checks at
    // once rather than in a day and more.
    if (mLastUpdateCheck > 0 && static_cast<uint64_t>(now - mLastUpdateCheck) < kUpdateCheckSeconds)
        return true;
    // Before anything can fail: a failed check is not repeated for a day.
    mLastUpdateCheck = now;

    UXMLNode index;
    if (TMUtils::GetUpdatesFromServer(index) != 0)
        return false;
    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, kSoftwareUpdatesID)) {
        UTrace::TraceError(
            "PNPManager::CheckForFirmwareAndDashboardUpdates - Failed to create XML doc with SoftwareUpdates tag");
        return false;
    }

    unsigned status = 0;
    std::vector<std::wstring> ids;
    GetESAIDs(ids);
    for (const std::wstring& id : ids) {
        ESADevice* device = getESADevice(id);
        UXMLNode firmware;
        if (!device || !GetFirmwareDetails(device, firmware))
            continue;
        const UXMLNode& details = firmware;
        if (TMUtils::CheckUpdateForVersion(index, details["mVersion"].GetNodeText(), details["mArch"].GetNodeText())
                .IsValid()) {
            status |= kFirmwareUpdateBit;
            break;
        }
    }
    if (TMUtils::CheckUpdateForVersion(index, kTMVersionString, ServiceArchitecture()).IsValid())
        status |= kDashboardUpdateBit;

    document.mRoot[kSoftwareUpdatesStatus].SetNodeValue(status);
    std::string xml;
    if (document.GetXML(xml)) {
        if (ESATransportManagerServices* services = deviceContext().transportManager())
            services->fireESASpecificEvent(toWideString(kSoftwareUpdatesID), toWideString(xml));
    }
    return true;
}

bool PNPManager::GetFirmwareDetails(ESADevice* device, UXMLNode& node)
{
    if (!device)
        return false;
    std::string text;
    device->ReadFirmwareInfo(text);
    auto document = std::make_shared<UXMLDocument>();
    if (!document->LoadXML(text)) {
        UTrace::TraceError("UpdateManager::GetFirmwareDetails() - Failed to parse the XML file %s", text.c_str());
        return false;
    }
    // The node keeps the document alive for the caller.
    node = UXMLDocument::SharedRoot(std::move(document));
    return node.IsValid();
}

// ---------------------------------------------------------------- all devices

TWXError PNPManager::GetAllDevicesStatusXML(std::string& xml)
{
    std::vector<std::wstring> ids;
    if (GetESAIDs(ids) == 0)
        return TWXError(kTWXSuccess);
    UXMLDocument all;
    if (!all.CreateEmptyDoc(nullptr, kAllDeviceStatusRoot))
        return TWXError(kTWXFailed);

    for (const std::wstring& id : ids) {
        ESADevice* device = getESADevice(id);
        if (!device)
            continue;
        // The document the unit was last pushed with, typed as 48 answers
        // it, for every kind: its extended status is in it, and a NAS
        // unit's has been through its share manager. A unit that has none
        // yet is left out.
        const std::string pushed = device->getLastStatusXML();
        const std::string typed = pushed.empty() ? std::string() : Typed(deviceContext(), toWideString(pushed));
        UXMLDocument one;
        if (typed.empty() || !one.LoadXML(typed)) {
            UTrace::TraceError("PNPManager::GetAllDevicesStatusXML - Failed to load XML doc");
            continue;
        }
        all.mRoot.InsertChild(one.mRoot);
    }
    xml = all.mRoot.GetXMLText();
    return TWXError(kTWXSuccess);
}

void PNPManager::PrintDevices()
{
    StTraceFunction trace("PNPManager::PrintDevices()");
    const std::vector<ESADevice*> devices = CopyDevices();
    UTrace::TraceSimple("PNPManager::PrintDevices() - Found %lu devices", static_cast<unsigned long>(devices.size()));

    constexpr size_t kLine = 512;
    wchar_t line[kLine];
    std::wstring table;
    if (swprintf(line, kLine, L"\n%d devices detected\n", static_cast<int>(devices.size())) >= 0)
        table += line;
    // The columns of ESADevice::Describe.
    if (swprintf(line, kLine, L"%-32ls  %-18ls  %-22ls  %-14ls  \n", L"Name", L"Serial #", L"Version",
                 L"ConnectionType") >= 0)
        table += line;
    table += std::wstring(32, L'_') + L"  " + std::wstring(18, L'_') + L"  " + std::wstring(22, L'_') + L"  " +
             std::wstring(14, L'_') + L"  \n";
    for (ESADevice* device : devices)
        table += device->Describe();
    UTrace::TraceAlways(L"%ls", table.c_str());
}
